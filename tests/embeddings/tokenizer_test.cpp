#include "embeddings/tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace fs = std::filesystem;
using embeddings::Tokenizer;
namespace fx = embeddings_fixture;

namespace {

const Tokenizer& fixture_tokenizer() {
    static Tokenizer* t = new Tokenizer(Tokenizer::from_file(fx::dir() / "tokenizer.json").value());
    return *t;
}

// The ids sentencepiece gives for each text with the same model, mapped to
// the tokenizer.json vocabulary by make_fixture.py.
std::vector<std::vector<int64_t>> oracle_ids(const std::vector<std::string>& texts) {
    testing_support::TempDir tmp;
    fx::write_file(tmp.path() / "texts.json", nlohmann::json(texts).dump());
    auto r = testing_support::run_process({"/usr/bin/python3", fx::script().string(), "encode", fx::dir().string(),
                                           (tmp.path() / "texts.json").string()},
                                          {}, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::vector<int64_t>> out;
    for (const auto& line : r.lines()) out.push_back(line.at("ids").get<std::vector<int64_t>>());
    return out;
}

TEST(Tokenizer, IdsMatchSentencepieceOracle) {
    std::string long_text;
    for (int i = 0; i < 700; ++i) long_text += (i % 3 ? "kari " : "Tomuna ");
    const std::vector<std::string> texts = {
        "a",
        "the news reader saves articles",
        "café naïve résumé",
        "cafe\xCC\x81 and re\xCC\x81sume\xCC\x81",  // combining acute accents compose
        "many     spaces   between",
        "tabs\tand\nnewlines\r\nhere",
        "\xEF\xBC\xA6\xEF\xBD\x81\xEF\xBD\x92\xEF\xBD\x92\xEF\xBD\x8F\xEF\xBD\x97 \xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93",  // Ｆａｒｒｏｗ １２３
        "emoji \xF0\x9F\x98\x80\xF0\x9F\x98\x80 unknown",
        "日本語のニュース記事を検索",
        "привет мир",
        "Straße über ångström",
        "  leading spaces",
        "trailing space ",
        long_text,
    };
    auto expected = oracle_ids(texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        auto got = fixture_tokenizer().encode(texts[i], 512);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->ids, expected[i]) << "text #" << i << ": " << texts[i].substr(0, 60);
        EXPECT_EQ(got->type_ids, std::vector<int64_t>(got->ids.size(), 0));
    }
    auto truncated = fixture_tokenizer().encode(long_text, 512).value();
    EXPECT_EQ(truncated.ids.size(), 512u);
    EXPECT_EQ(truncated.ids.front(), 0);
    EXPECT_EQ(truncated.ids.back(), 2);  // the closing token survives truncation
}

TEST(Tokenizer, NormalizerOutput) {
    const auto& t = fixture_tokenizer();
    EXPECT_EQ(t.normalize("a   b\t\tc"), "a b c");
    EXPECT_EQ(t.normalize("\xEF\xBC\xA6\xEF\xBC\x91"), "F1");                  // full width → ASCII
    EXPECT_EQ(t.normalize("e\xCC\x81"), "\xC3\xA9");                             // e + U+0301 → é
    // A cluster of six bytes or more is mapped character by character, so the
    // half-width ﾊﾟ becomes ハ and a combining mark, not the composed パ.
    EXPECT_EQ(t.normalize("\xEF\xBE\x8A\xEF\xBE\x9F"), "\xE3\x83\x8F\xE3\x82\x9A");
    EXPECT_EQ(t.normalize("\xEF\xBE\x8A"), "\xE3\x83\x8F");
    // An invalid byte becomes U+FFFD, which the map removes.
    EXPECT_EQ(t.normalize("bad \xFF byte"), "bad byte");
}

TEST(Tokenizer, SpecialTokensAndEdges) {
    const auto& t = fixture_tokenizer();
    auto vocab = nlohmann::json::parse(fx::read_file(fx::dir() / "tokenizer.json"))["model"]["vocab"];
    const int64_t mask = static_cast<int64_t>(vocab.size()) - 1;
    EXPECT_EQ(t.pad_id(), 1);
    EXPECT_EQ(t.encode("", 512).value().ids, (std::vector<int64_t>{0, 2}));
    // A special token in the text is one id; <mask> swallows the blanks before it.
    auto a = t.encode("a", 512).value().ids;
    auto with_mask = t.encode("a   <mask>", 512).value().ids;
    std::vector<int64_t> expect(a.begin(), a.end() - 1);
    expect.push_back(mask);
    expect.push_back(2);
    EXPECT_EQ(with_mask, expect);
    // A tiny limit keeps only the template's own tokens.
    EXPECT_EQ(t.encode("the news", 2).value().ids, (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(t.encode("the news", 3).value().ids.size(), 3u);
}

TEST(Tokenizer, RejectsWhatItDoesNotImplement) {
    auto base = nlohmann::json::parse(fx::read_file(fx::dir() / "tokenizer.json"));
    struct Case {
        const char* pointer;
        nlohmann::json value;
        const char* expected;
    };
    const Case cases[] = {
        {"/normalizer", {{"type", "NFKC"}}, "unsupported normalizer type 'NFKC'"},
        {"/pre_tokenizer", {{"type", "ByteLevel"}}, "unsupported pre-tokenizer type 'ByteLevel'"},
        {"/model/type", "BPE", "unsupported model type 'BPE'"},
        {"/post_processor", {{"type", "ByteLevel"}}, "unsupported post-processor type 'ByteLevel'"},
        {"/normalizer/normalizers/0/precompiled_charsmap", "!!!", "precompiled_charsmap is not valid base64"},
        {"/normalizer/normalizers/1/pattern", {{"Regex", "(unclosed"}}, "invalid pattern '(unclosed'"},
        {"/model/vocab", nlohmann::json::array(), "the Unigram vocabulary is empty"},
        // Ids that are not integers in range (found by the fuzzer as an
        // unchecked conversion).
        {"/model/unk_id", 5.5e60, "malformed tokenizer.json: unk_id is not an integer id: 5.5e+60"},
        {"/added_tokens/0/id", 1.5, "malformed tokenizer.json: added token id is not an integer id: 1.5"},
        {"/post_processor/special_tokens/<s>/ids/0", -1e300, "special token id is not an integer id: -1e+300"},
        {"/post_processor/single/1/Sequence/type_id", 18446744073709551615u,
         "type_id is not an integer id: 18446744073709551615"},
        {"/padding", {{"pad_id", "0"}}, "pad_id is not an integer id: \"0\""},
    };
    for (const auto& c : cases) {
        auto j = base;
        j[nlohmann::json::json_pointer(c.pointer)] = c.value;
        auto r = Tokenizer::from_json_text(j.dump());
        ASSERT_FALSE(r.ok()) << c.pointer;
        EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    }
    EXPECT_FALSE(Tokenizer::from_json_text("{not json").ok());
    auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("/nonexistent/tokenizer.json"), std::string::npos);
}

}  // namespace

namespace {

// A hand-made tokenizer whose best segmentation is known.
nlohmann::json tiny_tokenizer() {
    const std::vector<std::pair<std::string, double>> pieces = {
        {"<s>", 0.0}, {"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0},
        {"\xE2\x96\x81", -2.0},       // 4 ▁
        {"\xE2\x96\x81" "ab", -3.0},  // 5 ▁ab
        {"\xE2\x96\x81" "a", -1.0},   // 6 ▁a
        {"b", -1.5},                    // 7
        {"c", -1.0},                    // 8
        {"abc", -1.0},                  // 9
        {"a", -4.0},                    // 10
    };
    nlohmann::json vocab = nlohmann::json::array();
    for (const auto& [piece, score] : pieces) vocab.push_back(nlohmann::json::array({piece, score}));
    nlohmann::json j;
    j["normalizer"] = nullptr;
    j["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}};
    j["post_processor"] = {{"type", "RobertaProcessing"},
                           {"sep", nlohmann::json::array({"</s>", 2})},
                           {"cls", nlohmann::json::array({"<s>", 0})}};
    j["added_tokens"] = nlohmann::json::array();
    j["model"] = {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", vocab}};
    return j;
}

TEST(Tokenizer, ViterbiPrependAndUnknownCases) {
    struct Case {
        const char* scheme;
        const char* text;
        std::vector<int64_t> ids;
    };
    const Case cases[] = {
        // ▁a + b (-2.5) beats ▁ab (-3).
        {"always", "ab", {0, 6, 7, 2}},
        // ▁ + abc (-3) beats ▁a + b + c (-3.5).
        {"always", "abc", {0, 4, 9, 2}},
        // Unknown characters in a row become one <unk>.
        {"always", "axyz", {0, 6, 3, 2}},
        {"always", "a xz b", {0, 6, 4, 3, 4, 7, 2}},
        // Without the prefix the word starts bare.
        {"never", "ab", {0, 10, 7, 2}},
        {"never", " ab", {0, 6, 7, 2}},
    };
    for (const auto& c : cases) {
        auto j = tiny_tokenizer();
        j["pre_tokenizer"]["prepend_scheme"] = c.scheme;
        auto t = Tokenizer::from_json_text(j.dump());
        ASSERT_TRUE(t.ok()) << t.error();
        auto e = t->encode(c.text, 512);
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_EQ(e->ids, c.ids) << c.scheme << " '" << c.text << "'";
    }
    // Without unk_id an uncovered character is an error, not a silent drop.
    auto j = tiny_tokenizer();
    j["model"].erase("unk_id");
    auto t = Tokenizer::from_json_text(j.dump()).value();
    EXPECT_FALSE(t.encode("xyz", 512).ok());
    EXPECT_TRUE(t.encode("ab", 512).ok());
    // A white-space split before Metaspace gives each word its own prefix.
    j = tiny_tokenizer();
    j["pre_tokenizer"] = {{"type", "Sequence"},
                          {"pretokenizers", {{{"type", "WhitespaceSplit"}}, j["pre_tokenizer"]}}};
    EXPECT_EQ(Tokenizer::from_json_text(j.dump()).value().encode("ab\t c", 512).value().ids,
              (std::vector<int64_t>{0, 6, 7, 4, 8, 2}));
}

}  // namespace
