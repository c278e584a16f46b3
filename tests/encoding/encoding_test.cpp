// The decoders and the label table against Node's TextDecoder
// (tests/encoding/gen_vectors.js) where it follows the Encoding Standard,
// and against the Standard's own algorithms on malformed input, where
// Node's stock converters do not.
#include "encoding/encoding.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rss/webpage.h"

namespace {

using encoding::Encoding;

// The file is parsed on first use and then shared by the tests. The object is const, so operator[]
// cannot add a missing key and must only be given keys the file has.
const nlohmann::json& vectors() {
    static const nlohmann::json v = [] {
        std::ifstream f(std::string(FARROWLUNE_SOURCE_DIR) + "/tests/encoding/encoding_vectors.json");
        return nlohmann::json::parse(f);
    }();
    return v;
}

// Two digits make one byte, so "93FA" becomes 0x93 0xFA. An odd last digit is ignored, and stoi
// throws on a pair that does not start with a hex digit.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 0x7F may be as plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

TEST(EncodingLabels, TableIsTheStandards) {
    const auto& labels = vectors()["labels"];
    // Stops a shortened vector file from passing after checking only a few labels.
    ASSERT_GT(labels.size(), 200u);
    for (const auto& pair : labels) {
        std::string label = pair[0], name = pair[1];
        auto found = encoding::for_label(label);
        ASSERT_TRUE(found.has_value()) << label;
        // Only the returned name is lowercased, so the names in the vector file have to be lower
        // case already.
        EXPECT_EQ(lower(encoding::name(*found)), name) << label;
    }
    struct Case {
        const char* label;
        std::optional<Encoding> encoding;
    };
    // ASCII white space around a label is trimmed and case is ignored, but quotes, a no-break
    // space (C2 A0) or an inner blank make it unknown. Plain "utf-16" means little-endian, and
    // "LATIN1" means windows-1252.
    for (const auto& [label, enc] : std::vector<Case>{
             {" \tShift_JIS\r\n", Encoding::ShiftJis},
             {"LATIN1", Encoding::Windows1252},
             {"utf-16", Encoding::Utf16Le},
             {"\"utf-8\"", std::nullopt},
             {"utf-8\xC2\xA0", std::nullopt},
             {"utf 8", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(encoding::for_label(label), enc) << label;
    }
}

TEST(EncodingDecode, WellFormedTextMatchesNode) {
    for (const auto& v : vectors()["decode"]) {
        std::string label = v["encoding"];
        auto enc = encoding::for_label(label);
        ASSERT_TRUE(enc) << label;
        auto d = encoding::decode_without_bom(from_hex(v["bytes"]), *enc);
        EXPECT_EQ(d.text, v["text"].get<std::string>()) << label;
        EXPECT_FALSE(d.malformed) << label;
    }
}

// Malformed input as the Standard's decoders read it.
TEST(EncodingDecode, MalformedInputFollowsTheStandard) {
    struct Case {
        Encoding encoding;
        std::string bytes;
        std::string text;
        bool malformed;
    };
    // U+FFFD in UTF-8. The number of R in an expected text is the number of errors the decoder
    // reports, so it also fixes how many bytes each error consumes.
    const std::string R = "\xEF\xBF\xBD";
    // An ASCII byte after a bad lead is read again: Shift_JIS 81 20 gives R and a blank, while 81
    // FD is consumed whole as one R. In UTF-8, E0 80 80 gives three R because 80 cannot follow E0
    // and each byte then fails alone, but the cut-off F0 9F 98 is a valid prefix and gives one. In
    // UTF-16, D800 D800 DC00 gives R for the first unit, and the second still pairs up as U+10000.
    // Replacement yields a single R for "abc" and nothing for empty input.
    for (const auto& c : std::vector<Case>{
             {Encoding::ShiftJis, "\x80\x7F", "\xC2\x80\x7F", false},
             {Encoding::ShiftJis, "\xA0", R, true},
             {Encoding::ShiftJis, "\xFD\xFE\xFF", R + R + R, true},
             {Encoding::ShiftJis, "\x81", R, true},
             {Encoding::ShiftJis, "\x81\x20", R + " ", true},
             {Encoding::ShiftJis, "\x81\xFD", R, true},
             {Encoding::ShiftJis, "\x85\x40", R + "@", true},
             {Encoding::ShiftJis, "\xF0\x40\xF9\xFC", "\xEE\x80\x80\xEE\x9D\x97", false},
             {Encoding::EucJp, "\x80", R, true},
             {Encoding::EucJp, "\xA1", R, true},
             {Encoding::EucJp, "\xA1\xA1", "\xE3\x80\x80", false},
             {Encoding::EucJp, "\x8E\xA1", "\xEF\xBD\xA1", false},
             {Encoding::EucJp, "\x8E\xE0", R, true},
             {Encoding::EucJp, "\x8E\x41", R + "A", true},
             {Encoding::EucJp, "\x8F\xA2\xAF", "\xCB\x98", false},
             {Encoding::EucJp, "\x8F\xA2\x41", R + "A", true},
             {Encoding::EucJp, "\x8F\x41", R + "A", true},
             {Encoding::EucJp, "\x8F\xF3\xF3", R, true},  // past JIS X 0212's last row
             {Encoding::Utf8, "\xC0\x80", R + R, true},
             {Encoding::Utf8, "\xE0\x80\x80", R + R + R, true},
             {Encoding::Utf8, "\xED\xA0\x80", R + R + R, true},
             {Encoding::Utf8, "\xF0\x9F\x98", R, true},
             {Encoding::Utf8, "\xF0\x9F\x98" "A", R + "A", true},
             {Encoding::Utf8, "\xF4\x90\x80\x80", R + R + R + R, true},
             {Encoding::Utf16Le, std::string("\x00\xD8\x41\x00", 4), R + "A", true},
             {Encoding::Utf16Le, std::string("\x00\xDC", 2), R, true},
             {Encoding::Utf16Le, std::string("\x41\x00\x42", 3), "A" + R, true},
             {Encoding::Utf16Le, std::string("\x00\xD8\x00\xD8\x00\xDC", 6), R + "\xF0\x90\x80\x80", true},
             {Encoding::Utf16Be, std::string("\xD8\x00", 2), R, true},
             {Encoding::XUserDefined, "\x41\x80\xFF", "A\xEF\x9E\x80\xEF\x9F\xBF", false},
             {Encoding::Replacement, "abc", R, true},
             {Encoding::Replacement, "", "", false},
             {Encoding::Windows1252, "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", false},
         }) {
        auto d = encoding::decode_without_bom(c.bytes, c.encoding);
        EXPECT_EQ(d.text, c.text) << encoding::name(c.encoding) << " " << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.malformed, c.malformed) << encoding::name(c.encoding) << " " << testing::PrintToString(c.bytes);
    }
}

// The mark wins over the encoding passed in: FE FF selects UTF-16BE even when EUC-JP is given.
// Inputs with zero bytes need the explicit length, or the string would end at the first one.
TEST(EncodingDecode, ByteOrderMarkOverridesAndIsDropped) {
    EXPECT_EQ(encoding::decode("\xEF\xBB\xBFx", Encoding::ShiftJis).text, "x");
    EXPECT_EQ(encoding::decode(std::string("\xFE\xFF\x00\x41", 4), Encoding::EucJp).text, "A");
    EXPECT_EQ(encoding::decode(std::string("\xFF\xFE\x41\x00", 4), Encoding::Utf8).text, "A");
    // Here the mark stays in the text as U+FEFF: this call does no mark handling, rather than
    // removing one.
    EXPECT_EQ(encoding::decode_without_bom("\xEF\xBB\xBFx", Encoding::Utf8).text, "\xEF\xBB\xBFx");
}

TEST(EncodingDecode, BodyTextByContentTypeCharset) {
    // The parameter name matches in any case and the quotes are removed first; for_label itself
    // refuses a quoted label.
    EXPECT_EQ(encoding::decode_body_text("application/json; Charset=\"Shift_JIS\"", "\x93\xFA"), "\xE6\x97\xA5");
    // With no charset the bytes are read as UTF-8, where 93 and FA are each invalid, hence two
    // replacements.
    EXPECT_EQ(encoding::decode_body_text("application/json", "\x93\xFA"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(encoding::decode_body_text("text/plain; charset=nonsense", "ok"), "ok");
    EXPECT_EQ(encoding::decode_body_text("", "\xEF\xBB\xBFok"), "ok");
}

TEST(PageCharset, MatrixMatchesNode) {
    for (const auto& v : vectors()["page"]) {
        std::string ct = v["content_type"];
        std::optional<std::string_view> header;
        // An empty string in the vectors stands for a missing header. The view points into ct,
        // which has to stay alive through the call below.
        if (!ct.empty()) header = ct;
        EXPECT_EQ(rss::decode_page_body(header, from_hex(v["bytes"])), v["html"].get<std::string>())
            << v["name"].get<std::string>();
    }
}

TEST(PageCharset, HeaderWithByteAboveAsciiCountsAsAbsent) {
    std::string sjis = "\x93\xFA\x96\x7B";  // 日本
    // The trailing E9 voids the whole header, including its readable utf-8 charset, so the
    // encoding is found from the bytes. With the clean header below, UTF-8 is obeyed: 93, FA and
    // 96 each become U+FFFD, and 7B is "{".
    EXPECT_EQ(rss::decode_page_body("text/html; charset=utf-8 \xE9", sjis), "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(rss::decode_page_body("text/html; charset=utf-8", sjis), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD{");
}

TEST(PageCharset, RandomBytesComeBackAsShiftJisWithReplacements) {
    // The output of mt19937 for a given seed is fixed by the C++ standard, so the body is the same
    // on every platform.
    std::mt19937 rng(7);
    std::string body;
    for (int i = 0; i < 512; ++i) body += static_cast<char>(rng() & 0xFF);
    auto sjis = encoding::decode(body, Encoding::ShiftJis);
    // Both Japanese decoders must fail on this body, or the test would not reach the case where no
    // candidate fits and Shift_JIS is used despite its errors.
    ASSERT_TRUE(sjis.malformed);
    ASSERT_TRUE(encoding::decode(body, Encoding::EucJp).malformed);
    EXPECT_EQ(rss::decode_page_body(std::nullopt, body), sjis.text);
    EXPECT_NE(sjis.text.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(EncodingUtf8, Validity) {
    // Boundary values: C2 80 is U+0080, the lowest two-byte character, E0 A0 80 is U+0800, the
    // lowest three-byte one, and F4 8F BF BF is U+10FFFF, the highest of all.
    for (const char* ok : {"", "abc", "\xC2\x80", "\xEF\xBB\xBF", "\xF4\x8F\xBF\xBF", "\xE0\xA0\x80"})
        EXPECT_TRUE(encoding::is_valid_utf8(ok)) << testing::PrintToString(std::string(ok));
    // One step past those limits: C1 BF and E0 9F BF are overlong, ED A0 80 is the surrogate
    // U+D800, and F4 90 80 80 is U+110000. The last two end in the middle of a character.
    for (const char* bad : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
                            "\xE3\x81", "a\xC2"})
        EXPECT_FALSE(encoding::is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
}

}  // namespace
