/*
 * Decodes two base64 alphabets with the same bit accumulator: six bits go in per character and a
 * byte comes out whenever eight are held. The lenient decoder cleans its input first and reports
 * failure without a reason; the strict one takes the input as it stands and says what is wrong and
 * where.
 */
#include "util/base64.h"

namespace util {

std::optional<std::string> base64_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string s;
    s.reserve(in.size());
    for (char c : in)
        if (c != '\n' && c != '\r' && c != ' ') s.push_back(c);
    while (!s.empty() && s.back() == '=') s.pop_back();
    // One character over a multiple of four carries just 6 bits, too few for a byte.
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(s.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        // Old bits are never cleared: they shift out at the top, and at most 12 are in use. "QUI"
        // gives 65 and 66, "AB", with 2 bits left over.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace util

namespace util {

// Every character is checked before decoding, so the main loop needs no test for -1. "QQ" decodes
// to "A", but "QR" leaves the low four bits at 0001 and is refused, naming 'R' at offset 1.
Result<std::string> base64url_decode_strict(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    auto shown = [](char c) {
        unsigned char b = static_cast<unsigned char>(c);
        // A blank or control character would be unreadable in the message, so it is shown in hex,
        // a space as 0x20.
        if (b >= 0x21 && b <= 0x7E) return std::string("'") + c + "'";
        static const char* hex = "0123456789ABCDEF";
        return std::string("0x") + hex[b >> 4] + hex[b & 0xF];
    };
    for (size_t i = 0; i < in.size(); ++i)
        if (value(in[i]) < 0) return err("invalid symbol " + shown(in[i]) + " at offset " + std::to_string(i));
    if (in.size() % 4 == 1) return err("invalid input length " + std::to_string(in.size()));
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        acc = (acc << 6) | static_cast<uint32_t>(value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // A canonical encoding leaves the unused low bits of its last character zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return err("invalid last symbol " + shown(in.back()) + " at offset " + std::to_string(in.size() - 1));
    return out;
}

}  // namespace util
