/*
 * Carries one streamed request from the post to its result. While the body arrives, the sink
 * decodes chunks and steps lines, recording in a shared State why it stopped, whether the answer
 * was marked whole and how many bytes came. After the exchange the coroutine weighs these in a
 * fixed order: the reader's own stop, a transport failure, a failure status, the unfinished last
 * line, then the completion mark.
 */
#include "llm/stream_call.h"

#include <memory>

#include "llm/streaming.h"
#include "logging/logging.h"

namespace llm::detail {

namespace {

constexpr std::string_view kTarget = "farrowlune::llm::streaming";

void log_cut_off(std::string_view how, uint64_t bytes, std::string_view error) {
    std::vector<logging::Field> fields{logging::str("how", how), logging::num("bytes_received", bytes)};
    if (!error.empty()) fields.push_back(logging::str("error", error));
    logging::warn(kTarget, "Streamed answer was cut off", std::move(fields));
}

}  // namespace

runtime::Task<StreamResult> run_stream(Post post, LineStep step, bool use_finish) {
    struct State {
        streaming::SseDecoder decoder;
        std::optional<std::string> ended;  // why the reader stopped the body
        bool finished = false;             // the answer's mark of completion has arrived
        uint64_t bytes = 0;
        LineStep step;
        // Runs one line; false when it ends the stream.
        bool take(const std::string& line) {
            Step s = step(line);
            if (s.finishes) finished = true;
            if (s.stop) {
                ended = std::move(*s.stop);
                return false;
            }
            return true;
        }
    };
    // Held by both the sink and this coroutine, so it lives as long as either needs it.
    auto state = std::make_shared<State>();
    state->step = std::move(step);
    post.body_sink = [state](std::string_view chunk) {
        state->bytes += chunk.size();
        if (auto fed = state->decoder.feed(chunk); !fed.ok()) {
            state->ended = fed.error();
            return false;
        }
        // A chunk may complete several lines or none; an incomplete one waits in the decoder for
        // the next chunk.
        while (auto line = state->decoder.next_line())
            if (!state->take(*line)) return false;
        return true;
    };
    // Copied before post is moved away, because scrubbing needs the key afterwards.
    std::string key = post.key;
    if (!post.timeout) post.timeout = stream_timeout();
    auto task = llm::post(std::move(post));
    Exchanged ex = co_await std::move(task);
    // Tested first, so the reader's reason wins over whatever the exchange reports.
    if (state->ended) co_return StreamResult(scrub_key(std::move(*state->ended), key));
    if (ex.failure) {
        // A connection that breaks after the answer was marked whole has
        // lost nothing; before that mark the answer is cut off.
        bool broke = ex.failure->at == http::FailedAt::Body && ex.failure->kind == http::FailureKind::Connect;
        if (!broke) co_return StreamResult(std::move(ex.failure->message));
        if (!state->finished) {
            log_cut_off("connection broke", state->bytes, ex.failure->message);
            co_return StreamResult(std::string(streaming::kBrokeOffText));
        }
    } else if (!ex.response->success()) {
        co_return StreamResult(std::move(*ex.response));
    }
    // Must come before the completion test, since this last line may itself carry the mark.
    if (use_finish) {
        if (auto last = state->decoder.finish()) {
            if (!state->take(*last)) co_return StreamResult(scrub_key(std::move(*state->ended), key));
        }
    }
    if (!state->finished) {
        log_cut_off("ended without completion", state->bytes, "");
        co_return StreamResult(std::string(streaming::kCutOffText));
    }
    co_return StreamResult(StreamDone{});
}

// "data: x" gives "x" and "data: " an empty payload, but "data:x", without the space, gives
// nothing.
std::optional<std::string> data_payload(const std::string& line) {
    if (line.size() < 6 || line.compare(0, 6, "data: ") != 0) return std::nullopt;
    return line.substr(6);
}

}  // namespace llm::detail
