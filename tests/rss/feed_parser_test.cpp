// The feed parser over a table of small documents in every format, several
// encodings, date forms and link orders, plus hostile documents.
#include "rss/feed_parser.h"

#include <iconv.h>

#include <chrono>

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using rss::FeedFormat;

// Re-encodes UTF-8 text (fixtures are written in UTF-8 and converted here).
std::string encode(const std::string& utf8, const char* charset) {
    // iconv_open takes the target charset first and the source second. A name with an explicit
    // byte order, such as UTF-16LE, writes no byte-order mark, so fixtures that want one put
    // U+FEFF in the text themselves.
    iconv_t cd = iconv_open(charset, "UTF-8");
    // Failure is reported as the value -1 cast to the handle type, not as a null pointer.
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
    // Sized so that one iconv call is enough: UTF-16 needs at most two bytes for each UTF-8 byte,
    // and the Japanese charsets turn three bytes into two. The extra 16 bytes keep the buffer
    // non-empty for empty input.
    std::string out(utf8.size() * 4 + 16, '\0');
    // The iconv interface wants a non-const pointer to the input, although it only reads the text
    // and advances the pointer.
    char* in = const_cast<char*>(utf8.data());
    size_t inleft = utf8.size();
    char* o = out.data();
    size_t oleft = out.size();
    // Only -1 is an error, for instance a character the charset lacks. Other results count
    // characters converted irreversibly, so the test is for that one value.
    if (iconv(cd, &in, &inleft, &o, &oleft) == static_cast<size_t>(-1)) throw std::runtime_error("iconv");
    iconv_close(cd);
    // oleft is now the unused room. For the Japanese sample, 24 UTF-8 bytes give a buffer of 112;
    // Shift_JIS fills 16 and leaves 96, so the string shrinks to 16 bytes.
    out.resize(out.size() - oleft);
    return out;
}

// Wraps the pieces in an RSS 2.0 channel that is titled "Chan", which is why most RSS rows expect
// that title. The root binds the atom, content, dc, media and itunes prefixes, so items may use
// them freely. `decl` goes in front of the root element and is empty by default, which leaves the
// document without an XML declaration.
std::string rss2(const std::string& channel_extra, const std::string& items, const std::string& decl = "") {
    return decl + "<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\" "
                  "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
                  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:media=\"http://search.yahoo.com/mrss/\" "
                  "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\">"
                  "<channel><title>Chan</title>" +
           channel_extra + items + "</channel></rss>";
}

// The Atom counterpart, with the fixed title "Atom Feed". `attrs` is appended directly after a
// closing quote, so it has to begin with a space. The declaration here says utf-8, so a document
// in another encoding can't be built with this helper and is spelled out in full.
std::string atom(const std::string& feed_extra, const std::string& entries, const std::string& attrs = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><feed xmlns=\"http://www.w3.org/2005/Atom\" "
           "xmlns:media=\"http://search.yahoo.com/mrss/\"" +
           attrs + "><title>Atom Feed</title>" + feed_extra + entries + "</feed>";
}

// Eight characters, each three bytes in UTF-8 and two in Shift_JIS or EUC-JP. In Shift_JIS some of
// the second bytes fall in the ASCII range, so a decoder that looked at single bytes would see
// punctuation inside the text.
const std::string kJp = "日本語のニュース";

// What a document should parse to. An empty optional mostly means "not checked", but format,
// title, entries and published0 are compared in every row that reaches them, so an empty
// published0 asserts that the entry has no date. Many rows fill this struct by position: add new
// fields at the end, or those values shift to the wrong member.
struct Expect {
    FeedFormat format;
    std::optional<std::string> title;
    // With 0 the checks on the first entry are skipped, since there is none to look at.
    size_t entries = 1;
    std::optional<std::string> feed_link;
    std::optional<std::string> icon;
    std::optional<std::string> id0;
    std::optional<std::string> title0;
    std::optional<std::string> link0;
    std::optional<std::string> summary0;
    std::optional<int64_t> published0;
    std::optional<int64_t> updated0;
    std::optional<std::string> media_url0;
    std::optional<std::string> media_type0;
    std::optional<std::string> description;
    // Needed because an empty summary0 leaves the summary unchecked; this flag asserts that there
    // is none.
    bool summary0_absent = false;
    // The counts are optional too, so that 0 can be demanded and told apart from "not checked".
    std::optional<size_t> links0;  // how many links the first entry has
    std::optional<size_t> media0;  // how many media objects it has
    std::optional<size_t> feed_links;
};

// One row of the table. `source` is the address the feed came from, which relative links are
// resolved against; `name` is printed with a failure.
struct Fixture {
    const char* name;
    std::string doc;
    std::optional<std::string> source;
    Expect expect;
};

constexpr int64_t kJan2 = 1136214245;  // 2006-01-02T15:04:05Z

