#include "oembed/extract.h"

#include <cstdint>

#include "encoding/encoding.h"

namespace oembed::extract {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out += to;
    }
    out.append(s, pos);
    s = std::move(out);
}

// The number of a numeric reference's body ("x26", "38", "+38"), or
// nothing when it is not one or does not fit 32 bits.
std::optional<uint32_t> reference_number(std::string_view body) {
    uint32_t base = 10;
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
        base = 16;
        body.remove_prefix(1);
    }
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : body) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::string decode_numeric_references(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    size_t semicolon = std::string::npos;  // the first ";" at or after the last search start
    bool semicolon_known = false;
    for (;;) {
        size_t amp = s.find("&#", pos);
        if (amp == std::string::npos) break;
        // References only move forward, so one look-up of the next ";"
        // serves every reference before it.
        if (!semicolon_known || semicolon < amp + 2) {
            semicolon = s.find(';', amp + 2);
            semicolon_known = true;
        }
        if (semicolon == std::string::npos) break;
        auto cp = reference_number(std::string_view(s).substr(amp + 2, semicolon - amp - 2));
        if (cp && *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF)) {
            out.append(s, pos, amp - pos);
            encoding::append_utf8(out, *cp);
            pos = semicolon + 1;
        } else {
            out.append(s, pos, amp + 2 - pos);
            pos = amp + 2;
        }
    }
    out.append(s, pos);
    return out;
}

// The raw value after `opener` (href= and a quote) up to the same quote.
std::optional<std::string> quoted_after(std::string_view tag, std::string_view lower, std::string_view opener) {
    size_t at = lower.find(opener);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + opener.size();
    size_t end = tag.find(opener.back(), start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(start, end - start));
}

}  // namespace

std::optional<std::string> extract_href(std::string_view tag) {
    std::string lower = ascii_lower(tag);
    auto value = quoted_after(tag, lower, "href=\"");
    if (!value) value = quoted_after(tag, lower, "href='");
    if (!value) return std::nullopt;
    replace_all(*value, "&amp;", "&");
    replace_all(*value, "&lt;", "<");
    replace_all(*value, "&gt;", ">");
    replace_all(*value, "&quot;", "\"");
    return decode_numeric_references(*value);
}

std::optional<std::string> extract_oembed_link(std::string_view html) {
    std::string lower = ascii_lower(html);
    size_t pos = 0;
    for (;;) {
        size_t open = lower.find("<link", pos);
        if (open == std::string::npos) return std::nullopt;
        size_t close = lower.find('>', open);
        // No ">" after this "<link" means none after any later one either.
        if (close == std::string::npos) return std::nullopt;
        std::string_view tag_lower = std::string_view(lower).substr(open, close - open + 1);
        bool alternate = tag_lower.find("rel=\"alternate\"") != std::string_view::npos ||
                         tag_lower.find("rel='alternate'") != std::string_view::npos;
        bool oembed = tag_lower.find("type=\"application/json+oembed\"") != std::string_view::npos ||
                      tag_lower.find("type='application/json+oembed'") != std::string_view::npos;
        if (alternate && oembed)
            if (auto href = extract_href(html.substr(open, close - open + 1))) return href;
        pos = close + 1;
    }
}

}  // namespace oembed::extract
