#include "sanitizer/sanitizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>

#include <clocale>
#include <fstream>

#include "support/test_env.h"

namespace {

struct Case {
    const char* in;
    const char* out;
};

TEST(SanitizeUrl, DropsTrackingParametersOnly) {
    for (auto [in, out] : std::vector<Case>{
             {"", ""},
             {"/path?utm_source=x", "/path?utm_source=x"},
             {"http://EXAMPLE.com/a?utm_source=x&id=5#top", "http://example.com/a?id=5#top"},
             {"http://EXAMPLE.com/a?id=5#top", "http://EXAMPLE.com/a?id=5#top"},
             {"https://h/a?UTM_Source=1&FBCLID=2&Mc_Cid=3&utm=4&xutm_source=5", "https://h/a?utm=4&xutm_source=5"},
             {"https://h/a?fbclid=1", "https://h/a"},
             {"https://h/a?q=a%20b&utm_medium=x", "https://h/a?q=a+b"},
             {"https://h/a?flag&gclid=1", "https://h/a?flag="},
             {"https://h/a?a=1&&b=2&utm_id=3", "https://h/a?a=1&b=2"},
             {"https://h:443/p%7e?mtm_campaign=z", "https://h/p%7e"},
             {"not a url ?utm_source=1", "not a url ?utm_source=1"},
         }) {
        EXPECT_EQ(sanitizer::sanitize_url(in), out) << in;
    }
}

// Under a Turkish locale "I" lowers to a dotless i; the keys must still
// match, through both the ASCII path and ICU's full case mapping.
TEST(SanitizeUrl, KeysLowerTheSameUnderATurkishLocale) {
    testing_support::TempDir dir;
    auto made = testing_support::run_process(
        {"/usr/bin/localedef", "-i", "tr_TR", "-f", "UTF-8", (dir.path() / "tr_TR.UTF-8").string()}, {}, "", 60);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    setenv("LOCPATH", dir.path().c_str(), 1);
    locale_t turkish = newlocale(LC_ALL_MASK, "tr_TR.UTF-8", nullptr);
    unsetenv("LOCPATH");
    ASSERT_NE(turkish, nullptr);
    locale_t before = uselocale(turkish);
    volatile int capital_i = 'I';
    const int lowered = std::tolower(capital_i);
    ASSERT_EQ(lowered, int('I'));  // the locale is in force on this thread
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);

    std::vector<std::string> out;
    for (const char* in : {"https://h/a?FBCLID=1&id=2", "https://h/a?WICKEDID=1&id=2", "https://h/a?UTM_ID=1&id=2",
                           "https://h/a?RB_CLIC\u212AID=1&id=2", "https://h/a?IDX=1&id=2"})
        out.push_back(sanitizer::sanitize_url(in));

    icu::Locale::setDefault(previous, status);
    uselocale(before);
    freelocale(turkish);
    EXPECT_EQ(out, (std::vector<std::string>{"https://h/a?id=2", "https://h/a?id=2", "https://h/a?id=2",
                                             "https://h/a?id=2", "https://h/a?IDX=1&id=2"}));
}

// Against Node's URL and URLSearchParams over a generated corpus
// (tests/sanitizer/gen_sanitize_vectors.js): IDN and IPv6 hosts, ports,
// percent escapes, fragments, "+", empty pairs and pairs without "=".
TEST(SanitizeUrl, MatchesNodeOverCorpus) {
    std::ifstream f(std::string(FARROWLUNE_SOURCE_DIR) + "/tests/sanitizer/sanitize_vectors.json");
    auto vectors = nlohmann::json::parse(f)["vectors"];
    ASSERT_GT(vectors.size(), 500u);
    for (const auto& v : vectors) {
        std::string in = v["input"];
        EXPECT_EQ(sanitizer::sanitize_url(in), v["output"].get<std::string>()) << in;
    }
}

TEST(SanitizeUrl, KeepsBytesOfEscapesThatAreNotUtf8) {
    // Node reads %FF as U+FFFD and writes %EF%BF%BD back; the kept pair
    // keeps its own byte instead.
    EXPECT_EQ(sanitizer::sanitize_url("https://h/a?n=%FF&utm_source=1"), "https://h/a?n=%FF");
}

TEST(RepairMarkdownLinks, RejoinsSplitLinks) {
    for (auto [in, out] : std::vector<Case>{
             {"[Read\n  more]\n(page.html)", "[Read more](page.html)"},
             {"[ a  b ]( u )", "[a  b](u)"},
             {"see [1]\n\n(later)", "see [1](later)"},
             {"[a](b c)", "[a](b c)"},
             {"![x](y)", "![x](y)"},
             {"[x [y]\r\n(z) tail", "[x [y](z) tail"},
             {"no links here", "no links here"},
             {"[\u3000wide\u3000](\u00a0u\u00a0)", "[wide](u)"},
         }) {
        EXPECT_EQ(sanitizer::repair_markdown_links(in), out) << in;
    }
}

TEST(RepairEscapedImages, RestoresImages) {
    for (auto [in, out] : std::vector<Case>{
             {"!\\[logo\\](img.png)", "![logo](img.png)"},
             {"!\\[\\](img.png)", "![](img.png)"},
             {"a !\\[x\\](1) b !\\[y\\](2)", "a ![x](1) b ![y](2)"},
             {"!\\[x](img.png)", "!\\[x](img.png)"},
             {"!\\[x\\]()", "!\\[x\\]()"},
         }) {
        EXPECT_EQ(sanitizer::repair_escaped_images(in), out) << in;
    }
}

// Inputs on which a scan that starts over at every candidate takes
// quadratic time; each pass must stay linear and change nothing.
TEST(Repairs, FinishOnAdversarialInput) {
    auto repeat = [](std::string_view piece, size_t n) {
        std::string s;
        s.reserve(piece.size() * n);
        for (size_t i = 0; i < n; ++i) s += piece;
        return s;
    };
    std::string brackets(1'000'000, '[');
    EXPECT_EQ(sanitizer::repair_markdown_links(brackets), brackets);
    std::string open_links = repeat("[a](b", 200'000);
    EXPECT_EQ(sanitizer::repair_markdown_links(open_links), open_links);
    std::string spaced = repeat("[a]( b", 200'000);
    EXPECT_EQ(sanitizer::repair_markdown_links(spaced), spaced);
    std::string images = repeat("!\\[x\\](", 200'000);
    EXPECT_EQ(sanitizer::repair_escaped_images(images), images);
    std::string far_close = repeat("!\\[", 300'000) + "\\]";
    EXPECT_EQ(sanitizer::repair_escaped_images(far_close), far_close);
    // A link after the run that failed is still repaired.
    EXPECT_EQ(sanitizer::repair_markdown_links(open_links + " [c](\n d )"), open_links + " [c](d)");
}

}  // namespace