// Builds the rows in groups: RSS, Atom and JSON Feed basics, then character references, encodings,
// fallback texts, Atom text types, missing addresses and the older namespaces. Each row is
// independent, so the order matters only for reading the table.
std::vector<Fixture> fixtures() {
    std::vector<Fixture> f;
    f.push_back({"rss2 basic", rss2("<link>https://site.example/</link>",
                                    "<item><title>One</title><link>https://site.example/1</link><guid>g1</guid>"
                                    "<description>Sum</description><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item>"),
                 std::nullopt,
                 {FeedFormat::Rss2, "Chan", 1, "https://site.example/", std::nullopt, "g1", "One",
                  "https://site.example/1", "Sum", kJan2}});
    // 08:04:05 at seven hours behind UTC is 15:04:05 UTC, the same instant as the basic row.
    f.push_back({"rss2 numeric zone", rss2("", "<item><guid>g</guid><pubDate>Mon, 02 Jan 2006 08:04:05 -0700</pubDate></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, kJan2}});
    // EST is five hours behind UTC, so 10:04:05 becomes 15:04:05. The weekday is optional.
    f.push_back({"rss2 named zone and no weekday", rss2("", "<item><guid>g</guid><pubDate>02 Jan 2006 10:04:05 EST</pubDate></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, kJan2}});
    // The year 06 is read as 2006 and the missing seconds as zero, so the result is 15:04:00, five
    // seconds before kJan2.
    f.push_back({"rss2 two-digit year, no seconds", rss2("", "<item><guid>g</guid><pubDate>Mon, 2 Jan 06 15:04 +0000</pubDate></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, kJan2 - 5}});
    f.push_back({"rss2 full month name", rss2("", "<item><guid>g</guid><pubDate>Monday, 02 January 2006 15:04:05 UT</pubDate></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, kJan2}});
    // The offset is subtracted: 17:04:05 at +02:00 is 15:04:05 UTC.
    f.push_back({"rss2 RFC 3339 in pubDate", rss2("", "<item><guid>g</guid><pubDate>2006-01-02T17:04:05+02:00</pubDate></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, kJan2}});
    // A date that can't be read costs only the date. The entry is still there, and its publication
    // time is empty rather than zero.
    f.push_back({"rss2 unparsable date is absent", rss2("", "<item><guid>g</guid><pubDate>yesterday-ish</pubDate></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, std::nullopt}});
    // dc:date supplies the publication time and atom:updated the update time. The one-second
    // difference shows that the two are not swapped.
    f.push_back({"rss2 dc:date and atom:updated", rss2("", "<item><guid>g</guid><dc:date>2006-01-02T15:04:05Z</dc:date>"
                                                           "<atom:updated>2006-01-02T15:04:06Z</atom:updated></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, kJan2, kJan2 + 1}});
    // With no guid the entry's id is its link, and the spaces around the address are trimmed from
    // both.
    f.push_back({"rss2 no guid takes the link", rss2("", "<item><title>T</title><link> https://s.example/x </link></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "https://s.example/x", "T", "https://s.example/x"}});
    // The enclosure appears as the first content of the first media object, with its type kept
    // beside the address.
    f.push_back({"rss2 enclosure", rss2("", "<item><guid>g</guid><enclosure url=\"https://cdn.example/a.mp3\" "
                                            "type=\"audio/mpeg\" length=\"1\"/></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, {}, {}, "https://cdn.example/a.mp3", "audio/mpeg"}});
    // A media:content inside a group is found just as an enclosure on the item is.
    f.push_back({"rss2 media:group", rss2("", "<item><guid>g</guid><media:group><media:content url=\"https://v.example/v.mp4\" "
                                              "type=\"video/mp4\"/></media:group></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", {}, {}, {}, {}, {}, "https://v.example/v.mp4", "video/mp4"}});
    // The image has a title of its own, "x", which must not replace the channel's "Chan". The
    // channel has no items, so zero entries is a valid result.
    f.push_back({"rss2 image is the icon", rss2("<image><url>https://site.example/logo.png</url><title>x</title></image>", ""),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 0, {}, "https://site.example/logo.png"}});
    // The self link comes first in the document, yet links[0] must be the site's page: the checks
    // below read the first link only, so the parser's ordering is what is tested.
    f.push_back({"rss2 atom self link listed after the site link",
                 rss2("<atom:link href=\"https://site.example/feed\" rel=\"self\"/><link>https://site.example/home</link>", ""),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 0, "https://site.example/home"}});
    f.push_back({"rss2 relative links against the feed address",
                 rss2("<link>/home</link>", "<item><guid>g</guid><link>posts/1</link></item>"), "https://site.example/blog/feed.xml",
                 {FeedFormat::Rss2, "Chan", 1, "https://site.example/home", {}, "g", {}, "https://site.example/blog/posts/1"}});
    // The ampersand and the tags inside CDATA come through literally. The summary is the
    // description, although a content:encoded element is present too.
    f.push_back({"rss2 CDATA and content:encoded", rss2("", "<item><guid>g</guid><title><![CDATA[A & B]]></title>"
                                                            "<description><![CDATA[<p>Hi</p>]]></description>"
                                                            "<content:encoded>full</content:encoded></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", "A & B", {}, "<p>Hi</p>"}});
    // The mark precedes the XML declaration, which must otherwise be the very first thing in a
    // document.
    f.push_back({"rss2 BOM", "\xEF\xBB\xBF" + rss2("", "<item><guid>g</guid><title>B</title></item>",
                                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", "B"}});
    // The whole document is converted, its declaration included. The declaration is ASCII and
    // reads the same in Shift_JIS, so the parser can find the charset name before decoding the
    // rest.
    f.push_back({"rss2 Shift_JIS", encode(rss2("", "<item><guid>g</guid><title>" + kJp + "</title></item>",
                                               "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>"), "SHIFT_JIS"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", kJp}});
    f.push_back({"rss2 EUC-JP", encode(rss2("", "<item><guid>g</guid><title>" + kJp + "</title></item>",
                                            "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>"), "EUC-JP"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", kJp}});
    // The curly quotes and the euro sign occupy bytes in the 0x80 to 0x9F range, which ISO-8859-1
    // assigns to control characters, so these would come out wrong if the two charsets were
    // confused.
    f.push_back({"rss2 windows-1252", encode(rss2("", "<item><guid>g</guid><title>Caf\u00e9 \u201cq\u201d \u20ac</title></item>",
                                                  "<?xml version=\"1.0\" encoding=\"windows-1252\"?>"), "WINDOWS-1252"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", "Caf\u00e9 \u201cq\u201d \u20ac"}});
    // XML itself defines only five named entities and nbsp is not among them. The result is the
    // no-break space U+00A0, not an ordinary one.
    f.push_back({"rss2 undefined HTML entity is tolerated", rss2("", "<item><guid>g</guid><title>a&nbsp;b</title></item>"),
                 std::nullopt, {FeedFormat::Rss2, "Chan", 1, {}, {}, "g", "a\u00a0b"}});
    // The version attribute separates this format from RSS 2.0, whose root element has the same
    // name. The id is again taken from the link.
    f.push_back({"rss 0.91", "<rss version=\"0.91\"><channel><title>Old</title><link>http://old.example/</link>"
                             "<item><title>I</title><link>http://old.example/i</link></item></channel></rss>",
                 std::nullopt, {FeedFormat::Rss0, "Old", 1, "http://old.example/", {}, "http://old.example/i", "I"}});
    // In RDF the items stand beside the channel instead of inside it. The second item has neither
    // a link nor a date and only has to be counted.
    f.push_back({"rss 1.0 rdf", "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                                "xmlns=\"http://purl.org/rss/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                                "<channel rdf:about=\"http://r.example/\"><title>RDF</title><link>http://r.example/</link></channel>"
                                "<item rdf:about=\"http://r.example/1\"><title>R1</title><link>http://r.example/1</link>"
                                "<dc:date>2006-01-02T15:04:05Z</dc:date></item>"
                                "<item rdf:about=\"http://r.example/2\"><title>R2</title></item></rdf:RDF>",
                 std::nullopt, {FeedFormat::Rss1, "RDF", 2, "http://r.example/", {}, "http://r.example/1", "R1",
                                "http://r.example/1", {}, kJan2}});
    // A link without rel counts as the alternate one. The fraction in the update time is dropped:
    // one day after kJan2 is exactly 86400 seconds more, with no .123 left over.
    f.push_back({"atom basic", atom("<link href=\"https://a.example/\"/><icon>https://a.example/i.png</icon>",
                                    "<entry><id>urn:1</id><title>E1</title><link href=\"https://a.example/1\"/>"
                                    "<summary>S</summary><published>2006-01-02T15:04:05Z</published>"
                                    "<updated>2006-01-03T15:04:05.123+00:00</updated></entry>"),
                 std::nullopt, {FeedFormat::Atom, "Atom Feed", 1, "https://a.example/", "https://a.example/i.png", "urn:1",
                                "E1", "https://a.example/1", "S", kJan2, kJan2 + 86400}});
    // The wanted address is second in the document both times, after a self link in the feed and a
    // replies link in the entry, and has to be first in the parsed list.
    f.push_back({"atom alternate listed before other links",
                 atom("<link rel=\"self\" href=\"https://a.example/feed\"/><link rel=\"alternate\" href=\"https://a.example/home\"/>",
                      "<entry><id>x</id><link rel=\"replies\" href=\"https://a.example/c\"/><link href=\"https://a.example/p\"/></entry>"),
                 std::nullopt, {FeedFormat::Atom, "Atom Feed", 1, "https://a.example/home", {}, "x", {}, "https://a.example/p"}});
    f.push_back({"atom xml:base chain", atom("", "<entry xml:base=\"posts/\"><id>b</id><link href=\"one.html\"/></entry>",
                                             " xml:base=\"https://b.example/blog/\""),
                 "https://ignored.example/feed", {FeedFormat::Atom, "Atom Feed", 1, {}, {}, "b", {}, "https://b.example/blog/posts/one.html"}});
    // The content is escaped markup, so the summary holds real tags after one level of unescaping.
    f.push_back({"atom content without summary gives the summary",
                 atom("", "<entry><id>c</id><content type=\"html\">&lt;p&gt;Body&lt;/p&gt;</content></entry>"),
                 std::nullopt, {FeedFormat::Atom, "Atom Feed", 1, {}, {}, "c", {}, {}, "<p>Body</p>"}});
    // The div is only the wrapper that Atom requires around xhtml content, and it is not part of
    // the summary.
    f.push_back({"atom xhtml content", atom("", "<entry><id>x</id><content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">"
                                                "<p>X</p></div></content></entry>"),
                 std::nullopt, {FeedFormat::Atom, "Atom Feed", 1, {}, {}, "x", {}, {}, "<p>X</p>"}});
    f.push_back({"atom logo when there is no icon", atom("<logo>https://a.example/logo.svg</logo>", ""),
                 std::nullopt, {FeedFormat::Atom, "Atom Feed", 0, {}, "https://a.example/logo.svg"}});
    // The enclosure link and the media group both describe media. The enclosure must be the first
    // media object, since only that one is compared.
    f.push_back({"atom enclosure link and video media group",
                 atom("", "<entry><id>y</id><link rel=\"enclosure\" href=\"https://a.example/e.mp3\" type=\"audio/mpeg\"/>"
                          "<media:group><media:content url=\"https://a.example/v\" type=\"application/x-shockwave-flash\"/>"
                          "</media:group></entry>"),
                 std::nullopt, {FeedFormat::Atom, "Atom Feed", 1, {}, {}, "y", {}, {}, {}, {}, {}, "https://a.example/e.mp3", "audio/mpeg"}});
    // The same fallback as for an RSS item without a guid.
    f.push_back({"atom missing id is derived from the link", atom("", "<entry><link href=\"https://a.example/z\"/></entry>"),
                 std::nullopt, {FeedFormat::Atom, "Atom Feed", 1, {}, {}, "https://a.example/z"}});
    // A space may replace the T, and a time without a zone is taken as UTC. The second value has a
    // lowercase t and an offset without a colon: 16:04:05 less one hour is the same instant.
    f.push_back({"atom date variants", atom("", "<entry><id>d</id><published>2006-01-02 15:04:05</published>"
                                                "<updated>2006-01-02t16:04:05+0100</updated></entry>"),
                 std::nullopt, {FeedFormat::Atom, "Atom Feed", 1, {}, {}, "d", {}, {}, {}, kJan2, kJan2}});
    // Written out by hand because the atom() helper declares utf-8. Here the charset has to be
    // right for the feed's own title.
    f.push_back({"atom EUC-JP", encode("<?xml version=\"1.0\" encoding=\"EUC-JP\"?><feed xmlns=\"http://www.w3.org/2005/Atom\">"
                                       "<title>" + kJp + "</title></feed>", "EUC-JP"),
                 std::nullopt, {FeedFormat::Atom, kJp, 0}});
    // content_html serves as the summary when the item has none, and an attachment becomes a media
    // object like an enclosure.
    f.push_back({"json feed 1.1", R"({"version":"https://jsonfeed.org/version/1.1","title":"J","home_page_url":"https://j.example/",
                 "feed_url":"https://j.example/feed.json","icon":"https://j.example/i.png","items":[{"id":"1","url":"https://j.example/1",
                 "title":"J1","content_html":"<p>c</p>","date_published":"2006-01-02T15:04:05Z",
                 "attachments":[{"url":"https://j.example/a.mp3","mime_type":"audio/mpeg"}]}]})",
                 std::nullopt, {FeedFormat::JsonFeed, "J", 1, "https://j.example/", "https://j.example/i.png", "1", "J1",
                                "https://j.example/1", "<p>c</p>", kJan2, {}, "https://j.example/a.mp3", "audio/mpeg"}});
    // The number 42 becomes the string "42", the summary is preferred to content_text, and "/rel"
    // is resolved against the source address. The byte-order mark ahead of the brace must not keep
    // the document from being recognised as JSON.
    f.push_back({"json feed 1.0 numeric id, favicon, summary",
                 "\xEF\xBB\xBF" R"({"version":"https://jsonfeed.org/version/1","title":"J","favicon":"https://j.example/f.ico",
                 "items":[{"id":42,"summary":"s","content_text":"t","url":"/rel"}]})",
                 "https://j.example/feed.json", {FeedFormat::JsonFeed, "J", 1, {}, "https://j.example/f.ico", "42", {}, "https://j.example/rel", "s"}});
    // Feeds as they are published: references as HTML writes them, without a DTD.
    f.push_back({"HTML named references and a bare ampersand in a link",
                 "<rss version=\"2.0\"><channel><title>Caf&eacute; &amp; Bar</title><item><title>Fish&nbsp;&ndash; chips</title>"
                 "<link>http://example.com/a?x=1&y=2</link><guid>g1</guid></item></channel></rss>",
                 std::nullopt,
                 {.format = FeedFormat::Rss2, .title = "Caf\u00e9 & Bar", .id0 = "g1", .title0 = "Fish\u00a0\u2013 chips",
                  .link0 = "http://example.com/a?x=1&y=2"}});
    // Without a semicolon nothing is replaced: "&copy 2024" and "&copy=1" stay as typed, and so
    // does "&#38c". Only the two "&amp;" are decoded. This keeps query strings whole when a
    // parameter happens to share its name with a reference.
    f.push_back({"a reference needs its semicolon", rss2("", "<item><guid>g</guid><title>&copy 2024 &amp;c</title>"
                                                             "<link>http://e.example/?a=1&copy=1&amp;b=2&#38c&</link></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "&copy 2024 &c",
                                .link0 = "http://e.example/?a=1&copy=1&b=2&#38c&"}});
    // An unknown name is kept with its ampersand and semicolon. Hexadecimal references work with
    // either case of x, giving A and B, and decimal 67 gives C. The last name stands for two code
    // points, so one reference may yield more than one character.
    f.push_back({"unknown names stay as written and lose nothing after them",
                 rss2("", "<item><guid>g</guid><title>&doesnotexist; &eacute;&#X41;&#x42;&#67;&AMP;&NotNestedGreaterGreater;</title></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "&doesnotexist; \u00e9ABC&\u2aa2\u0338"}});
    // The cases are zero, a surrogate, 1114112 (which is 0x110000, one past the last code point),
    // a number too large for 64 bits to matter as a character, and a control character XML
    // forbids. Each becomes a single replacement character, and the letters between them show that
    // nothing else is lost.
    f.push_back({"numeric references XML cannot hold read as U+FFFD",
                 rss2("", "<item><guid>g</guid><title>a&#0;b&#xD800;c&#1114112;d&#99999999999999;e&#1;f</title></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan",
                                .title0 = "a\ufffdb\ufffdc\ufffdd\ufffde\ufffdf"}});
    // Inside CDATA "&eacute;" is literal text, while the "&amp;" after the section is decoded, so
    // one title holds both readings. The stray ampersands in the comment and the processing
    // instruction neither cause an error nor show up in the text.
    f.push_back({"CDATA, comments and processing instructions are left as they are",
                 rss2("", "<?note a&b &eacute;?><item><guid>g</guid><!-- & &bogus; --><title><![CDATA[&eacute; & <b>]]> "
                          "&amp; x<!-- &nbsp; --></title><description><![CDATA[R&D]]>&nbsp;</description></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "&eacute; & <b> & x", .summary0 = "R&D\u00a0"}});
    // The same rules inside attributes: "&amp;s" and "&#38;t" are decoded, whereas bare "&r",
    // "&copy=4" and a final "&" stay. The entry's "y=&amp;z&" therefore ends as "y=&z&".
    f.push_back({"attribute values keep every character",
                 atom("<link href=\"https://a.example/?q=1&r=2&amp;s=3&copy=4&#38;t\"/>",
                      "<entry><id>i</id><link href=\"https://a.example/p?x=1&y=&amp;z&\"/>"
                      "<link rel=\"enclosure\" href=\"https://a.example/e.mp3?k=1&l=2\" type=\"audio/mpeg\"/></entry>"),
                 std::nullopt, {.format = FeedFormat::Atom, .title = "Atom Feed",
                                .feed_link = "https://a.example/?q=1&r=2&s=3&copy=4&t",
                                .link0 = "https://a.example/p?x=1&y=&z&",
                                .media_url0 = "https://a.example/e.mp3?k=1&l=2", .media_type0 = "audio/mpeg"}});
    // A DOCTYPE alone is accepted, because it names an external DTD but declares no entity in the
    // document. The HTML names are still resolved, as if there were no DOCTYPE.
    f.push_back({"an external DTD that is not read declares nothing",
                 "<?xml version=\"1.0\"?><!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\" "
                 "\"http://my.netscape.com/publish/formats/rss-0.91.dtd\"><rss version=\"0.91\"><channel>"
                 "<title>Caf&eacute; &rsquo;91</title><item><title>&mdash;</title><link>http://old.example/?a&b</link></item>"
                 "</channel></rss>",
                 std::nullopt, {.format = FeedFormat::Rss0, .title = "Caf\u00e9 \u201991", .title0 = "\u2014",
                                .link0 = "http://old.example/?a&b"}});
    // The accented letter is a single windows-1252 byte, while the ellipsis and the quote are
    // references. Reference number 146 is read by its windows-1252 meaning, U+2019.
    f.push_back({"references in windows-1252",
                 encode(rss2("", "<item><guid>g</guid><title>Caf\u00e9 &hellip; R&D &#146;</title></item>",
                             "<?xml version=\"1.0\" encoding=\"windows-1252\"?>"), "WINDOWS-1252"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "Caf\u00e9 \u2026 R&D \u2019"}});
    // The bare ampersand is the last character before the closing tag, directly after a reference,
    // so a scan for a name has to stop at the tag.
    f.push_back({"references in Shift_JIS", encode(rss2("", "<item><guid>g</guid><title>" + kJp + "&hellip;&</title></item>",
                                                        "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>"), "SHIFT_JIS"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = kJp + "\u2026&"}});
    // U+FEFF is put in front of the text and becomes the two-byte mark FF FE in little-endian
    // order. The references have to be found in 16-bit text, where each ASCII character has a zero
    // byte beside it.
    f.push_back({"references in UTF-16 with a byte-order mark",
                 encode("\ufeff" + rss2("", "<item><guid>g</guid><title>" + kJp + " &eacute; R&D</title></item>",
                                        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), "UTF-16LE"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = kJp + " \u00e9 R&D"}});
    // The label "UTF-16" doesn't say which byte order is used and there is no mark, so the order
    // has to be inferred from the opening bytes: here 00 comes before the "<".
    f.push_back({"references in UTF-16 without one", encode(rss2("", "<item><guid>g</guid><title>&eacute;&</title></item>",
                                                                 "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), "UTF-16BE"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "\u00e9&"}});
    // C1 controls read as HTML reads them.
    f.push_back({"C1 references and characters are Windows-1252",
                 rss2("", "<item><guid>g</guid><title>don&#146;t &#x93;q&#147; &#128;&#133; &#129;</title>"
                          "<description>it\u0092s \u0096 done</description></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "don\u2019t \u201cq\u201c \u20ac\u2026 \u0081",
                                .summary0 = "it\u2019s \u2013 done"}});
    // The bytes are written directly, because the label and the real charset differ on purpose.
    // The literal is split before "Chan" since a hex escape takes every hex digit that follows,
    // and the C would otherwise become part of \x93.
    f.push_back({"Windows-1252 text labelled ISO-8859-1",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss version=\"2.0\"><channel><title>Caf\xe9 \x93" "Chan\x94</title>"
                 "<item><guid>g</guid><title>\x93q\x94</title><description>it\x92s \x85</description></item></channel></rss>",
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Caf\u00e9 \u201cChan\u201d", .title0 = "\u201cq\u201d",
                                .summary0 = "it\u2019s \u2026"}});
    // The extension vocabularies stand in for missing core texts.
    f.push_back({"dc:title and dc:description alone", rss2("", "<item><guid>g</guid><dc:title>DC title</dc:title>"
                                                             "<dc:description>DC text</dc:description></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "DC title", .summary0 = "DC text"}});
    // A title of one space and an empty description count as missing, so the texts from the media
    // group take their place.
    f.push_back({"media:title and media:description inside the group fill empty core texts",
                 rss2("", "<item><guid>g</guid><title> </title><description></description><media:group>"
                          "<media:title>Grouped</media:title><media:description>Told</media:description>"
                          "<media:content url=\"https://v.example/v.mp4\" type=\"video/mp4\"/></media:group></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "Grouped", .summary0 = "Told",
                                .media_url0 = "https://v.example/v.mp4", .media_type0 = "video/mp4"}});
    // In both choices the losing text comes first in the document, so precedence and not position
    // decides: a media:title directly on the item beats one nested in media:content, and the
    // itunes summary beats the subtitle.
    f.push_back({"itunes:summary before itunes:subtitle, and the item's media texts before nested ones",
                 rss2("", "<item><guid>g</guid><media:content url=\"https://v.example/a.mp3\"><media:title>Nested</media:title>"
                          "</media:content><media:title>Own</media:title><itunes:subtitle>Short</itunes:subtitle>"
                          "<itunes:summary>Long</itunes:summary></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "Own", .summary0 = "Long"}});
    // The dc:title and itunes:summary come before the core elements here, yet the core texts are
    // still used.
    f.push_back({"the core texts win", rss2("", "<item><guid>g</guid><dc:title>DC</dc:title><title>Core</title>"
                                                "<itunes:summary>Long</itunes:summary><description>Desc</description>"
                                                "<dc:description>DC text</dc:description></item>"),
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Chan", .title0 = "Core", .summary0 = "Desc"}});
    // The itunes namespace differs in letter case from the one in the rss2() helper and has to be
    // recognised all the same. Its summary serves as the channel's description.
    f.push_back({"a channel with dc:title alone", "<rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                                                  "xmlns:itunes=\"http://www.itunes.com/DTDs/Podcast-1.0.dtd\"><channel>"
                                                  "<dc:title>Only DC</dc:title><itunes:summary>Pod</itunes:summary>"
                                                  "</channel></rss>",
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "Only DC", .entries = 0, .description = "Pod"}});
    // The dc prefix is bound on the entry itself, not on the root. The empty title and summary
    // count as missing, so dc:title and the content replace them.
    f.push_back({"an Atom entry with dc:title alone",
                 atom("", "<entry xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><id>d</id><title></title>"
                          "<dc:title>DC</dc:title><summary/><content type=\"html\">Body</content></entry>"),
                 std::nullopt, {.format = FeedFormat::Atom, .title = "Atom Feed", .title0 = "DC", .summary0 = "Body"}});
    // Atom text constructs that are not plain text.
    f.push_back({"Atom 0.3 base64 text constructs are decoded",
                 "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><title mode=\"base64\">Q2Fmw6k=</title>"
                 "<tagline type=\"application/xhtml+xml\" mode=\"base64\">PGI+VGFnPC9iPg==</tagline>"
                 "<entry><id>e</id><title type=\"text/plain\" mode=\"base64\">\n  Q2Fm\n  w6k=\n</title>"
                 "<summary type=\"text/html\" mode=\"base64\">PHA+SGkgJmFtcDsgYnllPC9wPg==</summary>"
                 "<content type=\"image/png\" mode=\"base64\">wolQTkc=</content></entry></feed>",
                 std::nullopt, {.format = FeedFormat::Atom, .title = "Caf\u00e9", .id0 = "e", .title0 = "Caf\u00e9",
                                .summary0 = "<p>Hi &amp; bye</p>", .description = "<b>Tag</b>"}});
    // The entry survives without a summary: decoded image bytes are not offered as text.
    f.push_back({"Atom 0.3 base64 binary content gives no summary",
                 "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><title>T</title><entry><id>e</id>"
                 "<content type=\"image/png\" mode=\"base64\">wolQTkc=</content></entry></feed>",
                 std::nullopt, {.format = FeedFormat::Atom, .title = "T", .id0 = "e", .summary0_absent = true}});
    // The same outcome with no mode attribute, decided by the media type alone.
    f.push_back({"Atom content of a binary media type gives no summary",
                 atom("", "<entry><id>o</id><content type=\"application/octet-stream\">AAECAwQ=</content></entry>"),
                 std::nullopt, {.format = FeedFormat::Atom, .title = "Atom Feed", .id0 = "o", .summary0_absent = true}});
    // The charset parameter after the type must not stop it from being recognised as text.
    f.push_back({"Atom content typed text/plain is text",
                 atom("", "<entry><id>t</id><content type=\"text/plain; charset=utf-8\">Plain</content></entry>"),
                 std::nullopt, {.format = FeedFormat::Atom, .title = "Atom Feed", .id0 = "t", .summary0 = "Plain"}});
    // A link without an address is no link.
    f.push_back({"Atom links and enclosures without href",
                 atom("<link rel=\"alternate\"/>", "<entry><id>https://a.example/p/1</id><link rel=\"alternate\"/>"
                                                   "<link href=\"  \"/><link rel=\"enclosure\" type=\"audio/mpeg\"/></entry>"),
                 "https://a.example/feed.xml",
                 {.format = FeedFormat::Atom, .title = "Atom Feed", .id0 = "https://a.example/p/1", .links0 = 0, .media0 = 0,
                  .feed_links = 0}});
    // A source address is given here on purpose for the counts: an empty address resolved against
    // it would yield the feed's own address. Expecting no feed link, one entry link and no media
    // shows that a link without href is dropped before it is resolved.
    f.push_back({"RSS with an atom:link without href", rss2("<atom:link rel=\"self\"/>", "<item><guid>g</guid>"
                                                             "<atom:link rel=\"enclosure\"/><link>https://s.example/1</link></item>"),
                 "https://s.example/feed", {.format = FeedFormat::Rss2, .title = "Chan", .link0 = "https://s.example/1",
                                            .links0 = 1, .media0 = 0, .feed_links = 0}});
    // The blank home page and the empty item address are dropped in the same way, although a
    // source address is available to resolve them.
    f.push_back({"empty icon and JSON Feed addresses are none",
                 R"({"version":"https://jsonfeed.org/version/1.1","title":"J","home_page_url":" ","items":[{"id":"1","url":"",
                 "attachments":[{"url":"","mime_type":"audio/mpeg"}]}]})",
                 "https://j.example/feed.json", {.format = FeedFormat::JsonFeed, .title = "J", .id0 = "1", .links0 = 0,
                                                 .feed_links = 0}});
    // A blank icon doesn't block the fallback to the logo, and the logo's relative address is
    // resolved against the source.
    f.push_back({"an empty Atom icon is none", atom("<icon> </icon><logo>/l.png</logo>", ""), "https://a.example/feed",
                 {.format = FeedFormat::Atom, .title = "Atom Feed", .entries = 0, .icon = "https://a.example/l.png"}});
    // RSS 2.0 in the namespaces of its early drafts.
    f.push_back({"RSS 2.0 in the userland namespace",
                 "<rss version=\"2.0\" xmlns=\"http://backend.userland.com/rss2\"><channel><title>U</title>"
                 "<link>https://u.example/</link><item><title>I</title><link>https://u.example/1</link>"
                 "<pubDate>Sun Jan  4 16:29:06 2004</pubDate></item></channel></rss>",
                 std::nullopt, {.format = FeedFormat::Rss2, .title = "U", .feed_link = "https://u.example/", .title0 = "I",
                                .link0 = "https://u.example/1", .published0 = 1073233746}});
    // These namespaces are tried with a prefix on every element, so matching has to go by
    // namespace and local name and not by the literal tag. The std::string at the start makes the
    // following + a concatenation; two plain literals could not be added.
    for (const char* ns : {"http://backend.userland.com/rss", "http://backend.userland.com/rss2.1",
                           "http://blogs.law.harvard.edu/tech/rss"})
        f.push_back({"RSS 2.0 with its elements bound to a prefix",
                     std::string("<h:rss version=\"2.0\" xmlns:h=\"") + ns + "\"><h:channel><h:title>H</h:title>"
                     "<h:item><h:title>I</h:title><h:guid>g</h:guid><h:description>D</h:description></h:item></h:channel></h:rss>",
                     std::nullopt, {.format = FeedFormat::Rss2, .title = "H", .id0 = "g", .title0 = "I", .summary0 = "D"}});
    // A month stands for its first instant: 2003-12 gives 1 December at midnight UTC, 1070236800.
    // Only the first entry's values are compared, so the second item, dated by year alone, is just
    // counted here; the date test below has the value for a bare year.
    f.push_back({"RSS 1.0 dates of a year and of a month",
                 "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
                 "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel rdf:about=\"http://r.example/\"><title>R</title></channel>"
                 "<item rdf:about=\"http://r.example/1\"><title>R1</title><dc:date>2003-12</dc:date></item>"
                 "<item rdf:about=\"http://r.example/2\"><title>R2</title><dc:date>2003</dc:date></item></rdf:RDF>",
                 std::nullopt, {.format = FeedFormat::Rss1, .title = "R", .entries = 2, .published0 = 1070236800}});
    return f;
}

// Parses each row and compares only what the row sets. The assertions that guard an index or a
// dereference are fatal and end the whole test, so later rows are not tried after one of them
// fails.
TEST(FeedParser, ReadsTheFixtureTable) {
    auto table = fixtures();
    // Keeps the test from passing on an empty or badly shortened table, for which the loop would
    // check little or nothing.
    ASSERT_GE(table.size(), 30u);
    for (const auto& fx : table) {
        // Adds the row's name to each failure inside the loop, which would otherwise show only a
        // line shared by every row.
        SCOPED_TRACE(fx.name);
        auto r = rss::parse_feed(fx.doc, fx.source);
        ASSERT_TRUE(r.ok()) << r.error();
        const auto& f = *r;
        const Expect& e = fx.expect;
        EXPECT_EQ(f.format, e.format);
        // Compared in every row, unlike most fields: a row that left the title empty would assert
        // that the feed has none.
        EXPECT_EQ(f.title, e.title);
        // Fatal, because the code below takes entries[0] on the strength of this count.
        ASSERT_EQ(f.entries.size(), e.entries);
        if (e.feed_link) {
            ASSERT_FALSE(f.links.empty());
            // Only the first link is looked at, so this checks the order of the links as well as
            // the address.
            EXPECT_EQ(f.links[0].href, *e.feed_link);
        }
        if (e.icon) { EXPECT_EQ(f.icon, e.icon); }
        if (e.description) { EXPECT_EQ(f.description, e.description); }
        if (e.feed_links) { EXPECT_EQ(f.links.size(), *e.feed_links); }
        // A feed without entries is done here; going on would index an empty list.
        if (e.entries == 0) continue;
        const auto& en = f.entries[0];
        if (e.id0) { EXPECT_EQ(en.id, *e.id0); }
        if (e.title0) { EXPECT_EQ(en.title, e.title0); }
        if (e.link0) {
            ASSERT_FALSE(en.links.empty());
            EXPECT_EQ(en.links[0].href, *e.link0);
        }
        if (e.summary0) { EXPECT_EQ(en.summary, e.summary0); }
        if (e.summary0_absent) { EXPECT_EQ(en.summary, std::nullopt); }
        if (e.links0) { EXPECT_EQ(en.links.size(), *e.links0); }
        if (e.media0) { EXPECT_EQ(en.media.size(), *e.media0); }
        // Unconditional, so a row without published0 demands an entry without a date. That is how
        // the unparsable date is checked, and it also catches dates that appear from nowhere in
        // the other rows.
        EXPECT_EQ(en.published, e.published0);
        if (e.updated0) { EXPECT_EQ(en.updated, e.updated0); }
        if (e.media_url0) {
            ASSERT_FALSE(en.media.empty());
            ASSERT_FALSE(en.media[0].content.empty());
            EXPECT_EQ(en.media[0].content[0].url, e.media_url0);
            // Compared whenever a media address is expected. A row that gives the address but
            // leaves out the type therefore asserts that the type is absent.
            EXPECT_EQ(en.media[0].content[0].content_type, e.media_type0);
        }
    }
}

// With neither guid nor link, the id has to be derived from the entry itself. Two parses of the
// same text must agree, which rules out anything random or based on the time, and an entry with
// another title must get another id.
TEST(FeedParser, DerivedIdsAreStableAcrossParses) {
    std::string doc = rss2("", "<item><title>No guid, no link</title><description>d</description></item>");
    auto a = rss::parse_feed(doc);
    auto b = rss::parse_feed(doc);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->entries[0].id, b->entries[0].id);
    // rfind with position 0 can only match at the start, so this is a prefix test: the result is 0
    // on a match and npos otherwise.
    EXPECT_EQ(a->entries[0].id.rfind("urn:farrowlune:entry:", 0), 0u);
    auto c = rss::parse_feed(rss2("", "<item><title>Other</title><description>d</description></item>"));
    EXPECT_NE(a->entries[0].id, c->entries[0].id);
}

// Each document must be refused with a message naming its own problem, so only a characteristic
// part of the text is compared. The deeply nested JSON is also unterminated; the expected message
// shows that the depth limit is met before the end of the input is reached.
TEST(FeedParser, RefusesDocumentsThatAreNotFeeds) {
    struct Case { const char* name; std::string doc; const char* error_part; };
    for (const auto& c : std::vector<Case>{
             {"html page", "<!DOCTYPE html><html><head><title>x</title></head><body><p>hi</body></html>", "root element <html>"},
             {"empty", "   ", "empty document"},
             {"plain text", "just some text", "XML error"},
             {"json without version", R"({"items":[]})", "unsupported JSON Feed version"},
             {"broken json", R"({"version": )", "invalid JSON"},
             {"deep json", "{\"x\":" + std::string(10000, '['), "nests too deeply"},
         }) {
        auto r = rss::parse_feed(c.doc);
        // Fatal because the next line reads the error, which exists only on a failed result.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
}

// Any entity declaration is refused, whether general, parameter or internal, used or unused, in
// UTF-8 or UTF-16. All five documents must give the same message, so the refusal doesn't depend on
// what the entity would have expanded to.
TEST(FeedParser, RefusesEntityDeclarationsFast) {
    // Keeps whatever the parser prints to standard error out of the test output. It is paired with
    // the call at the end of the test that stops the capture.
    testing::internal::CaptureStderr();
    std::vector<std::string> hostile = {
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<rss version=\"2.0\"><channel><title>&xxe;</title></channel></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/x.dtd\"> %p;]>"
        "<rss version=\"2.0\"><channel><title>t</title></channel></rss>",
        // Declarations among the HTML references that are read without a DTD,
        // behind a comment and a literal that hold "]" and ">".
        "<!DOCTYPE rss [<!-- ]> --><!ELEMENT rss ANY><!ATTLIST rss v CDATA \"]>\"><!ENTITY eacute \"&amp;x;\">]>"
        "<rss version=\"2.0\"><channel><title>&eacute; &nbsp; &</title></channel></rss>",
        encode("\ufeff<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE rss [<!ENTITY e \"x\">]>"
               "<rss version=\"2.0\"><channel><title>&e;</title></channel></rss>", "UTF-16LE"),
    };
    // Builds ten levels of entities, each made of ten references to the one before. "a" is 10
    // characters, e0 is 100, e1 is 1000, and e9 would be 10 to the 11th, from a document of less
    // than a kilobyte. It can only be answered quickly if nothing is expanded.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">";
    std::string prev = "a";
    for (int i = 0; i < 10; ++i) {
        std::string name = "e" + std::to_string(i);
        std::string body;
        for (int k = 0; k < 10; ++k) body += "&" + prev + ";";
        laughs += "<!ENTITY " + name + " \"" + body + "\">";
        // The next level refers to this one. After the loop, prev is "e9", which the title then
        // uses.
        prev = name;
    }
    laughs += "]><rss version=\"2.0\"><channel><title>&" + prev + ";</title></channel></rss>";
    hostile.push_back(laughs);
    auto start = std::chrono::steady_clock::now();
    for (const auto& doc : hostile) {
        auto r = rss::parse_feed(doc);
        ASSERT_FALSE(r.ok());
        // The whole message is compared, so a document that failed for another reason, such as an
        // XML syntax error, would not pass.
        EXPECT_EQ(r.error(), "entity declarations are not allowed in feeds");
    }
    // One limit for all the documents together, measured on a clock that is not affected by
    // changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Ends the capture; the text it returns is dropped.
    testing::internal::GetCapturedStderr();
}

// The 5000 elements are opened and never closed, so the document is both very deep and malformed.
// The test accepts either an error or a result; what it demands is that the call returns.
TEST(FeedParser, DeepNestingIsBoundedNotFatal) {
    std::string deep = "<rss version=\"2.0\"><channel><title>t</title><item><guid>g</guid><description>";
    for (int i = 0; i < 5000; ++i) deep += "<x>";
    deep += "</description></item></channel></rss>";
    auto r = rss::parse_feed(deep);  // refused or recovered; never a crash
    // The document has a single item, so a parser that recovers may report one entry or none, but
    // must not invent more.
    if (r.ok()) { EXPECT_LE(r->entries.size(), 1u); }
}

// Works on the date reader alone, with forms the feed rows don't cover. Each text gives Unix
// seconds in UTC or nothing. The row for the last second of 1969 expects -1, so a negative number
// is a real instant and can't serve as a failure value. Impossible days such as 30 February are
// refused rather than rolled over into the next month.
TEST(FeedDates, LenientFormsAndRejects) {
    // An empty t means the text must be rejected.
    struct Case { const char* text; std::optional<int64_t> t; };
    // Offsets are written out so they can be checked: GMT+01:00 is an hour ahead, hence minus
    // 3600, and PDT is seven behind, hence plus 7 * 3600. A bare date is midnight, 54245 seconds
    // before 15:04:05. ET, CT, MT and PT count as standard time, so 10:04:05 ET matches 15:04:05
    // UTC. "Etc/GMT+5" is refused: in zone names of that kind the sign is reversed, and reading it
    // like GMT+01:00 would give a wrong instant.
    for (auto [text, t] : std::vector<Case>{
             {"Mon, 02 Jan 2006 15:04:05 GMT", kJan2},
             {"Mon, 02 Jan 2006 15:04:05 +0000 (UTC)", kJan2},
             {"Mon,02 Jan 2006 15:04:05 Z", kJan2},
             {"Jan 02 2006 15:04:05 GMT", kJan2},
             {"Mon, 02 Jan 2006 15:04:05", kJan2},
             {"Mon, 02 Jan 2006 15:04:05 GMT+01:00", kJan2 - 3600},
             {"Mon, 02 Jan 2006 15:04:05 PDT", kJan2 + 7 * 3600},
             {"2006-01-02T15:04:05.999Z", kJan2},
             {"2006-01-02", kJan2 - (15 * 3600 + 4 * 60 + 5)},
             {"1969-12-31T23:59:59Z", -1},
             {"Mon, 02 Jan 2006 15:04:05 -0000", kJan2},
             {"Mon, 02 Jan 2006 16:04:05 CET", kJan2},
             {"2006-01-02T15:04Z", kJan2 - 5},
             // asctime, with and without a zone
             {"Sun Jan  4 16:29:06 2004", 1073233746},
             {"Sun Jul 15 01:16:00 +0000 2012", 1342314960},
             {"Mon Jan 2 10:04:05 EST 2006", kJan2},
             {"Jan 2 15:04:05.5 2006", kJan2},
             // W3C-DTF year and year-month
             {"2003", 1041379200},
             {"2003-12", 1070236800},
             {" 2003-12 ", 1070236800},
             // US zones without the daylight letter, MET / MEST, Etc/GMT
             {"Mon, 02 Jan 2006 10:04:05 ET", kJan2},
             {"Mon, 02 Jan 2006 09:04:05 CT", kJan2},
             {"Mon, 02 Jan 2006 08:04:05 MT", kJan2},
             {"Mon, 02 Jan 2006 07:04:05 PT", kJan2},
             {"Mon, 02 Jan 2006 11:04:05 AT", kJan2},
             {"Mon, 02 Jan 2006 16:04:05 MET", kJan2},
             {"Mon, 02 Jan 2006 17:04:05 MEST", kJan2},
             {"Mon, 02 Jan 2006 15:04:05 Etc/GMT", kJan2},
             {"Mon, 02 Jan 2006 15:04:05 etc/gmt", kJan2},
             // unreadable: absent, never a wrong instant
             {"Mon, 02 Jan 2006 15:04:05 Etc/GMT+5", std::nullopt},
             {"Mon, 02 Jan 2006 15:04:05 XT", std::nullopt},
             {"Sun Jan  4 16:29:06", std::nullopt},
             {"Sun Jan  4 16:29:06 04", std::nullopt},
             {"Sun Jan 32 16:29:06 2004", std::nullopt},
             {"Sun Jan  4 24:29:06 2004", std::nullopt},
             {"Sun Jan  4 16:29:06 +0000 2012 extra", std::nullopt},
             {"Sun Jan  4 16:29:06 XYZ 2004", std::nullopt},
             {"2003-13", std::nullopt},
             {"2003-12-", std::nullopt},
             {"200", std::nullopt},
             {"20031231", std::nullopt},
             {"2006-02-30T00:00:00Z", std::nullopt},
             {"Mon, 32 Jan 2006 15:04:05 GMT", std::nullopt},
             {"Mon, 02 Foo 2006 15:04:05 GMT", std::nullopt},
             {"", std::nullopt},
             {"soon", std::nullopt},
         }) {
        // The text is appended to the message because all the rows share this one line.
        EXPECT_EQ(rss::parse_feed_date(text), t) << text;
    }
}

}  // namespace
