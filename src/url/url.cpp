/*
 * Parses text into a Url with the state machine of the URL Standard, writes it back out, and
 * handles percent-encoding and form data. Parser::run walks the cleaned input byte by byte,
 * collects a piece in a buffer and hands hosts to parse_host, which picks the IPv6, IPv4, domain
 * or opaque form. Components are stored already normalised and encoded, so href only joins them
 * and host_within_domain can compare plain text.
 */
#include "url/url.h"

#include <array>
#include <cstring>

#include <unicode/uidna.h>

namespace url {

namespace {

// Bytes are widened through unsigned char to 0..255, so -1 cannot be mistaken for input; the
// is_ascii_ tests take int and are false for it.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller has to test with is_ascii_hex first; for any other character the result is
// meaningless.
int hex_val(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of these sets, so an escape already in the input, such as %20, passes unchanged
// instead of becoming %2520. Control characters, DEL and non-ASCII bytes are encoded in every set;
// a two-byte UTF-8 character such as é becomes %C3%A9.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                   c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                   c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return false;
}

void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
    static const char* hex = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

// For these schemes the parser counts '\' as '/' and sends the host through the domain and IPv4
// rules of parse_host; other schemes get its opaque form.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s, true); }

// Needs p <= s.size(), as the subtraction is unsigned. The letter pair must end the input or be
// followed by a delimiter: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s, size_t p) {
    if (s.size() - p < 2) return false;
    if (!is_ascii_alpha(s[p]) || (s[p + 1] != ':' && s[p + 1] != '|')) return false;
    if (s.size() - p == 2) return true;
    char c = s[p + 2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// Escaped dots count as dots, so "%2e%2e" or ".%2E" climbs a level just like ".."; comparing
// lower-cased text covers both spellings of the hex digit.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) {
        std::string l;
        for (char c : s) l += to_lower(c);
        return l == ".%2e" || l == "%2e.";
    }
    if (s.size() == 6) {
        std::string l;
        for (char c : s) l += to_lower(c);
        return l == "%2e%2e";
    }
    return false;
}

bool is_forbidden_host_cp(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// Stricter than the host set because it is applied after percent-decoding: a '%' still there, as
// left by %2541, is refused instead of being open to a second decoding.
bool is_forbidden_domain_cp(unsigned char c) {
    return is_forbidden_host_cp(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

// --- IPv4 -----------------------------------------------------------------

std::optional<uint64_t> parse_ipv4_number(std::string_view s, bool& ok) {
    ok = true;
    if (s.empty()) { ok = false; return std::nullopt; }
    // A 0x prefix means hex and a leading 0 octal: "0x7f" is 127, "010" is 8, and "08" fails on
    // its 8. A bare "0x" has no digits left and counts as 0.
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_ascii_hex(c)) d = hex_val(c);
        else if (radix == 10 && is_ascii_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else { ok = false; return std::nullopt; }
        v = v * radix + d;
        if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate; anything this big fails anyway
    }
    return v;
}

bool ends_in_number(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    bool ok;
    parse_ipv4_number(last, ok);
    return ok;
}

// Takes one to four numbers, the last of which fills all remaining bytes. "127.1" gives {127, 1},
// a limit of 256^3 for the last number, and the value 1 + 127 * 256^3, written as 127.0.0.1.
util::Result<std::string> parse_ipv4(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return util::err("invalid IPv4 address");
    std::vector<uint64_t> nums;
    for (auto p : parts) {
        bool ok;
        auto n = parse_ipv4_number(p, ok);
        if (!ok) return util::err("invalid IPv4 address");
        nums.push_back(*n);
    }
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return util::err("invalid IPv4 address");
    uint64_t limit = 1;
    for (size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
    if (nums.back() >= limit) return util::err("invalid IPv4 address");
    uint64_t ipv4 = nums.back();
    for (size_t i = 0; i + 1 < nums.size(); ++i) {
        uint64_t f = 1;
        for (size_t k = 0; k < 3 - i; ++k) f *= 256;
        ipv4 += nums[i] * f;
    }
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i) out += '.';
    }
    return out;
}

// --- IPv6 -----------------------------------------------------------------

util::Result<std::string> parse_ipv6(std::string_view in) {
    // a holds the eight 16-bit pieces, piece is the next index to fill, and compress is the index
    // just after the '::', or -1. For "1::2" the loop leaves 1 at index 0 and 2 at index 2, with
    // compress at 2.
    std::array<uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    auto c = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    const auto bad = util::err("invalid IPv6 address");
    if (c(p) == ':') {
        if (c(p + 1) != ':') return bad;
        p += 2;
        compress = ++piece;
    }
    while (c(p) != kEof) {
        // Tested before anything is stored, so a ninth piece fails here and a[piece] stays within
        // the array.
        if (piece == 8) return bad;
        if (c(p) == ':') {
            if (compress != -1) return bad;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && is_ascii_hex(c(p))) {
            value = value * 16 + hex_val(c(p));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            if (length == 0) return bad;
            p -= length;
            if (piece > 6) return bad;
            int numbers_seen = 0;
            while (c(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c(p) == '.' && numbers_seen < 4) ++p;
                    else return bad;
                }
                if (!is_ascii_digit(c(p))) return bad;
                while (is_ascii_digit(c(p))) {
                    int n = c(p) - '0';
                    // A zero followed by another digit is refused, so "01" is no valid byte here,
                    // unlike in parse_ipv4, where it is octal.
                    if (ipv4_piece == -1) ipv4_piece = n;
                    else if (ipv4_piece == 0) return bad;
                    else ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255) return bad;
                    ++p;
                }
                a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad;
            break;
        } else if (c(p) == ':') {
            ++p;
            // A single ':' must be followed by something: "1:2:" fails here, whereas the second
            // colon of "1::" is left for the '::' branch.
            if (c(p) == kEof) return bad;
        } else if (c(p) != kEof) {
            return bad;
        }
        a[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces read after '::' to the end, last one first: for "1::2" swaps is 1 and
        // a[7] changes places with a[2], leaving the zeros in between.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad;
    }
    // Serialise: compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] == 0) {
            int j = i;
            while (j < 8 && a[j] == 0) ++j;
            // best_len starts at 1 and the comparison is strict, so a lone zero is not compressed
            // and the first of two equal runs wins: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
            if (j - i > best_len) {
                best = i;
                best_len = j - i;
            }
            i = j;
        } else {
            ++i;
        }
    }
    std::string out = "[";
    bool ignore0 = false;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // The piece before has already written one ':', so a single one completes the '::'; at
            // index 0 there is no piece before.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string h;
        uint16_t v = a[i];
        do {
            h.insert(h.begin(), hex[v & 15]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- hosts ----------------------------------------------------------------

util::Result<std::string> domain_to_ascii(const std::string& domain) {
    // Plain ASCII names need just lower-casing and skip ICU. Names with an xn-- label go through
    // it although they are ASCII, so that malformed punycode is refused.
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string lowered;
    if (ascii) {
        for (char c : domain) lowered += to_lower(c);
        bool punycode = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
        if (!punycode) {
            if (lowered.empty()) return util::err("empty host");
            return lowered;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    static UIDNA* idna = [] {
        UErrorCode st = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &st);
    }();
    if (!idna) return util::err("invalid international domain name");
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(domain.size() * 4 + 64, '\0');
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs. status must be reset before the second call,
    // because ICU functions return at once when handed a failed status.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(len + 1);
        len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return util::err("invalid international domain name");
    // CheckHyphens and VerifyDnsLength are off in the URL Standard.
    uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                       UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Faults in the name itself are reported in info.errors while status stays successful, so both
    // have to be tested.
    if (info.errors & ~ignored) return util::err("invalid international domain name");
    out.resize(len);
    // Mapping can remove every character: a name made only of soft hyphens comes out empty.
    if (out.empty()) return util::err("empty host");
    return out;
}

// The order of steps matters for domains: decode, convert to ASCII, then look for forbidden
// characters. "a%2Fb.com" decodes to "a/b.com" and is refused at its slash; a test before decoding
// would miss it. The IPv4 test comes last so that it sees the mapped form.
util::Result<std::string> parse_host(std::string_view input, bool not_special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return util::err("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (not_special) {
        std::string out;
        for (unsigned char c : input) {
            if (is_forbidden_host_cp(c)) return util::err("invalid domain character");
            encode_byte(out, c, EncodeSet::C0);
        }
        return out;
    }
    std::string domain = percent_decode(input);
    TRY_ASSIGN(std::string ascii, domain_to_ascii(domain));
    for (unsigned char c : ascii)
        if (is_forbidden_domain_cp(c)) return util::err("invalid domain character");
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

class Parser {
public:
    // base may be null; a text without a scheme is then an error. What is needed from base is
    // copied into the result, which does not refer to it afterwards.
    static util::Result<Url> run(std::string_view raw, const Url* base);
};

util::Result<Url> Parser::run(std::string_view raw, const Url* base) {
    // Strip leading/trailing C0 control or space; drop tabs and newlines.
    size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string in;
    in.reserve(e - b);
    for (size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    // inside_brackets keeps the colons of an IPv6 address from being taken for the start of a
    // port.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    size_t p = 0;
    const size_t n = in.size();
    auto c_at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : kEof; };
    auto remaining_starts = [&](char ch) { return c_at(p + 1) == ch; };
    bool special = false;

    auto shorten_path = [&] {
        if (url.m_scheme == "file" && url.m_path.size() == 1 && is_normalized_windows_drive_letter(url.m_path[0]))
            return;
        if (!url.m_path.empty()) url.m_path.pop_back();
    };
    auto copy_base_authority = [&] {
        url.m_username = base->m_username;
        url.m_password = base->m_password;
        url.m_host = base->m_host;
        url.m_port = base->m_port;
    };

    // Each pass looks at in[p], or at kEof once p reaches n. A state that hands its character on
    // steps p back, so that ++p offers it again to the next state. At position 0 that wraps p to
    // the largest size_t, and ++p brings it back to 0.
    for (;; ++p) {
        int c = c_at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += to_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;
            case State::Scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.m_scheme = buffer;
                    buffer.clear();
                    special = is_special_scheme(url.m_scheme);
                    if (url.m_scheme == "file") {
                        state = State::File;
                    } else if (special && base && base->m_scheme == url.m_scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (c_at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // No slash after the scheme, as in "mailto:x", makes the path opaque: one
                        // string instead of segments, with no handling of dots or slashes.
                        url.m_opaque_path = std::string();
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // What was read is not a scheme, so reading starts again at the beginning once
                    // ++p has turned this value into 0. "a/b" gets here at its slash.
                    p = static_cast<size_t>(-1);
                }
                break;
            case State::NoScheme:
                // A base with an opaque path has no segments to resolve against, so it accepts a
                // fragment and nothing else. Past this line base is not null, which the Relative
                // and RelativeSlash states rely on.
                if (!base || (base->m_opaque_path && c != '#')) return util::err("relative URL without a base");
                if (base->m_opaque_path && c == '#') {
                    url.m_scheme = base->m_scheme;
                    url.m_opaque_path = base->m_opaque_path;
                    url.m_query = base->m_query;
                    url.m_fragment = std::string();
                    special = is_special_scheme(url.m_scheme);
                    state = State::Fragment;
                } else if (base->m_scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;
            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Relative:
                url.m_scheme = base->m_scheme;
                special = is_special_scheme(url.m_scheme);
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (special && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    // Everything is taken from the base, then replaced from the point where the
                    // input differs. On a base ending in "/a/b?q", an empty input keeps path and
                    // query, "?x" keeps the path, and "c" gives /a/c.
                    copy_base_authority();
                    url.m_path = base->m_path;
                    url.m_query = base->m_query;
                    if (c == '?') {
                        url.m_query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.m_fragment = std::string();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.m_query.reset();
                        shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;
            case State::RelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    copy_base_authority();
                    state = State::Path;
                    --p;
                }
                break;
            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (unsigned char bc : buffer) {
                        if (bc == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        if (password_token_seen) encode_byte(url.m_password, bc, EncodeSet::Userinfo);
                        else encode_byte(url.m_username, bc, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return util::err("empty host");
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return util::err("empty host");
                    TRY_ASSIGN(url.m_host, parse_host(buffer, !special));
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return util::err("empty host");
                    TRY_ASSIGN(url.m_host, parse_host(buffer, !special));
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + (d - '0');
                            // Tested after each digit, so port stays below 655360 and cannot
                            // overflow, however many digits follow.
                            if (port > 65535) return util::err("invalid port number");
                        }
                        auto def = default_port(url.m_scheme);
                        // The scheme's default port is not stored, so an https address with :443
                        // serialises like one without a port. A ':' with no digits after it leaves
                        // no port either.
                        if (def && *def == port) url.m_port.reset();
                        else url.m_port = static_cast<uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return util::err("invalid port number");
                }
                break;
            case State::File:
                url.m_scheme = "file";
                special = true;
                url.m_host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->m_scheme == "file") {
                    url.m_host = base->m_host;
                    url.m_path = base->m_path;
                    url.m_query = base->m_query;
                    if (c == '?') {
                        url.m_query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.m_fragment = std::string();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.m_query.reset();
                        // A drive letter in the input starts a new root, so the base's path is
                        // dropped whole rather than shortened by one segment.
                        if (!starts_with_windows_drive_letter(in, p)) shorten_path();
                        else url.m_path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->m_scheme == "file") {
                        url.m_host = base->m_host;
                        if (!starts_with_windows_drive_letter(in, p) && !base->m_path.empty() &&
                            is_normalized_windows_drive_letter(base->m_path[0]))
                            url.m_path.push_back(base->m_path[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.m_host = std::string();
                        state = State::PathStart;
                    } else {
                        TRY_ASSIGN(std::string host, parse_host(buffer, false));
                        if (host == "localhost") host.clear();
                        url.m_host = host;
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.m_query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    bool slash = c == '/' || (special && c == '\\');
                    // At the end of the path a dot segment leaves an empty segment behind, which
                    // keeps the trailing slash: "/a/b/.." gives {"a", ""}, written /a/, while
                    // "/a/../b" gives {"b"}.
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) url.m_path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.m_path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.m_path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.m_query = std::string();
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.m_fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    encode_byte(*url.m_opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
                }
                break;
            case State::Query:
                if (c == '#' || c == kEof) {
                    // The query is encoded as a whole once its end is found. The sets differ in
                    // the single quote: "?a'b" becomes a%27b for https and stays a'b for a scheme
                    // that is not special.
                    EncodeSet set = special ? EncodeSet::SpecialQuery : EncodeSet::Query;
                    for (unsigned char bc : buffer) encode_byte(*url.m_query, bc, set);
                    buffer.clear();
                    if (c == '#') {
                        url.m_fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Fragment:
                if (c != kEof) encode_byte(*url.m_fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // Stops only when kEof was read and no state stepped p back. Without the test for the
        // wrapped value an empty input would end in SchemeStart, before NoScheme could resolve it
        // against the base.
        if (c == kEof && p != static_cast<size_t>(-1) && p >= n) break;
    }
    return url;
}

util::Result<Url> parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// domain has to be lower case and without a trailing dot, since the comparison is byte for byte;
// one trailing dot of the host is ignored. The '.' test respects label borders: with
// "notexample.com" and "example.com" the character at index 2 is 't', so there is no match.
bool host_within_domain(const Url& u, std::string_view domain) {
    if (!u.host() || domain.empty()) return false;
    std::string_view h = *u.host();
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    if (h == domain) return true;
    return h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.';
}

bool Url::is_special() const { return is_special_scheme(m_scheme); }

std::optional<std::string> Url::host_str() const {
    if (!m_host) return std::nullopt;
    // An IPv6 host is stored with its brackets; this gives the bare address, "::1" for "[::1]".
    if (m_host->size() >= 2 && m_host->front() == '[') return m_host->substr(1, m_host->size() - 2);
    return m_host;
}

std::optional<uint16_t> Url::port_or_default() const {
    if (m_port) return m_port;
    return default_port(m_scheme);
}

std::string Url::path() const {
    if (m_opaque_path) return *m_opaque_path;
    std::string out;
    // Each segment brings its own slash, so {"a", ""} is /a/ and an empty list gives an empty
    // string.
    for (const auto& s : m_path) {
        out += '/';
        out += s;
    }
    return out;
}

std::string Url::href_without_fragment() const {
    std::string out = m_scheme + ":";
    if (m_host) {
        out += "//";
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) out += ":" + m_password;
            out += '@';
        }
        out += *m_host;
        if (m_port) out += ":" + std::to_string(*m_port);
    }
    // Without a host, a path that starts with an empty segment would be written as // and read
    // back as an authority. "foo:/.//x" holds {"", "x"}, and the /. keeps it a path when parsed
    // again.
    if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty()) out += "/.";
    out += path();
    if (m_query) out += "?" + *m_query;
    return out;
}

std::string Url::href() const {
    std::string out = href_without_fragment();
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

// Escapes everything but ASCII letters, digits and - . _ ~, so '/' and '&' too: use it on a single
// value, not on a whole URL. UTF-8 text is escaped byte by byte.
std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// A '%' without two hex digits after it is copied as it stands, so there is no failure to report.
// Decoding is a single pass: "%2541" gives "%41". The result can hold any byte, including zero.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        std::string_view piece = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        // Empty pieces are skipped, and the split is at the first '=': "a=b=c&&d" gives (a, "b=c")
        // and (d, "").
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string name(piece.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
            // '+' must become a space before decoding: "a%2Bb+c" gives "a+b c", whereas the other
            // order would turn the escaped plus into a space as well.
            for (auto& ch : name) if (ch == '+') ch = ' ';
            for (auto& ch : value) if (ch == '+') ch = ' ';
            out.emplace_back(percent_decode(name), percent_decode(value));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

// The counterpart of parse_form: a space becomes '+' and a real plus %2B. Unlike percent_encode it
// escapes '~' and keeps '*'.
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static const char* hex = "0123456789ABCDEF";
    auto enc = [](std::string& out, std::string_view s) {
        for (unsigned char c : s) {
            if (c == ' ') out += '+';
            else if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
            else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        enc(out, k);
        out += '=';
        enc(out, v);
    }
    return out;
}

}  // namespace url
