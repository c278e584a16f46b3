#pragma once
// The line decoder of streamed completions: chunks of an event-stream body
// in, complete lines out. It rejoins characters a chunk boundary cut, turns
// bytes that can never complete a character into U+FFFD (so one bad byte
// cannot hold back the rest of a stream), and refuses a line over 1 MiB or
// a stream over 16 MiB. One decoder per reply, owned by its reader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace llm::streaming {

inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
inline constexpr size_t kMaxStreamBytes = size_t{16} << 20;
inline constexpr std::string_view kTooLargeText = "Response too large";

// A streamed answer is whole only once the provider has marked it so
// ("[DONE]" or a finish reason, "message_stop", a "finishReason"); a stream
// that ends or breaks before that mark fails with one of these (the
// transfer's own words go to the log).
inline constexpr std::string_view kCutOffText =
    "The answer was cut off: the provider ended the stream before the answer was complete.";
inline constexpr std::string_view kBrokeOffText =
    "The answer was cut off: the connection to the provider broke before the answer was complete.";

class SseDecoder {
public:
    // Appends the chunk and decodes what can be decoded; fails with
    // kTooLargeText once a cap is passed (the decoder stays failed).
    [[nodiscard]] util::Status feed(std::string_view chunk);
    // The next complete line without its line end ("\n", and every "\r"
    // before it), or nothing while no "\n" has arrived.
    std::optional<std::string> next_line();
    // At the end of the stream: the last line that had no line end, if any.
    std::optional<std::string> finish();

private:
    void process_bytes(bool at_end);
    std::string m_pending;  // at most the first bytes of one character
    std::string m_text;
    size_t m_start = 0;     // where m_text's unread lines begin
    size_t m_total = 0;
    size_t m_line_bytes = 0;  // of the line being received
    bool m_failed = false;
};

}  // namespace llm::streaming
