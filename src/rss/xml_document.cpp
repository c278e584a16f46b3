#include "rss/xml_document.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include "rss/text.h"
#include "util/text.h"

namespace rss::xml {

namespace {

xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // Nothing outside the document is ever read, whatever a caller's options.
        xmlSetExternalEntityLoader(refuse_external_entity);
    });
}

struct ParseGuard {
    bool entity_declared = false;
};

void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    static_cast<ParseGuard*>(ctxt->_private)->entity_declared = true;
    xmlStopParser(ctxt);
}

void silent_error(void*, const char*, ...) {}

// ---- references as feeds write them ------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_xml_char(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

void append_char_ref(std::string& out, uint32_t cp) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "&#x";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[cp & 0xF];
        cp >>= 4;
    } while (cp);
    while (n) out += digits[--n];
    out += ';';
}

// Writes the reference that begins at s[i] (a "&") as XML can read it and
// returns where the text after it continues.
size_t rewrite_reference(std::string_view s, size_t i, std::string& out) {
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
        ++j;
        bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        size_t start = j;
        uint32_t cp = 0;
        while (j < s.size() && (hex ? is_hex(s[j]) : is_digit(s[j]))) {
            // Past U+10FFFF the value only needs to stay past it.
            if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(hex_value(s[j]));
            ++j;
        }
        if (j == start || j >= s.size() || s[j] != ';') {
            out += "&amp;";
            return i + 1;
        }
        append_char_ref(out, is_xml_char(cp) ? cp : 0xFFFD);
        return j + 1;
    }
    size_t start = j;
    while (j < s.size() && is_alnum(s[j])) ++j;
    if (j == start || j >= s.size() || s[j] != ';') {
        out += "&amp;";
        return i + 1;
    }
    std::string_view name = s.substr(start, j - start);
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") {
        out.append(s.substr(i, j + 1 - i));
        return j + 1;
    }
    auto value = rss::html_named_reference(name);
    if (!value) {
        out += "&amp;";
        return i + 1;
    }
    for (size_t k = 0; k < value->size();) {
        char32_t cp = 0;
        size_t n = util::utf8_len(*value, k, &cp);
        append_char_ref(out, static_cast<uint32_t>(cp));
        k += n;
    }
    return j + 1;
}

// The end of the DOCTYPE that begins at s[i]: its internal subset, quoted
// literals, comments and processing instructions included.
size_t doctype_end(std::string_view s, size_t i) {
    char quote = 0;
    bool subset = false;
    for (size_t j = i; j < s.size(); ++j) {
        char c = s[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (subset && s.compare(j, 4, "<!--") == 0) {
            size_t e = s.find("-->", j + 4);
            if (e == std::string_view::npos) return s.size();
            j = e + 2;
        } else if (subset && s.compare(j, 2, "<?") == 0) {
            size_t e = s.find("?>", j + 2);
            if (e == std::string_view::npos) return s.size();
            j = e + 1;
        } else if (c == '[') {
            subset = true;
        } else if (c == ']') {
            subset = false;
        } else if (c == '>' && !subset) {
            return j + 1;
        }
    }
    return s.size();
}

// One pass over UTF-8 (or ASCII-compatible) text; what lies in comments,
// CDATA sections, processing instructions and the DOCTYPE is copied as it is.
std::string rewrite_references(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 32 + 16);
    size_t i = 0;
    auto copy_to = [&](size_t end) {
        out.append(s.substr(i, end - i));
        i = end;
    };
    auto copy_through = [&](std::string_view marker, size_t from) {
        size_t e = s.find(marker, from);
        copy_to(e == std::string_view::npos ? s.size() : e + marker.size());
    };
    while (i < s.size()) {
        size_t next = s.find_first_of("&<", i);
        if (next == std::string_view::npos) {
            copy_to(s.size());
            break;
        }
        copy_to(next);
        if (s[i] == '&') {
            i = rewrite_reference(s, i, out);
        } else if (s.compare(i, 4, "<!--") == 0) {
            copy_through("-->", i + 4);
        } else if (s.compare(i, 9, "<![CDATA[") == 0) {
            copy_through("]]>", i + 9);
        } else if (s.compare(i, 2, "<?") == 0) {
            copy_through("?>", i + 2);
        } else if (s.compare(i, 9, "<!DOCTYPE") == 0) {
            copy_to(doctype_end(s, i + 9));
        } else {
            copy_to(i + 1);
        }
    }
    return out;
}

