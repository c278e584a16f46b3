/*
 * Turns the raw text of a provider's answer or stream event into plain records. A strict reader
 * goes through read_with, which parses the text, runs a lambda over the JSON and turns a thrown
 * ReadError into an error result, so no ReadError leaves this unit. The small helpers at the top
 * do the checks and compose the error texts, and the readers nest them along the shape of the
 * answer. The functions at the end parse loosely and report a malformed payload as nothing or
 * false instead of an error.
 */
#include "llm/wire.h"

#include <vector>

#include "util/json_util.h"

namespace llm::wire {

using nlohmann::json;

namespace {

// Thrown inside this unit only; each reader turns it into its error text.
struct ReadError {
    std::string text;
};

// Passes the value through once it is known to be an object, so that calls can be nested; `name`
// serves only the error text.
const json& record(const json& v, std::string_view name) {
    if (!v.is_object()) throw ReadError{"invalid type: " + util::json_kind_name(v) + ", expected struct " + std::string(name)};
    return v;
}

// Absent and null are the same here: both give a null pointer. Otherwise the pointer leads into
// the parsed document and is good only while that document lives.
const json* member(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}

// Unlike member, this lets a null through: `"role": null` is not a missing field but fails in the
// type check that follows.
const json& required(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) throw ReadError{std::string("missing field `") + key + "`"};
    return *it;
}

std::string text_of(const json& v) {
    if (!v.is_string()) throw ReadError{"invalid type: " + util::json_kind_name(v) + ", expected a string"};
    return v.get<std::string>();
}

// Accepts whole numbers from 0 to 4294967295. 4294967296 fails as an invalid value and so does -1,
// while 3.0 fails as an invalid type, because the JSON library keeps it as a float.
uint32_t count_of(const json& v) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        uint64_t n = v.get<uint64_t>();
        if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
        throw ReadError{"invalid value: integer `" + std::to_string(n) + "`, expected u32"};
    }
    // Only negative integers get this far, hence the signed read for the message.
    if (v.is_number_integer()) throw ReadError{"invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected u32"};
    throw ReadError{"invalid type: " + util::json_kind_name(v) + ", expected u32"};
}

const json& list_of(const json& v) {
    if (!v.is_array()) throw ReadError{"invalid type: " + util::json_kind_name(v) + ", expected a sequence"};
    return v;
}

std::string req_text(const json& o, const char* key) { return text_of(required(o, key)); }
uint32_t req_count(const json& o, const char* key) { return count_of(required(o, key)); }
// Optional covers absence and null only; a value of another type still throws and fails the whole
// answer.
std::optional<std::string> opt_text(const json& o, const char* key) {
    const json* v = member(o, key);
    return v ? std::optional<std::string>(text_of(*v)) : std::nullopt;
}
std::optional<uint32_t> opt_count(const json& o, const char* key) {
    const json* v = member(o, key);
    return v ? std::optional<uint32_t>(count_of(*v)) : std::nullopt;
}

Message read_message(const json& v) {
    const json& o = record(v, "Message");
    // Braced initialisers are evaluated left to right, so when both fields are missing the error
    // names `role`.
    return Message{req_text(o, "role"), req_text(o, "content")};
}

ApiUsage read_api_usage(const json& v) {
    const json& o = record(v, "ApiUsage");
    return ApiUsage{req_count(o, "prompt_tokens"), req_count(o, "completion_tokens"), req_count(o, "total_tokens")};
}

StreamUsage read_stream_usage(const json& v) {
    const json& o = record(v, "StreamUsage");
    return StreamUsage{opt_count(o, "input_tokens"), opt_count(o, "output_tokens")};
}

// The lambda works on references into `parsed`, which lives until this function returns; the
// record it returns must therefore own its data, as the std::string copies made by text_of do.
template <class T, class F>
util::Result<T> read_with(std::string_view text, F fn) {
    auto parsed = parse(text);
    if (!parsed.ok()) return util::err(parsed.error());
    try {
        return fn(*parsed);
    } catch (const ReadError& e) {
        return util::err(e.text);
    }
}

}  // namespace

util::Result<json> parse(std::string_view text) { return util::parse_json_unique_keys(text); }

TokenUsage to_usage(const ApiUsage& u) { return TokenUsage{u.prompt_tokens, u.completion_tokens, u.total_tokens}; }

util::Result<NonStreamingChatResponse> read_non_streaming_chat_response(std::string_view text) {
    return read_with<NonStreamingChatResponse>(text, [](const json& v) {
        const json& o = record(v, "NonStreamingChatResponse");
        NonStreamingChatResponse r;
        for (const json& c : list_of(required(o, "choices"))) {
            const json& choice = record(c, "NonStreamingChoice");
            r.choices.push_back(read_message(required(choice, "message")));
        }
        // A null usage counts as none, but a usage object that lacks one of its three counts fails
        // the answer.
        if (const json* u = member(o, "usage")) r.usage = read_api_usage(*u);
        return r;
    });
}

