#pragma once
// Standard base64 (RFC 4648 alphabet) decoding for keys, signatures and the
// tokenizer's embedded tables.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The decoded bytes; line breaks and blanks are skipped, padding is optional;
// nothing for any other character or an impossible length.
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace util