// The whole text converted from `from` to UTF-8, or nothing when iconv
// knows no such encoding or meets bytes it cannot read.
std::optional<std::string> to_utf8(std::string_view bytes, const std::string& from) {
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    size_t used = 0;
    bool ok = true;
    while (in_left > 0) {
        char* o = out.data() + used;
        size_t o_left = out.size() - used;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        used = out.size() - o_left;
        if (r != static_cast<size_t>(-1)) break;
        if (errno != E2BIG) {
            ok = false;
            break;
        }
        out.resize(out.size() * 2);
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(used);
    return out;
}

// The encoding name of the XML declaration at the start, if it has one.
std::optional<std::string> declared_encoding(std::string_view s) {
    if (s.compare(0, 5, "<?xml") != 0 || s.size() < 6 || static_cast<unsigned char>(s[5]) > 0x20) return std::nullopt;
    size_t end = s.find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view decl = s.substr(0, end);
    size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    size_t p = at + 8;
    auto skip = [&] {
        while (p < decl.size() && static_cast<unsigned char>(decl[p]) <= 0x20) ++p;
    };
    skip();
    if (p >= decl.size() || decl[p] != '=') return std::nullopt;
    ++p;
    skip();
    if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return std::nullopt;
    size_t close = decl.find(decl[p], p + 1);
    if (close == std::string_view::npos || close - p - 1 > 64) return std::nullopt;
    return std::string(decl.substr(p + 1, close - p - 1));
}

bool is_utf8_label(std::string_view label) {
    std::string l;
    for (char c : label) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // libxml2 reads a document labelled UTF-16 without a byte-order mark
    // (a common mislabel) as UTF-8.
    return l == "utf-8" || l == "utf8" || l == "utf-16" || l == "utf16";
}

struct Prepared {
    std::string text;
    bool converted = false;  // now UTF-8 whatever the declaration says
};

// The document with its references rewritten, or nothing when it is to be
// parsed as given: it is in an encoding that cannot be brought to UTF-8, or
// it is in UTF-8 and holds no "&".
std::optional<Prepared> prepare_references(std::string_view bytes) {
    using namespace std::string_view_literals;
    auto starts = [&](std::string_view p) { return bytes.substr(0, p.size()) == p; };
    // Four-byte forms and EBCDIC: left to libxml2 as they are.
    if (starts("\0\0\0<"sv) || starts("<\0\0\0"sv) || starts("\0\0<\0"sv) || starts("\0<\0\0"sv) ||
        starts("\x4C\x6F\xA7\x94"sv) || starts("\0\0\xFE\xFF"sv) || starts("\xFF\xFE\0\0"sv))
        return std::nullopt;
    std::optional<std::string> from;  // the encoding to convert from
    size_t skip = 0;                  // its byte-order mark
    if (starts("\xEF\xBB\xBF"sv)) {
    } else if (starts("\xFF\xFE"sv) || starts("<\0?\0"sv)) {
        from = "UTF-16LE";
        skip = starts("\xFF\xFE"sv) ? 2 : 0;
    } else if (starts("\xFE\xFF"sv) || starts("\0<\0?"sv)) {
        from = "UTF-16BE";
        skip = starts("\xFE\xFF"sv) ? 2 : 0;
    } else if (auto label = declared_encoding(bytes); label && !is_utf8_label(*label)) {
        from = std::move(label);
    }
    if (!from) {
        if (bytes.find('&') == std::string_view::npos) return std::nullopt;
        return Prepared{rewrite_references(bytes), false};
    }
    auto utf8 = to_utf8(bytes.substr(skip), *from);
    if (!utf8) return std::nullopt;
    return Prepared{rewrite_references(*utf8), true};
}

}  // namespace

ReadResult read_document(std::string_view bytes, const ReadOptions& options) {
    ReadResult out;
    init_libxml();
    std::optional<Prepared> prepared;
    if (options.html_references) prepared = prepare_references(bytes);
    if (prepared) bytes = prepared->text;
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        out.error = "document too large";
        return out;
    }
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
    if (!ctxt) {
        out.error = "cannot create the XML parser";
        return out;
    }
    ParseGuard guard;
    ctxt->_private = &guard;
    ctxt->sax->entityDecl = on_entity_decl;
    ctxt->sax->error = silent_error;
    ctxt->sax->warning = silent_error;
    ctxt->vctxt.error = silent_error;
    ctxt->vctxt.warning = silent_error;
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or
    // XML_PARSE_HUGE: entities are never substituted, no DTD is fetched and
    // the default depth (256) and size limits apply.
    int opts = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (options.recover) opts |= XML_PARSE_RECOVER;
    if (options.ignore_declared_encoding || (prepared && prepared->converted)) opts |= XML_PARSE_IGNORE_ENC;
    xmlCtxtUseOptions(ctxt, opts);
    xmlParseDocument(ctxt);
    out.doc.reset(ctxt->myDoc);
    if (ctxt->lastError.message) {
        std::string text = ctxt->lastError.message;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        out.error = "XML error at line " + std::to_string(ctxt->lastError.line) + ": " + text;
    }
    out.failed = !out.doc || (!ctxt->wellFormed && !ctxt->recovery);
    out.entity_declared = guard.entity_declared;
    xmlFreeParserCtxt(ctxt);
    return out;
}

}  // namespace rss::xml
