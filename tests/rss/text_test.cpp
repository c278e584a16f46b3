/*
 * Checks four text functions against tables of input and expected output: strict entity decoding,
 * title cleaning, tag stripping and the preview text of summaries. The strict decoder can refuse
 * its input and so returns a result that may be empty. The other three always return text and keep
 * what they do not take for markup, such as "1 < 2".
 */
#include "rss/text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* in;
    const char* out;
};

TEST(StrictEntityDecoder, DecodesWellFormedReferencesAndRefusesTheRest) {
    for (auto [in, out] : std::vector<Case>{{"a &amp; b", "a & b"},
                                            {"&lt;p&gt;", "<p>"},
                                            {"&#39;&#x27;&#X41;", "''A"},
                                            {"&hellip;&NotNestedGreaterGreater;", "\u2026\u2aa2\u0338"},
                                            // C1 code points as HTML reads them: Windows-1252.
                                            {"don&#146;t &#x93;q&#148; &#128;&#159; &#129;&#x9D;", "don\u2019t \u201cq\u201d \u20ac\u0178 \u0081\u009d"},
                                            {"plain", "plain"}}) {
        auto r = rss::decode_html_entities_strict(in);
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, out);
    }
    // One bad reference refuses the whole text. Among them are a missing semicolon, the code point
    // 0, a surrogate and a value just past 10FFFF.
    for (const char* bad : {"AT&T", "&nosuch;", "&amp", "&;", "&#;", "&#xZZ;", "&#0;", "&#xD800;", "&#x110000;"})
        EXPECT_FALSE(rss::decode_html_entities_strict(bad)) << bad;
}

// Entities are decoded twice before tags are dropped: "&amp;lt;b&amp;gt;" becomes "&lt;b&gt;",
// then "<b>", and then goes. A bare "&" as in "AT&T" does not stop this, and tags such as "<h1>"
// stay.
TEST(CleanFeedTitle, DecodesAndDropsInlineTags) {
    for (auto [in, out] : std::vector<Case>{
             {"Tom &amp;amp; Jerry", "Tom & Jerry"},
             {"AT&T <b>News</b>", "AT&T News"},
             {"1 < 2", "1 < 2"},
             {"<3 cats", "<3 cats"},
             {"<p>Hi", "Hi"},
             {"<p Hi", "<p Hi"},
             {"", ""},
             {"&amp;lt;b&amp;gt;x&amp;lt;/b&amp;gt;", "x"},
             {"AT&T &amp;lt; x", "AT&T < x"},
             {"<B class=x>Bold</B><br/>", "Bold"},
             {"<bold>x</bold> <h1>y</h1> <b1>z", "<bold>x</bold> <h1>y</h1> z"},
             {"<script>alert(1)</script>", "alert(1)"},
             {"a </", "a </"},
             {"  spaced  ", "  spaced  "},
             {"<!-- c -->t<?pi?>", "t"},
         }) {
        EXPECT_EQ(rss::clean_feed_title(in), out) << in;
    }
}

// Unlike titles, summaries lose "<h1>" too. In "1 < 2 > 0" the space after "<" keeps it from being
// read as a tag.
TEST(SummaryTagRule, DropsTagsKeepsUnclosedText) {
    for (auto [in, out] : std::vector<Case>{{"<p>Hi <a href='x'>there</a></p>", "Hi there"},
                                            {"x <unclosed", "x <unclosed"},
                                            {"1 < 2 > 0", "1 < 2 > 0"},
                                            {"<div><h1>T</h1></div>", "T"},
                                            {"a<", "a<"}}) {
        EXPECT_EQ(rss::strip_summary_tags(in), out) << in;
    }
}

// The preview shows the stored text with its line breaks: paragraphs stay
// apart instead of running into each other ("...quarter.Full story by...").
TEST(SummaryText, KeepsBlockBreaksAndFoldsOtherSpace) {
    for (auto [in, out] : std::vector<Case>{
             {"<p>Rain in the northern quarter.</p><p>Full story by <a href='x'>Ann</a></p>",
              "Rain in the northern quarter.\n\nFull story by Ann"},
             {"line one<br>line two<BR/>three", "line one\nline two\nthree"},
             {"<ul>\n  <li>a</li>\n  <li>b</li>\n</ul>after", "a\nb\n\nafter"},
             {"  plain\n  text   with\tspace  ", "plain text with space"},
             {"<div><p></p><p></p><h2>T</h2></div>", "T"},
             {"1 < 2 > 0 <unclosed", "1 < 2 > 0 <unclosed"},
             {"<b>bold</b> <i>it</i>", "bold it"},
         }) {
        // Paragraphs end in a blank line, "<br>" and list items in one break. Line breaks in the
        // source count as spaces, and empty blocks at the start add nothing.
        EXPECT_EQ(rss::summary_text(in), out) << in;
    }
}

}  // namespace
