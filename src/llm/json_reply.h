#pragma once
// From a model's reply text to JSON: removing a fence around the whole
// reply, digging JSON out of prose, decoding strictly, and naming what a
// reply starts with when it did not decode. Pure; any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/types.h"
#include "util/result.h"

namespace llm {

std::string strip_markdown_code_block(std::string_view text);
std::string extract_json_body(std::string_view text);
// One JSON value, white space around it allowed, anything else an error.
util::Result<nlohmann::json> deserialize_json_body(std::string_view text);

// "empty", "object", "array", "html_or_xml", "markdown_fence" or "other".
std::string json_start_kind(std::string_view text);

struct JsonCompletionDiagnostics {
    std::string start_kind;
    std::string normalized_start_kind;
    bool has_markdown_fence = false;
    bool normalized_changed = false;
    bool normalized_is_json = false;
    static JsonCompletionDiagnostics make(std::string_view raw, std::string_view normalized);
};

// After a failed decode in a JSON mode: broken JSON ("json_parse_failed")
// or a model that ignored the mode ("json_mode_ignored").
SummaryError json_completion_parse_error(std::string_view error, const JsonCompletionDiagnostics& d);

}  // namespace llm
