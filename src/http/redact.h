#pragma once

// URLs in texts: redacted for log lines, shown as given to the user. Apart
// from the client so that the log sink needs no libcurl.

#include <string>
#include <string_view>

namespace http {

// The URL for log lines: userinfo and every query value replaced by
// "REDACTED", the fragment dropped. Text that does not parse as a URL is
// returned as "<unparsable url>".
std::string redact_url(std::string_view url);

// The URL for texts the user sees (error texts of commands and events): as
// given, its query included, except that a password in its user-info shows
// as "***". Text that does not parse as a URL is "<unparsable url>".
std::string display_url(std::string_view url);

// The text with every http(s) URL in it that has user-info, a query or a
// fragment passed through redact_url; the rest of the text unchanged. The
// log pipeline runs every line through it.
std::string redact_urls_in_text(std::string_view text);

}  // namespace http
