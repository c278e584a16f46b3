#pragma once
// Text clean-up of feed titles and summaries before they are stored: the
// strict HTML character-reference decoder, the title cleaner and the summary
// tag rule. Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace rss {

// Decodes named (HTML5, ";"-terminated), decimal and hexadecimal character
// references. Fails as a whole (nullopt) on a malformed or unknown one, such
// as the lone "&" of "AT&T".
std::optional<std::string> decode_html_entities_strict(std::string_view text);

// The replacement text of an HTML5 named character reference, the name given
// without "&" and ";" ("eacute" -> "é"); nothing for a name HTML lacks.
std::optional<std::string_view> html_named_reference(std::string_view name);

// A character U+0080-U+009F as HTML reads such a reference: the Windows-1252
// character of that byte (U+0092 -> U+2019). The five bytes the code page
// leaves undefined, and every other character, come back unchanged.
char32_t windows_1252_for_c1(char32_t cp);

// The text with each U+0080-U+009F character so mapped; feeds carry them
// from Windows-1252 text read as Latin-1, where they show as nothing.
std::string map_c1_controls(std::string text);

// Entity decoding in up to four rounds (with a fixed fallback when the strict
// decoder fails), then removal of a fixed set of inline HTML tags. Not
// trimmed. "Tom &amp;amp; Jerry" -> "Tom & Jerry"; "1 < 2" stays.
std::string clean_feed_title(std::string_view title);

// The summary tag rule: drops everything from a "<" that is followed by an
// ASCII letter, "!", "/" or "?" to the matching ">" (nesting counted); an
// unclosed tag stays as text.
std::string strip_summary_tags(std::string_view text);

// The stored text of a feed summary: the tag rule above, with the layout's
// block breaks kept as line breaks ("\n" for <br> and list items, "\n\n"
// around paragraphs, headings, quotes and other blocks) and every other run
// of white space one space, so that a reader can show the paragraphs.
std::string summary_text(std::string_view html);

}  // namespace rss
