#pragma once
// UTF-8 text helpers shared by the modules that trim or repair outside text
// (addresses, feed data, tokenizer input, the host name): the Unicode
// White_Space set, the lossy repair of invalid UTF-8 and the minimal HTML
// escaping of the pages the core builds itself. Pure functions, safe from
// any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), with
// its code point in *cp; 0 when the bytes there are not one (overlong forms,
// surrogates and values past U+10FFFF included) or i is past the end.
size_t utf8_len(std::string_view s, size_t i, char32_t* cp = nullptr);

// The number of characters (Unicode scalar values) of the text; each byte
// that starts no well-formed sequence counts as one.
size_t char_count(std::string_view s);

// The first `n` characters (Unicode scalar values) of the text; a byte that
// starts no well-formed sequence counts as one character.
std::string_view first_chars(std::string_view s, size_t n);

// Whether the code point has the Unicode White_Space property (25 of them).
bool is_white_space(char32_t cp);

// Byte length of the White_Space code point starting at s[i], or 0.
size_t white_space_len(std::string_view s, size_t i);

// The text without White_Space at both ends / at the start / at the end.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// The pieces of the text between runs of White_Space, empty pieces dropped
// (so a text of only White_Space has none). Views into `s`.
std::vector<std::string_view> split_white_space(std::string_view s);
// The pieces joined by one U+0020: runs of White_Space become one space,
// none is left at either end.
std::string collapse_white_space(std::string_view s);

// The text with the ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD, one per
// maximal subpart (a truncated sequence is one replacement; a byte that can
// start nothing is one replacement), as the Unicode standard and the WHATWG
// decoder do. Valid text comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// The text for an HTML text node or a quoted attribute value: "&", "<", ">",
// the double quote and the apostrophe as "&amp;", "&lt;", "&gt;", "&quot;"
// and "&#x27;"; nothing else changes.
std::string escape_html(std::string_view s);

}  // namespace util
