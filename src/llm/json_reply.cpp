/*
 * Digs JSON out of a model's reply with two degrees of tolerance, and sorts the replies that fail.
 * strip_markdown_code_block only removes a fence wrapped round the whole reply, while
 * extract_json_body also searches the prose. Both give back the original text when they find
 * nothing, so the strict decode in deserialize_json_body has to follow. When that fails, the start
 * kind of the normalised text chooses the error.
 */
#include "llm/json_reply.h"

#include "llm/wire.h"
#include "logging/logging.h"
#include "util/text.h"

namespace llm {

namespace {

constexpr std::string_view kFence = "```";

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }


bool is_json(std::string_view text) { return nlohmann::json::accept(text.begin(), text.end()); }

}  // namespace

std::string strip_markdown_code_block(std::string_view text) {
    std::string_view t = util::trim_white_space(text);
    if (t.size() >= 3 && t.substr(0, 3) == kFence && t.substr(t.size() - 3) == kFence) {
        // The whole first line goes, language tag included: a "```json" line, then {} and a
        // closing fence give {}. A fence written on one line has no such line to drop and comes
        // back unchanged.
        size_t nl = t.find('\n');
        if (nl == std::string_view::npos) return std::string(text);
        std::string_view inner = t.substr(nl + 1);
        size_t close = inner.rfind(kFence);
        if (close == std::string_view::npos) return std::string(text);
        return std::string(util::trim_white_space(inner.substr(0, close)));
    }
    return std::string(text);
}

std::string extract_json_body(std::string_view text) {
    if (size_t open = text.find(kFence); open != std::string_view::npos) {
        size_t start = open + 3;
        if (text.substr(start, 4) == "json") start += 4;
        // Fenced text is returned without a JSON check; an unclosed fence falls through to the
        // searches below.
        if (size_t close = text.find(kFence, start); close != std::string_view::npos)
            return std::string(util::trim_white_space(text.substr(start, close - start)));
    }
    if (is_json(text)) return std::string(text);
    // Takes each '}' from the last one backwards and walks left to its matching '{'. In 'Use {x}:
    // {"a":1} ok' the last '}' gives '{"a":1}', which parses and is returned; had it not parsed,
    // the '}' of {x} would be tried next.
    for (size_t end = text.rfind('}'); end != std::string_view::npos; end = end == 0 ? std::string_view::npos : text.rfind('}', end - 1)) {
        int depth = 1;
        for (size_t i = end; i-- > 0;) {
            if (text[i] == '}') ++depth;
            else if (text[i] == '{') {
                if (depth == 1) {
                    std::string_view slice = text.substr(i, end - i + 1);
                    if (is_json(slice)) {
                        logging::debug("farrowlune::llm",
                                       "Extracted valid JSON from mixed content (len=" + std::to_string(slice.size()) + ")");
                        return std::string(slice);
                    }
                    break;
                }
                --depth;
            }
        }
        if (end == 0) break;
    }
    return std::string(text);
}

util::Result<nlohmann::json> deserialize_json_body(std::string_view text) { return wire::parse(text); }

std::string json_start_kind(std::string_view text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    if (text.empty()) return "empty";
    if (text.substr(0, 3) == kFence) return "markdown_fence";
    switch (text.front()) {
        case '{': return "object";
        case '[': return "array";
        case '<': return "html_or_xml";
        default: return "other";
    }
}

JsonCompletionDiagnostics JsonCompletionDiagnostics::make(std::string_view raw, std::string_view normalized) {
    JsonCompletionDiagnostics d;
    d.start_kind = json_start_kind(raw);
    d.normalized_start_kind = json_start_kind(normalized);
    d.has_markdown_fence = raw.find(kFence) != std::string_view::npos;
    // Both sides are trimmed so that a mere difference in outer white space does not count as a
    // change.
    d.normalized_changed = util::trim_white_space(raw) != util::trim_white_space(normalized);
    d.normalized_is_json = is_json(normalized);
    return d;
}

// Also serves values that decoded but failed the caller's check: a wrong object counts as a parse
// failure, a bare "5" as an ignored JSON mode.
SummaryError json_completion_parse_error(std::string_view error, const JsonCompletionDiagnostics& d) {
    if (d.normalized_start_kind == "object" || d.normalized_start_kind == "array")
        return SummaryError::json_parse_failed("Failed to parse JSON response from LLM. Detailed error: " + std::string(error));
    return SummaryError::json_mode_ignored();
}

}  // namespace llm
