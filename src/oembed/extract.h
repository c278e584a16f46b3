#pragma once
// Finding a page's oEmbed endpoint: the first link tag with rel "alternate"
// and type "application/json+oembed" that has an href, anywhere in the page,
// and the reading of that href (a few named and all numeric character
// references decoded). Pure functions; the value comes back as written
// (relative ones are resolved by the caller).

#include <optional>
#include <string>
#include <string_view>

namespace oembed::extract {

std::optional<std::string> extract_oembed_link(std::string_view html);

// The decoded value of the first href="..." (else href='...') in one tag's
// text, or nothing.
std::optional<std::string> extract_href(std::string_view tag);

}  // namespace oembed::extract
