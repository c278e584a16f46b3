#include "llm/stream_call.h"

#include <memory>

#include "llm/streaming.h"

namespace llm::detail {

runtime::Task<StreamResult> run_stream(Post post, LineStep step, bool use_finish) {
    struct State {
        streaming::SseDecoder decoder;
        std::optional<std::string> ended;  // why the reader stopped the body
        LineStep step;
    };
    auto state = std::make_shared<State>();
    state->step = std::move(step);
    post.body_sink = [state](std::string_view chunk) {
        if (auto fed = state->decoder.feed(chunk); !fed.ok()) {
            state->ended = fed.error();
            return false;
        }
        while (auto line = state->decoder.next_line()) {
            if (auto stop = state->step(*line)) {
                state->ended = std::move(*stop);
                return false;
            }
        }
        return true;
    };
    std::string key = post.key;
    if (!post.timeout) post.timeout = stream_timeout();
    auto task = llm::post(std::move(post));
    Exchanged ex = co_await std::move(task);
    if (state->ended) co_return StreamResult(scrub_key(std::move(*state->ended), key));
    if (ex.failure) co_return StreamResult(std::move(ex.failure->message));
    if (!ex.response->success()) co_return StreamResult(std::move(*ex.response));
    if (use_finish) {
        if (auto last = state->decoder.finish()) {
            if (auto stop = state->step(*last)) co_return StreamResult(scrub_key(std::move(*stop), key));
        }
    }
    co_return StreamResult(StreamDone{});
}

std::optional<std::string> data_payload(const std::string& line) {
    if (line.size() < 6 || line.compare(0, 6, "data: ") != 0) return std::nullopt;
    return line.substr(6);
}

}  // namespace llm::detail