util::Result<ChatResponse> read_chat_response(std::string_view text) {
    return read_with<ChatResponse>(text, [](const json& v) {
        const json& o = record(v, "ChatResponse");
        ChatResponse r;
        // Only the first choice's content is kept, yet each later choice is still checked, so a
        // malformed second choice fails the event too. An empty `choices` list is accepted and
        // leaves has_choice false.
        bool first = true;
        for (const json& c : list_of(required(o, "choices"))) {
            const json& choice = record(c, "Choice");
            const json& delta = record(required(choice, "delta"), "Delta");
            auto content = opt_text(delta, "content");
            if (first) {
                // Set even when the delta has no content, so a caller can tell an event with an
                // empty delta from one without choices.
                r.has_choice = true;
                r.first_delta_content = std::move(content);
                first = false;
            }
        }
        if (const json* u = member(o, "usage")) r.usage = read_api_usage(*u);
        return r;
    });
}

util::Result<GeminiResponse> read_gemini_response(std::string_view text) {
    return read_with<GeminiResponse>(text, [](const json& v) {
        const json& o = record(v, "GeminiResponse");
        GeminiResponse r;
        // Candidates may be absent, for instance in an event that carries usage alone; first_text
        // then stays empty.
        if (const json* cands = member(o, "candidates")) {
            bool first = true;
            for (const json& c : list_of(*cands)) {
                const json& cand = record(c, "GeminiCandidate");
                std::optional<std::string> text;
                if (const json* content = member(cand, "content")) {
                    const json& co = record(*content, "GeminiContentResp");
                    bool first_part = true;
                    // `parts` is required once `content` is present, and each part needs a text.
                    // With parts "a" and "b" the result is "a"; with an empty list the candidate
                    // has no text.
                    for (const json& p : list_of(required(co, "parts"))) {
                        std::string t = req_text(record(p, "GeminiPartResp"), "text");
                        if (first_part) text = std::move(t);
                        first_part = false;
                    }
                }
                if (first) r.first_text = std::move(text);
                first = false;
            }
        }
        if (const json* u = member(o, "usageMetadata")) {
            const json& m = record(*u, "GeminiUsageMetadata");
            // Counts that are absent or null become 0, so usage is set whenever the metadata
            // object is there, even if it is empty.
            r.usage = TokenUsage{opt_count(m, "promptTokenCount").value_or(0), opt_count(m, "candidatesTokenCount").value_or(0),
                                 opt_count(m, "totalTokenCount").value_or(0)};
        }
        return r;
    });
}

util::Result<AnthropicResponse> read_anthropic_response(std::string_view text) {
    return read_with<AnthropicResponse>(text, [](const json& v) {
        const json& o = record(v, "AnthropicResponse");
        AnthropicResponse r;
        for (const json& p : list_of(required(o, "content"))) r.texts.push_back(req_text(record(p, "ContentPart"), "text"));
        // Usage and both its counts are required here, unlike in the other two non-streaming
        // shapes.
        const json& u = record(required(o, "usage"), "AnthropicUsage");
        r.input_tokens = req_count(u, "input_tokens");
        r.output_tokens = req_count(u, "output_tokens");
        return r;
    });
}

util::Result<StreamEvent> read_stream_event(std::string_view text) {
    return read_with<StreamEvent>(text, [](const json& v) {
        const json& o = record(v, "StreamEvent");
        StreamEvent e;
        e.type = req_text(o, "type");
        if (const json* m = member(o, "message")) {
            const json& mo = record(*m, "MessageStartPayload");
            if (const json* u = member(mo, "usage")) e.message_usage = read_stream_usage(*u);
        }
        // has_delta records that the object was there, since both of its fields may be missing.
        if (const json* d = member(o, "delta")) {
            const json& dobj = record(*d, "ContentBlockDelta");
            e.has_delta = true;
            e.delta_type = opt_text(dobj, "type");
            e.delta_text = opt_text(dobj, "text");
        }
        if (const json* u = member(o, "usage")) e.usage = read_stream_usage(*u);
        return e;
    });
}

std::optional<std::string> stream_error_message(std::string_view payload) {
    // With exceptions turned off, unparsable text gives a discarded value, which is not an object
    // and so ends at the next line. This parse does not refuse repeated keys.
    json v = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("error");
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
        auto m = it->find("message");
        if (m != it->end() && m->is_string()) return m->get<std::string>();
    }
    // The error member is present but holds no readable text, as in {"error": 5} or {"error":
    // {"message": null}}; the caller still learns that the stream failed.
    return std::string("unknown error");
}

namespace {

// Only the first element of `list` counts, and its `key` must be a string: "finish_reason": "stop"
// gives true, while null, the value of an event in mid-answer, gives false. The emptiness test has
// to come before front(), which is undefined on an empty array.
bool first_has_reason(std::string_view payload, const char* list, const char* key) {
    json v = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!v.is_object()) return false;
    auto l = v.find(list);
    if (l == v.end() || !l->is_array() || l->empty() || !l->front().is_object()) return false;
    auto reason = l->front().find(key);
    return reason != l->front().end() && reason->is_string();
}

}  // namespace

bool openai_event_finishes(std::string_view payload) { return first_has_reason(payload, "choices", "finish_reason"); }
bool gemini_event_finishes(std::string_view payload) { return first_has_reason(payload, "candidates", "finishReason"); }

}  // namespace llm::wire
