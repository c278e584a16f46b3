#pragma once
// Character encodings of fetched text, as browsers decode it: the label
// table and the decode algorithm (a byte-order mark overrides the encoding)
// of the WHATWG Encoding Standard. UTF-8, UTF-16, Shift_JIS and EUC-JP are
// decoded here, the Japanese ones from the Standard's own index tables
// (jis_indexes.inc, made by gen_jis_indexes.js); the other legacy encodings
// go through ICU's converters. Every decoder reports whether it met a
// malformed sequence, which the page fetch uses to pick among guesses.
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace encoding {

enum class Encoding : uint8_t {
    Utf8,
    Ibm866,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Iso8859_8I,
    Iso8859_10,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
    Koi8R,
    Koi8U,
    Macintosh,
    Windows874,
    Windows1250,
    Windows1251,
    Windows1252,
    Windows1253,
    Windows1254,
    Windows1255,
    Windows1256,
    Windows1257,
    Windows1258,
    XMacCyrillic,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

// The Standard's name of the encoding ("Shift_JIS", "windows-1252").
std::string_view name(Encoding e);

// The encoding a label stands for; surrounding ASCII white space and ASCII
// case are ignored. Nothing for a label the table does not hold.
std::optional<Encoding> for_label(std::string_view label);

struct Decoded {
    std::string text;        // UTF-8
    bool malformed = false;  // some input became U+FFFD
};

// The Standard's "decode": a leading byte-order mark (EF BB BF, FE FF,
// FF FE) selects UTF-8, UTF-16BE or UTF-16LE instead of `encoding` and is
// dropped; malformed input becomes U+FFFD.
Decoded decode(std::string_view bytes, Encoding encoding);

// The same without looking for a byte-order mark.
Decoded decode_without_bom(std::string_view bytes, Encoding encoding);

// Appends one code point (a Unicode scalar value) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// A response body as text: decoded with the encoding of the Content-Type's
// charset parameter when the label table knows it, else as UTF-8; a
// byte-order mark first overrides either.
std::string decode_body_text(std::string_view content_type, std::string_view body);

}  // namespace encoding
