#pragma once
// One streamed request of any dialect: the body goes through the line
// decoder on the transfer's thread and each complete line to the dialect's
// step. The answer counts only once a line has carried the dialect's mark
// of a whole answer: a body that ends or breaks before it fails as cut off
// (logged at warn), whatever text had arrived. Internal to src/llm.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "llm/transport.h"

namespace llm::detail {

// What one line meant to its stream.
struct Step {
    std::optional<std::string> stop;  // the text that ends the stream (an error event)
    bool finishes = false;            // the provider's mark that the answer is whole

    static Step go() { return {}; }
    static Step finished() { return {std::nullopt, true}; }
    static Step fail(std::string text) { return {std::move(text), false}; }
};
using LineStep = std::function<Step(const std::string& line)>;

struct StreamDone {};
// Done, a failure status (its body read and scrubbed), or a failure text.
using StreamResult = std::variant<StreamDone, http::Response, std::string>;

// `use_finish`: the last line without a line end is stepped too.
runtime::Task<StreamResult> run_stream(Post post, LineStep step, bool use_finish);

// The payload of a "data: " line, or nothing for any other line.
std::optional<std::string> data_payload(const std::string& line);

}  // namespace llm::detail
