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
