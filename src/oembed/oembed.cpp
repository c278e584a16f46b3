#include "oembed/oembed.h"

#include <array>
#include <cmath>
#include <iterator>

#include "content_hosts/content_hosts.h"
#include "encoding/encoding.h"
#include "llm/transport.h"
#include "logging/logging.h"
#include "url/url.h"
#include "util/json_util.h"
#include "util/text.h"

namespace oembed {

namespace {

constexpr std::string_view kTarget = "farrowlune::oembed";
constexpr std::chrono::seconds kFetchTimeout{10};

enum Field : int {
    kType,
    kHtml,
    kUrl,
    kTitle,
    kAuthorName,
    kAuthorUrl,
    kWidth,
    kHeight,
    kProviderName,
    kThumbnailUrl,
    kRawBody,
    kFieldCount,
    kUnknown = -1,
};

constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "type",   "html",          "url",           "title",   "author_name", "author_url",
    "width",  "height",        "provider_name", "thumbnail_url", "raw_body",
};

// Counts the bytes the JSON reader has taken, so that an error found in the
// middle of the text can name its line and column.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    size_t* taken = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        ++*taken;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
    bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

std::string at_position(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1, column = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A numeric string for width and height: trimmed, an optional "+", decimal
// digits that fit 32 bits; anything else is no value.
std::optional<uint32_t> numeric_string(std::string_view s) {
    std::string_view digits = util::trim_white_space(s);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// SAX reader of one oEmbed object: fields straight into the record, values
// of unknown keys skipped whatever their shape.
class Reader {
public:
    using json = nlohmann::json;

    explicit Reader(std::string_view text, const size_t* taken) : m_text(text), m_taken(taken) {}

    bool null() { return value_null(); }
    bool boolean(bool v) { return value_other(std::string("boolean `") + (v ? "true" : "false") + "`"); }
    bool number_integer(json::number_integer_t v) {
        if (skipping()) return true;
        if (!begin_value("integer")) return false;
        if (is_number_field()) return set_number(std::nullopt);  // negative: no value
        return type_error("integer `" + std::to_string(v) + "`", "a string");
    }
    bool number_unsigned(json::number_unsigned_t v) {
        if (skipping()) return true;
        if (!begin_value("integer")) return false;
        if (is_number_field())
            return set_number(v <= UINT32_MAX ? std::optional<uint32_t>(static_cast<uint32_t>(v)) : std::nullopt);
        return type_error("integer `" + std::to_string(v) + "`", "a string");
    }
    bool number_float(json::number_float_t v, const std::string& written) {
        if (skipping()) return true;
        if (!begin_value("floating point")) return false;
        if (is_number_field()) {
            bool whole = std::isfinite(v) && std::floor(v) == v && v >= 0.0 && v <= 4294967295.0;
            return set_number(whole ? std::optional<uint32_t>(static_cast<uint32_t>(v)) : std::nullopt);
        }
        return type_error("floating point `" + written + "`", "a string");
    }
    bool string(std::string& v) {
        if (skipping()) return true;
        if (!begin_value("string")) return false;
        if (is_number_field()) return set_number(numeric_string(v));
        if (m_field == kType) {
            m_out.content_type = std::move(v);
            m_has_type = true;
        } else {
            optional_text(m_field) = std::move(v);
        }
        return true;
    }
    bool binary(json::binary_t&) { return value_other("bytes"); }
    bool start_object(std::size_t) {
        if (m_depth == 0) {
            m_depth = 1;
            return true;
        }
        return open_nested("map");
    }
    bool key(std::string& k) {
        if (m_depth != 1) return true;
        auto it = std::find(kKeys.begin(), kKeys.end(), k);
        m_field = it == kKeys.end() ? kUnknown : static_cast<int>(it - kKeys.begin());
        if (m_field != kUnknown) {
            if (m_seen[m_field]) return fail("duplicate field `" + k + "`");
            m_seen[m_field] = true;
        }
        return true;
    }
    bool end_object() {
        if (--m_depth == 0) {
            if (!m_has_type) return fail("missing field `type`");
            m_done = true;
        }
        return true;
    }
    bool start_array(std::size_t) { return open_nested("sequence"); }
    bool end_array() {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (m_error.empty()) {
            // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
            std::string what = e.what();
            size_t tag_end = what.find("] ");
            m_error = tag_end == std::string::npos ? what : what.substr(tag_end + 2);
        }
        return false;
    }

    const std::string& error() const { return m_error; }
    bool done() const { return m_done; }
    OEmbedResponse take() { return std::move(m_out); }

private:
    bool skipping() const { return m_depth > 1 || (m_depth == 1 && m_field == kUnknown); }

    // A top-level value must be the object itself.
    bool begin_value(std::string_view kind) {
        if (m_depth == 0) return fail("invalid type: " + std::string(kind) + ", expected an oEmbed object");
        return true;
    }
    bool is_number_field() const { return m_field == kWidth || m_field == kHeight; }
    bool set_number(std::optional<uint32_t> v) {
        (m_field == kWidth ? m_out.width : m_out.height) = v;
        return true;
    }
    std::optional<std::string>& optional_text(int field) {
        switch (field) {
            case kHtml: return m_out.html;
            case kUrl: return m_out.url;
            case kTitle: return m_out.title;
            case kAuthorName: return m_out.author_name;
            case kAuthorUrl: return m_out.author_url;
            case kProviderName: return m_out.provider_name;
            case kThumbnailUrl: return m_out.thumbnail_url;
            default: return m_out.raw_body;
        }
    }
    bool value_null() {
        if (skipping()) return true;
        if (!begin_value("null")) return false;
        if (m_field == kType) return type_error("null", "a string");
        if (is_number_field()) return set_number(std::nullopt);
        optional_text(m_field).reset();
        return true;
    }
    bool value_other(const std::string& shown) {
        if (skipping()) return true;
        if (!begin_value(shown.substr(0, shown.find(' ')))) return false;
        return type_error(shown, is_number_field() ? "a number, numeric string, or null" : "a string");
    }
    bool open_nested(const char* kind) {
        if (skipping()) {
            ++m_depth;
            return true;
        }
        if (!begin_value(kind)) return false;
        return type_error(kind, is_number_field() ? "a number, numeric string, or null" : "a string");
    }
    bool type_error(const std::string& found, const char* expected) {
        return fail("invalid type: " + found + ", expected " + expected);
    }
    bool fail(std::string message) {
        if (m_error.empty()) m_error = message + at_position(m_text, *m_taken);
        return false;
    }

    std::string_view m_text;
    const size_t* m_taken;
    int m_depth = 0;
    int m_field = kUnknown;
    std::array<bool, kFieldCount> m_seen{};
    bool m_has_type = false;
    bool m_done = false;
    std::string m_error;
    OEmbedResponse m_out;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

nlohmann::ordered_json to_json(const OEmbedResponse& r) {
    nlohmann::ordered_json j;
    j["type"] = r.content_type;
    j["html"] = util::json_or_null(r.html);
    j["url"] = util::json_or_null(r.url);
    j["title"] = util::json_or_null(r.title);
    j["author_name"] = util::json_or_null(r.author_name);
    j["author_url"] = util::json_or_null(r.author_url);
    j["width"] = util::json_or_null(r.width);
    j["height"] = util::json_or_null(r.height);
    j["provider_name"] = util::json_or_null(r.provider_name);
    j["thumbnail_url"] = util::json_or_null(r.thumbnail_url);
    j["raw_body"] = util::json_or_null(r.raw_body);
    return j;
}

util::Result<OEmbedResponse> parse_oembed_response(std::string_view text) {
    size_t taken = 0;
    Reader reader(text, &taken);
    CountingIterator first{text.data(), &taken};
    CountingIterator last{text.data() + text.size(), &taken};
    bool ok = nlohmann::json::sax_parse(first, last, &reader);
    if (!ok || !reader.done()) {
        if (!reader.error().empty()) return util::err(reader.error());
        return util::err("invalid oEmbed JSON" + at_position(text, taken));
    }
    return reader.take();
}

bool is_supported_oembed_provider(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed.ok()) {
        if (!text.empty())
            logging::warn(kTarget, "[oEmbed] Failed to parse URL for provider check: " + std::string(text));
        return false;
    }
    if (!parsed->host() || parsed->host()->empty()) {
        logging::warn(kTarget, "[oEmbed] Could not extract host from parsed URL: " + std::string(text));
        return false;
    }
    if (parsed->scheme() != "https" || !parsed->username().empty() || !parsed->password().empty() ||
        parsed->port() || parsed->fragment())
        return false;
    std::string host = *parsed->host();
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string path = parsed->path();
    namespace hosts = content_hosts;
    if ((host == hosts::kVideo || host == hosts::kVideoWww) && path == "/oembed") return true;
    if ((host == hosts::kSlides || host == hosts::kSlidesWww) && path == "/oembed.json") return true;
    return false;
}

const http::Client& provider_http_client() { return llm::http_client(); }

runtime::Task<util::Result<OEmbedResponse>> fetch_oembed(std::string url, http::Client client) {
    logging::debug(kTarget, "[oEmbed] Fetching provider endpoint");
    if (!starts_with(url, "http://") && !starts_with(url, "https://"))
        co_return util::err("Invalid oEmbed URL scheme: " + url);
    http::Request req;
    req.url = url;
    req.total_timeout = kFetchTimeout;
    req.max_body = http::kJsonBodyLimit;
    auto task = client.exchange_async(std::move(req));
    auto [resp, failure] = co_await std::move(task);
    if (failure) {
        if (failure->at == http::FailedAt::Body)
            co_return util::err("[HTTP " + (failure->status ? http::status_text(*failure->status) : "<unknown status code>") +
                                "] Failed to read oEmbed response body: " + failure->message);
        co_return util::err("oEmbed request failed: " + failure->message);
    }
    std::string status = http::status_text(resp->status);
    if (!resp->success()) co_return util::err("[HTTP " + status + "] oEmbed API error");
    std::string body = encoding::decode_body_text(resp->content_type(), resp->body);
    auto parsed = parse_oembed_response(body);
    if (!parsed.ok()) {
        logging::warn(kTarget, "[oEmbed] Parse failed", {logging::num("body_len", static_cast<uint64_t>(resp->body.size()))});
        co_return util::err("[HTTP " + status + "] Failed to parse oEmbed response: " + parsed.error());
    }
    OEmbedResponse out = std::move(parsed).value();
    out.raw_body = std::move(body);
    logging::debug(kTarget, "[oEmbed] Got response",
                   {logging::boolean("has_title", out.title.has_value()), logging::str("content_type", out.content_type)});
    co_return out;
}

}  // namespace oembed
