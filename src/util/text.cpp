/*
 * Decodes UTF-8 by hand and builds counting, trimming, splitting and repair on that one decoder. A
 * lead-byte lookup gives a sequence's length and the range of its second byte; a prefix scan
 * applies it, and strict decoding and lossy repair both read the scan's result, so they agree on
 * what is well formed. The white-space functions sit on the strict decoder, so an ill-formed byte
 * is not white space to them. Returned string_views point into the caller's text, which must
 * outlive them.
 */
#include "util/text.h"

namespace util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where char is signed, 0xC3 would be negative without the cast and miss the ranges in lead_of.
unsigned char byte(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// The range the second byte of a sequence with this lead must fall in, and
// the sequence's length; length 0 for a byte that starts no sequence.
struct Lead {
    size_t len;
    unsigned char lo, hi;
};

Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1, 0, 0};
    // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    // 0xED followed by 0xA0 or more would encode a surrogate. This test must come before the
    // general 0xE1 to 0xEF one, which would let it through.
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    // F4 90 would already be U+110000, past the last code point.
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from s[i] form a well-formed prefix (the maximal subpart),
// and whether they are a whole sequence.
size_t well_formed_prefix(std::string_view s, size_t i, bool& complete) {
    Lead l = lead_of(byte(s, i));
    complete = false;
    if (l.len == 0) return 0;
    if (l.len == 1) {
        complete = true;
        return 1;
    }
    size_t n = 1;
    for (; n < l.len && i + n < s.size(); ++n) {
        unsigned char c = byte(s, i + n);
        unsigned char lo = n == 1 ? l.lo : 0x80, hi = n == 1 ? l.hi : 0xBF;
        if (c < lo || c > hi) break;
    }
    // E2 82 at the end of the text gives n = 2 of 3, so it is incomplete: utf8_len returns 0 for
    // it, and to_valid_utf8 replaces both bytes with one U+FFFD.
    complete = n == l.len;
    return n;
}

}  // namespace

size_t utf8_len(std::string_view s, size_t i, char32_t* cp) {
    if (i >= s.size()) return 0;
    bool complete = false;
    size_t n = well_formed_prefix(s, i, complete);
    if (!complete) return 0;
    if (cp) {
        // Indexed by sequence length. For E2 82 AC the lead leaves 0x2, the next byte makes it
        // 0x82 and the last one 0x20AC.
        static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        char32_t v = byte(s, i) & kLeadMask[n];
        for (size_t k = 1; k < n; ++k) v = (v << 6) | (byte(s, i + k) & 0x3F);
        *cp = v;
    }
    return n;
}

std::string_view first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) {
        const size_t len = utf8_len(s, i);
        // An ill-formed byte must still advance the index; char_count steps the same way, so the
        // two agree.
        i += len == 0 ? 1 : len;
    }
    return s.substr(0, i);
}

size_t char_count(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count) {
        size_t n = utf8_len(s, i);
        i += n ? n : 1;
    }
    return count;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

size_t white_space_len(std::string_view s, size_t i) {
    char32_t cp = 0;
    size_t n = utf8_len(s, i, &cp);
    return n && is_white_space(cp) ? n : 0;
}

std::string_view trim_white_space_start(std::string_view s) {
    size_t b = 0;
    while (size_t n = white_space_len(s, b)) b += n;
    return s.substr(b);
}

std::string_view trim_white_space_end(std::string_view s) {
    size_t e = s.size();
    while (e > 0) {
        // The last code point starts at most three continuation bytes back.
        size_t k = e - 1;
        while (k > 0 && e - k < 4 && (byte(s, k) & 0xC0) == 0x80) --k;
        // The lengths must match exactly: for the bytes 20 80, k backs up to the space, whose
        // length 1 is not 2, so the stray 80 ends the trimming.
        if (white_space_len(s, k) != e - k) break;
        e = k;
    }
    return s.substr(0, e);
}

std::string_view trim_white_space(std::string_view s) { return trim_white_space_end(trim_white_space_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < s.size()) {
        while (size_t n = white_space_len(s, i)) i += n;
        // Trailing White_Space ends here; going on would add an empty piece.
        if (i >= s.size()) break;
        // Stepping by single bytes cannot split a character, because no White_Space sequence
        // starts at a continuation byte.
        size_t start = i;
        while (i < s.size() && !white_space_len(s, i)) ++i;
        pieces.push_back(s.substr(start, i - start));
    }
    return pieces;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::string_view piece : split_white_space(s)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        bool complete = false;
        size_t n = well_formed_prefix(s, i, complete);
        if (complete) {
            out.append(s.substr(i, n));
        } else {
            out.append(kReplacement);
            // Without this step a byte that starts nothing would keep the loop in place for ever.
            if (n == 0) n = 1;
        }
        i += n;
    }
    return out;
}

std::string escape_html(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace util
