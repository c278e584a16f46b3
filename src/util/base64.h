#pragma once
// Base64 decoding: the lenient standard-alphabet reader (RFC 4648 section 4)
// for keys, signatures and the tokenizer's embedded tables, and a strict
// reader of the URL-safe alphabet without padding (section 5) for ids that
// other services mint.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// The decoded bytes; line breaks and blanks are skipped, padding is optional;
// nothing for any other character or an impossible length.
std::optional<std::string> base64_decode(std::string_view in);

// The decoded bytes of URL-safe base64 without padding. Undecodable, with
// the reason as the error text: a character outside the alphabet ("=" and
// white space included), a length of 1 modulo 4, or non-zero bits left over
// in the last character.
Result<std::string> base64url_decode_strict(std::string_view in);

}  // namespace util
