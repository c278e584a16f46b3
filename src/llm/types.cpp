/*
 * Builds the shared error records and renders messages, usage and errors as JSON or log text.
 * Errors arrive by two paths: a failure of the HTTP client is sorted by its kind and then its
 * words, while a plain error text is searched for a status first and for words second. Both end in
 * the same few constructors, so callers can branch on error_type and status_code without knowing
 * the path.
 */
#include "llm/types.h"

#include <algorithm>

#include "util/text.h"

namespace llm {

namespace {

// Compares case-sensitively; the callers pass lowered text and lower-case words.
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return haystack.find(w) != std::string::npos; });
}

}  // namespace

// For example, a"b comes out as "a\"b", and a line feed becomes a backslash and an n, which keeps
// the rendering on one line. Other control characters pass through unchanged.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

nlohmann::ordered_json to_json(const Message& m) {
    nlohmann::ordered_json j;
    j["role"] = m.role;
    j["content"] = m.content;
    return j;
}

nlohmann::ordered_json to_json(const TokenUsage& u) {
    nlohmann::ordered_json j;
    j["promptTokens"] = u.prompt_tokens;
    j["completionTokens"] = u.completion_tokens;
    j["totalTokens"] = u.total_tokens;
    return j;
}

std::string debug_text(const TokenUsage& u) {
    return "TokenUsage { prompt_tokens: " + std::to_string(u.prompt_tokens) +
           ", completion_tokens: " + std::to_string(u.completion_tokens) +
           ", total_tokens: " + std::to_string(u.total_tokens) + " }";
}

std::string debug_text(const std::optional<TokenUsage>& u) { return u ? "Some(" + debug_text(*u) + ")" : "None"; }

// Errors built here carry status 0, so only their kind can make them transient.
SummaryError SummaryError::make(std::string kind, std::string message) { return {std::move(kind), std::move(message), 0}; }

SummaryError SummaryError::no_provider() {
    return make("no_provider", "No AI provider configured. Please set up an AI provider in Settings.");
}

SummaryError SummaryError::connection_failed(std::string_view detail) {
    return make("connection_failed", "Could not connect to API. Please check your endpoint URL. (" + std::string(detail) + ")");
}

SummaryError SummaryError::content_not_found() { return make("content_not_found", "Content not found"); }

SummaryError SummaryError::json_mode_ignored() {
    return make("json_mode_ignored",
                "AI provider returned text instead of JSON. The selected model may not reliably support structured "
                "JSON output.");
}

SummaryError SummaryError::json_parse_failed(std::string message) { return make("json_parse_failed", std::move(message)); }

SummaryError SummaryError::response_format_not_supported() {
    return make("response_format_not_supported",
                "This API endpoint does not support JSON output mode (response_format). Please use an "
                "OpenAI-compatible model with JSON mode support.");
}

// The status is kept in every branch, because the retry rule reads it: a 503 has the general kind
// "api_error" and is still retried for its number.
SummaryError SummaryError::api_error(uint16_t status, std::string_view body) {
    SummaryError e;
    e.status_code = status;
    if (status == 401 || status == 403) {
        e.error_type = "auth_failed";
        e.message = "Authentication failed. Please check your API settings. (" + std::string(body) + ")";
    } else if (status == 429) {
        e.error_type = "rate_limited";
        e.message = "Rate limited. Please try again later. (" + std::string(body) + ")";
    } else {
        e.error_type = "api_error";
        e.message = "AI request failed (HTTP " + std::to_string(status) + "). Please check your settings. (" +
                    std::string(body) + ")";
    }
    return e;
}

SummaryError SummaryError::from_http_error(const http::Failure& failure) {
    const std::string& text = failure.message;
    using K = http::FailureKind;
    // The kind decides where it is conclusive. The words below catch the rest, such as "Connection
    // reset by peer" reported under another kind.
    if (failure.kind == K::Connect || failure.kind == K::Timeout || failure.kind == K::Dns) return connection_failed(text);
    if (contains_any(util::ascii_lower(text), {"connection refused", "connection reset", "network", "dns", "no route"}))
        return connection_failed(text);
    // Neither the kind nor status 0 is transient, so such a failure is not tried again.
    return make("unknown", "AI request failed. Please check your settings. (" + text + ")");
}

std::string debug_text(const SummaryError& e) {
    return "SummaryError { error_type: " + debug_quoted(e.error_type) + ", message: " + debug_quoted(e.message) +
           ", status_code: " + std::to_string(e.status_code) + " }";
}

// In "API Error 429 Too Many Requests" the mark is found at 4, the digits run from 10 to 13, and
// 429 gives "rate_limited". The whole text, not just what follows the number, becomes the detail
// in the message.
SummaryError parse_api_error_string(std::string_view text) {
    size_t at = text.find("Error ");
    if (at != std::string_view::npos) {
        // Without digits after the mark, end stays at start and the word search decides: "Error
        // sending request" ends up as connection_failed.
        size_t start = at + 6, end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // More than five digits cannot be a 16-bit number.
        if (end > start && end - start <= 5) {
            // The digit limit also keeps stoul from throwing on overflow. A number such as 99999
            // passes that limit but not the range test, and falls through to the words.
            unsigned long n = std::stoul(std::string(text.substr(start, end - start)));
            if (n >= 100 && n <= 599) return SummaryError::api_error(static_cast<uint16_t>(n), text);
        }
    }
    // This list names time-outs as well, since a bare text has no failure kind to tell them by.
    if (contains_any(util::ascii_lower(text), {"connection", "error sending request", "tcp connect error", "timeout", "timed out",
                                   "dns", "network"}))
        return SummaryError::connection_failed(text);
    return SummaryError::make("api_error", std::string(text));
}

}  // namespace llm
