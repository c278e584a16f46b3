#include "llm/streaming.h"

namespace llm::streaming {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 character at s[i], 0 when the bytes there
// can never start one, or -1 when they are a valid start cut off by the end.
int char_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    int n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k < n; ++k) {
        if (i + k >= s.size()) return -1;
        unsigned char x = b(i + k);
        if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
    }
    return n;
}

}  // namespace

void SseDecoder::process_bytes(bool at_end) {
    size_t i = 0;
    while (i < m_pending.size()) {
        int n = char_length(m_pending, i);
        if (n > 0) {
            m_text.append(m_pending, i, static_cast<size_t>(n));
            i += static_cast<size_t>(n);
        } else if (n < 0 && !at_end) {
            break;  // the rest of this character is still to come
        } else {
            // Bytes that no later byte can complete (or a stream that ended
            // inside a character) stand for one replacement character.
            m_text += kReplacement;
            ++i;
            while (i < m_pending.size() && (static_cast<unsigned char>(m_pending[i]) & 0xC0) == 0x80) ++i;
        }
    }
    m_pending.erase(0, i);
}

util::Status SseDecoder::feed(std::string_view chunk) {
    if (m_failed) return util::err(std::string(kTooLargeText));
    m_total += chunk.size();
    m_pending.append(chunk);
    size_t from = m_text.size();
    process_bytes(false);
    bool too_long = false;
    for (size_t i = from; i < m_text.size(); ++i) {
        if (m_text[i] == '\n') m_line_bytes = 0;
        else if (++m_line_bytes > kMaxLineBytes) too_long = true;
    }
    if (m_total > kMaxStreamBytes || too_long) {
        m_failed = true;
        return util::err(std::string(kTooLargeText));
    }
    return util::ok();
}

std::optional<std::string> SseDecoder::next_line() {
    size_t nl = m_text.find('\n', m_start);
    if (nl == std::string::npos) {
        // Keep the buffer small: drop what was handed out already.
        if (m_start > 0) {
            m_text.erase(0, m_start);
            m_start = 0;
        }
        return std::nullopt;
    }
    size_t end = nl;
    while (end > m_start && m_text[end - 1] == '\r') --end;
    std::string line = m_text.substr(m_start, end - m_start);
    m_start = nl + 1;
    return line;
}

std::optional<std::string> SseDecoder::finish() {
    if (m_failed) return std::nullopt;
    process_bytes(true);
    std::string rest = m_text.substr(m_start);
    m_text.clear();
    m_start = 0;
    while (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (rest.empty()) return std::nullopt;
    return rest;
}

}  // namespace llm::streaming
