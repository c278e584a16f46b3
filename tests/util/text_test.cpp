#include "util/text.h"

#include <gtest/gtest.h>

namespace {

// U+FFFD in UTF-8.
#define R "\xEF\xBF\xBD"

TEST(WhiteSpace, TheTwentyFiveCodePointsAndNoOthers) {
    const char32_t set[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    static_assert(std::size(set) == 25);
    for (char32_t cp = 0; cp < 0x3100; ++cp) {
        bool in = std::find(std::begin(set), std::end(set), cp) != std::end(set);
        EXPECT_EQ(util::is_white_space(cp), in) << std::hex << static_cast<uint32_t>(cp);
    }
    // Neither zero-width space, the BOM nor the Mongolian vowel separator.
    for (char32_t cp : {0x200B, 0xFEFF, 0x180E}) EXPECT_FALSE(util::is_white_space(cp));

    struct Case {
        const char* text;
        size_t at;
        size_t len;
    } cases[] = {
        {" x", 0, 1},
        {"x\t", 1, 1},
        {"\xC2\x85", 0, 2},            // NEL
        {"\xE3\x80\x80", 0, 3},        // ideographic space
        {"\xE2\x80\xAF", 0, 3},        // narrow no-break space
        {"\xE2\x80\x8B", 0, 0},        // zero-width space
        {"\xE3\x80", 0, 0},            // truncated
        {"\xC0\xA0", 0, 0},            // overlong form of a space
        {"\xE3\x80\x80", 1, 0},        // inside a sequence
        {"a", 5, 0},                   // past the end
    };
    for (const auto& c : cases) EXPECT_EQ(util::white_space_len(c.text, c.at), c.len) << c.text << " @" << c.at;
}

TEST(WhiteSpace, Trims) {
    struct Case {
        const char* in;
        const char* both;
        const char* start;
        const char* end;
    } cases[] = {
        {" \t\n a b \r\n", "a b", "a b \r\n", " \t\n a b"},
        {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},
        {" \t\n\r ", "", "", ""},
        {"", "", "", ""},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        // An invalid byte is not white space and stops the trim.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        // A lone continuation byte after a space: the space stays inside.
        {"x \x80", "x \x80", "x \x80", "x \x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::trim_white_space(c.in), c.both) << c.in;
        EXPECT_EQ(util::trim_white_space_start(c.in), c.start) << c.in;
        EXPECT_EQ(util::trim_white_space_end(c.in), c.end) << c.in;
    }
}

TEST(WhiteSpace, SplitsAndCollapsesRuns) {
    struct Case {
        const char* in;
        std::vector<std::string_view> pieces;
        const char* collapsed;
    } cases[] = {
        {"  one\t\ttwo\nthree ", {"one", "two", "three"}, "one two three"},
        // No-break and ideographic spaces are runs too; a zero-width space is not.
        {"a\xC2\xA0\xE3\x80\x80" "b\xE2\x80\x8B", {"a", "b\xE2\x80\x8B"}, "a b\xE2\x80\x8B"},
        // Multi-byte letters are never split.
        {"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E", {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE8\xAA\x9E"},
         "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E"},
        {" \r\n ", {}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::split_white_space(c.in), c.pieces) << c.in;
        EXPECT_EQ(util::collapse_white_space(c.in), c.collapsed) << c.in;
    }
}

TEST(ValidUtf8, OneReplacementPerMaximalSubpart) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"", ""},
        // The Unicode standard's own example.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
        {"\xC0\xAF", R R},                  // overlong: neither byte starts a well-formed prefix
        {"\xE0\x80\x80", R R R},
        {"\xED\xA0\x80", R R R},            // surrogate
        {"\xF4\x90\x80\x80", R R R R},      // past U+10FFFF
        {"\xF5\xFF", R R},
        {"ab\xE2\x82", "ab" R},             // truncated at the end: one
        {"\xE2\x82x", R "x"},
        {"\xF0\x9F\x98", R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(util::to_valid_utf8(c.in), c.out) << c.in;

    char32_t cp = 0;
    EXPECT_EQ(util::utf8_len("\xF0\x9F\x98\x80", 0, &cp), 4u);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(util::utf8_len("\xF0\x9F\x98", 0, &cp), 0u);
}

#undef R

}  // namespace
