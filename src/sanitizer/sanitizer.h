#pragma once
// Pure text clean-ups applied before URLs and Markdown are stored: tracking
// parameters removed from URLs, Markdown links rejoined when white space or
// line breaks split them, escaped Markdown images restored. None of them
// fails: input they cannot work on comes back unchanged. Thread-safe.

#include <string>
#include <string_view>

namespace sanitizer {

// Drops tracking query parameters (utm_*, mtm_*, fbclid, gclid, ...). When
// nothing is dropped the input comes back byte for byte; otherwise the URL
// is re-serialised with the remaining pairs form-encoded.
std::string sanitize_url(std::string_view url);

// "[Read\n  more]\n(page.html)" -> "[Read more](page.html)".
std::string repair_markdown_links(std::string_view markdown);

// "!\[logo\](img.png)" -> "![logo](img.png)".
std::string repair_escaped_images(std::string_view markdown);

}  // namespace sanitizer
