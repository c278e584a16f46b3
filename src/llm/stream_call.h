#pragma once
// One streamed request of any dialect: the body goes through the line
// decoder on the transfer's thread and each complete line to the dialect's
// step. Internal to src/llm.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "llm/transport.h"

namespace llm::detail {

// A line's step: nothing to go on, or the text that ends the stream.
using LineStep = std::function<std::optional<std::string>(const std::string& line)>;

struct StreamDone {};
// Done, a failure status (its body read and scrubbed), or a failure text.
using StreamResult = std::variant<StreamDone, http::Response, std::string>;

// `use_finish`: the last line without a line end is stepped too.
runtime::Task<StreamResult> run_stream(Post post, LineStep step, bool use_finish);

// The payload of a "data: " line, or nothing for any other line.
std::optional<std::string> data_payload(const std::string& line);

}  // namespace llm::detail
