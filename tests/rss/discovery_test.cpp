// Feed discovery and preview against loopback servers: the link-tag rules,
// relative addresses on a page with a port, a sub-folder and a redirect, the
// probe limit, the guard against non-public candidates (a server on
// 127.0.0.2 stands for a public host), the resolver fallback and the preview
// mapping.
#include <gtest/gtest.h>

#include "http/client.h"
#include "rss/discovery.h"
#include "rss/feed_library.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::FeedServer;
using testing_support::Route;

const std::string kUa = "Farrowlune/1.0 (RSS Reader)";

// Both arguments go into the XML unescaped, so a caller writes "The &amp; RSS" to get the title
// "The & RSS".
std::string rss(const std::string& title, const std::string& items = "") {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
           "</title><link>https://site.example/</link>" + items + "</channel></rss>";
}
std::string atom(const std::string& title) {
    return "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>" + title + "</title></feed>";
}
Route html(const std::string& body) { return Route{.content_type = "text/html; charset=utf-8", .body = body}; }

// Every request to the server carried the reader's user agent.
void expect_reader_agent(const FeedServer& s) {
    for (const auto& r : s.requests()) {
        // A failed ASSERT leaves only this helper, not the test that called it. With no recorded
        // requests the loop has nothing to check, so callers also count hits.
        auto it = r.headers.find("User-Agent");
        ASSERT_NE(it, r.headers.end()) << r.path;
        EXPECT_EQ(it->second, kUa) << r.path;
    }
}

class Discovery : public ::testing::Test {
protected:
    testing_support::ScopedNoProxy no_proxy;
    feed_library::Library lib;
    // Built from lib, so lib has to stay declared above it.
    feed_library::Commands commands{lib};
};

// The tag name may be in capitals, but the values of rel and type are matched as written, and JSON
// feeds are not taken. The page mixes accepted links, rejected ones, a dead one and a duplicate.
TEST_F(Discovery, LinkTagVariants) {
    FeedServer s;
    s.route("/blog/post.html",
            html("<html><head>"
                 "<LINK rel=\"alternate\" type=\"application/rss+xml\" href=\"/feeds/rss.xml\">"
                 "<link rel=\"alternate\" type=\"APPLICATION/RSS+XML\" href=\"/feeds/caps-type.xml\">"
                 "<link rel=\"ALTERNATE\" type=\"application/atom+xml\" href=\"/feeds/caps-rel.xml\">"
                 "<link rel=\"alternate\" type=\"application/feed+json\" href=\"/feeds/feed.json\">"
                 "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"/feeds/missing.xml\">"
                 "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"/feeds/atom.xml\">"
                 "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/feeds/rss.xml\">"
                 "</head></html>"));
    s.route("/feeds/rss.xml", Route{.body = rss("The &amp; RSS")});
    s.route("/feeds/atom.xml", Route{.content_type = "application/atom+xml", .body = atom("Atom one")});
    s.route("/feeds/missing.xml", Route{.status = 404, .body = "no"});
    // These would answer with valid feeds, so zero hits prove that the links were filtered out
    // before any request, not dropped after a failed probe.
    for (const char* p : {"/feeds/caps-type.xml", "/feeds/caps-rel.xml"}) s.route(p, Route{.body = rss("never")});
    s.route("/feeds/feed.json", Route{.content_type = "application/feed+json",
                                      .body = R"({"version":"https://jsonfeed.org/version/1.1","title":"J","items":[]})"});

    // The blanks around the address must be trimmed before it is used.
    json got = commands.ok("discover_feed", {{"url", "  " + s.url("/blog/post.html") + " "}});
    json rss_entry = {{"url", s.url("/feeds/rss.xml")}, {"title", "The & RSS"}, {"feedType", "rss"}};
    // Results keep the page's order. The duplicate link appears twice in the answer although it
    // was fetched once, and the 404 candidate is left out without failing the command.
    EXPECT_EQ(got, json({rss_entry, {{"url", s.url("/feeds/atom.xml")}, {"title", "Atom one"}, {"feedType", "atom"}},
                         rss_entry}));
    EXPECT_EQ(s.hits("/blog/post.html"), 2u);  // probed as a feed, then read as a page
    EXPECT_EQ(s.hits("/feeds/rss.xml"), 1u);   // announced twice, probed once
    EXPECT_EQ(s.hits("/feeds/missing.xml"), 1u);
    for (const char* p : {"/feeds/caps-type.xml", "/feeds/caps-rel.xml", "/feeds/feed.json"}) EXPECT_EQ(s.hits(p), 0u) << p;
    expect_reader_agent(s);
}

TEST(DiscoveryLinks, RelativeAddressesJoinThePageAddress) {
    // The port and the sub-folder matter here: a join that drops either one gives a wrong address
    // in the cases below.
    const std::string page = "http://127.0.0.1:8123/blog/sub/index.html";
    auto links = [](const std::string& html, const std::string& base) {
        return rss::parse_feed_links(html, base);
    };
    // The quote character is a parameter so that single-quoted attributes go through the same
    // checks.
    auto tag = [](const std::string& href, const std::string& q = "\"") {
        return "<link rel=" + q + "alternate" + q + " type=" + q + "application/rss+xml" + q + " href=" + q + href + q + ">";
    };
    // "httpfeed.xml" starts with "http" but is still a relative name. "?q=1" keeps the page's file
    // name, "//cdn.example/f.xml" borrows only the scheme, and "&amp;" in an href is decoded
    // before the join.
    EXPECT_EQ(links(tag("feed.xml") + tag("/root.xml") + tag("httpfeed.xml") + tag("?q=1") + tag("//cdn.example/f.xml") +
                        tag("https://other.example/a.xml") + tag("feed.xml?a=1&amp;b=2", "'"),
                    page),
              (std::vector<std::string>{"http://127.0.0.1:8123/blog/sub/feed.xml", "http://127.0.0.1:8123/root.xml",
                                        "http://127.0.0.1:8123/blog/sub/httpfeed.xml",
                                        "http://127.0.0.1:8123/blog/sub/index.html?q=1", "http://cdn.example/f.xml",
                                        "https://other.example/a.xml", "http://127.0.0.1:8123/blog/sub/feed.xml?a=1&b=2"}));
    // The first <base href> counts, itself resolved against the page.
    EXPECT_EQ(links("<BASE HREF=\"../other/\"><base href=\"/ignored/\">" + tag("b.xml"), page),
              std::vector<std::string>{"http://127.0.0.1:8123/blog/other/b.xml"});
    // <basefont> is no <base>; a tag without href, or without "alternate", is skipped.
    EXPECT_EQ(links("<basefont href=\"/x/\"><link rel=\"alternate\" type=\"application/rss+xml\">"
                    "<link rel=\"me\" type=\"application/rss+xml\" href=\"a.xml\">" + tag("c.xml"),
                    page),
              std::vector<std::string>{"http://127.0.0.1:8123/blog/sub/c.xml"});
    // An unterminated tag ends the walk.
    EXPECT_TRUE(links("<link rel=\"alternate\" type=\"application/rss+xml\" href=\"x.xml\"", page).empty());
}

// Candidates are joined to the address reached after the redirect. Joined to /old, feed.xml would
// become /feed.xml, which this server has no route for.
TEST_F(Discovery, RelativeCandidatesFollowTheRedirectedPage) {
    FeedServer s;
    s.route("/old", Route{.status = 301, .body = "", .location = "/blog/sub/index.html"});
    s.route("/blog/sub/index.html",
            html("<link rel=\"alternate\" type=\"application/rss+xml\" href=\"feed.xml\">"
                 "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"httpfeed.xml\">"));
    s.route("/blog/sub/feed.xml", Route{.body = rss("Sub")});
    s.route("/blog/sub/httpfeed.xml", Route{.body = rss("Odd name")});
    json got = commands.ok("discover_feed", {{"url", s.url("/old")}});
    EXPECT_EQ(got, json({{{"url", s.url("/blog/sub/feed.xml")}, {"title", "Sub"}, {"feedType", "rss"}},
                         {{"url", s.url("/blog/sub/httpfeed.xml")}, {"title", "Odd name"}, {"feedType", "rss"}}}));
}

// The limit counts probes made, not feeds found: each probe here fails with 404 and the search
// still stops after twenty.
TEST_F(Discovery, AtMostTwentyCandidatesAreProbed) {
    FeedServer s;
    std::string page;
    for (int i = 0; i < 30; ++i) {
        std::string p = "/f" + std::to_string(i) + ".xml";
        page += "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"" + p + "\">";
        s.route(p, Route{.status = 404, .body = ""});
    }
    s.route("/page", html(page));
    // A readable page whose candidates all fail gives an empty list, not an error.
    EXPECT_EQ(commands.ok("discover_feed", {{"url", s.url("/page")}}), json::array());
    size_t probed = 0;
    for (int i = 0; i < 30; ++i) probed += s.hits("/f" + std::to_string(i) + ".xml");
    EXPECT_EQ(probed, 20u);
    // The first twenty in page order are f0 to f19, so f20 is the first one left alone.
    EXPECT_EQ(s.hits("/f19.xml"), 1u);
    EXPECT_EQ(s.hits("/f20.xml"), 0u);
}

TEST_F(Discovery, APublicPageCannotAimProbesAtLocalServices) {
    // Makes the second loopback address count as public. The setting is global, so it is cleared
    // again at the end of the test.
    http::set_test_public_addresses({"127.0.0.2"});
    FeedServer local;  // 127.0.0.1: a local service
    local.route("/feed.xml", Route{.body = rss("Local")});
    FeedServer pub("127.0.0.2");
    const std::string local_port = std::to_string(local.port());
    // Four candidates: the local service by number, the same service by the name localhost, a
    // redirect on the public host that leads to it, and the public host's own feed. Only the last
    // may be reported.
    pub.route("/page", html("<link rel=\"alternate\" type=\"application/rss+xml\" href=\"" + local.url("/feed.xml") + "\">"
                            "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"http://localhost:" + local_port +
                            "/feed.xml\">"
                            "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/hop\">"
                            "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/own.xml\">"));
    // The address of /hop passes the check because it is on the public host; the local target
    // shows up only in the redirect, so the guard has to look at that step too.
    pub.route("/hop", Route{.status = 302, .body = "", .location = local.url("/feed.xml")});
    pub.route("/own.xml", Route{.body = rss("Public")});

    json got = commands.ok("discover_feed", {{"url", pub.url("/page")}});
    EXPECT_EQ(got, json({{{"url", pub.url("/own.xml")}, {"title", "Public"}, {"feedType", "rss"}}}));
    // Checks that no request was sent at all. Looking at the result alone would miss a probe whose
    // answer was thrown away.
    EXPECT_TRUE(local.requests().empty());
    // The hop itself was requested once, so it was the redirect that was refused, not the link.
    EXPECT_EQ(pub.hits("/hop"), 1u);

    // A page that is itself on a local host may name local feeds.
    local.route("/page", html("<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/feed.xml\">"));
    // The same local feed that was refused above is accepted here, because the page naming it is
    // local as well.
    EXPECT_EQ(commands.ok("discover_feed", {{"url", local.url("/page")}}),
              json({{{"url", local.url("/feed.xml")}, {"title", "Local"}, {"feedType", "rss"}}}));
    http::set_test_public_addresses({});
}

TEST_F(Discovery, AFeedAddressIsOneRequestAndErrorsAreNamed) {
    FeedServer s;
    s.route("/feed", Route{.content_type = "application/atom+xml", .body = atom("Direct")});
    s.route("/gone", Route{.status = 410, .body = ""});
    EXPECT_EQ(commands.ok("discover_feed", {{"url", s.url("/feed")}}),
              json({{{"url", s.url("/feed")}, {"title", "Direct"}, {"feedType", "atom"}}}));
    // The first answer already parses as a feed, so it is used directly and no second fetch reads
    // it as a page.
    EXPECT_EQ(s.requests().size(), 1u);
    expect_reader_agent(s);

    // The address is trimmed first, so blanks alone count as empty.
    EXPECT_EQ(commands.err("discover_feed", {{"url", " \t"}}), "URL cannot be empty");
    EXPECT_EQ(commands.err("discover_feed", {{"url", s.url("/gone")}}), "HTTP error: 410 Gone");
    // rfind(prefix, 0) == 0 means "starts with"; the rest of the message is left open. The address
    // lacks a scheme.
    EXPECT_EQ(commands.err("discover_feed", {{"url", "example.com/feed"}}).rfind("Invalid URL: ", 0), 0u);
}

TEST(DiscoveryFallback, TheResolverIsAskedWhenThePageAnnouncesNothing) {
    testing_support::ScopedNoProxy no_proxy;
    FeedServer s;
    s.route("/r/Rust", html("<html><head><title>r/Rust</title></head></html>"));
    s.route("/r/rust.rss", Route{.content_type = "application/atom+xml", .body = atom("Rust community")});
    http::set_test_routing({testing_support::route_to("www.reddit.com", 80, s.port())}, std::nullopt);
    {
        // The inner scope destroys the library and its commands before the global routing is
        // cleared.
        feed_library::Library lib;
        feed_library::Commands commands{lib};
        // The page has no link tags, so the feed address comes from the resolver, which turns
        // /r/Rust into /r/rust.rss with the name in lower case.
        EXPECT_EQ(commands.ok("discover_feed", {{"url", "http://www.reddit.com/r/Rust"}}),
                  json({{{"url", "http://www.reddit.com/r/rust.rss"}, {"title", "Rust community"}, {"feedType", "atom"}}}));
    }
    http::set_test_routing({}, std::nullopt);
    // One hit is the probe as a feed and the other is the read as a page; the resolver is asked
    // only after both.
    EXPECT_EQ(s.hits("/r/Rust"), 2u);
    EXPECT_EQ(s.hits("/r/rust.rss"), 1u);
    expect_reader_agent(s);
}

TEST_F(Discovery, Preview) {
    FeedServer s;
    std::string items;
    // Eight items are more than a preview shows. i stays a single digit, so "0" plus i makes a
    // valid two-digit day.
    for (int i = 1; i <= 8; ++i)
        items += "<item><title>Item " + std::to_string(i) + " &amp;amp; more</title><link>https://site.example/" +
                 std::to_string(i) + "</link><pubDate>Mon, 0" + std::to_string(i) + " Jan 2024 00:00:00 GMT</pubDate></item>";
    // The text is escaped twice. The XML parser turns "&amp;amp;" into "&amp;", and a second
    // decoding of the title gives "&", so the preview shows "Tom & Jerry".
    s.route("/eight.xml", Route{.body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Tom &amp;amp; Jerry</title>"
                                        "<description>News &amp;lt;daily&amp;gt; &amp;bogus;</description>"
                                        "<link>https://site.example/</link><image><url>https://site.example/icon.png</url></image>" +
                                        items + "</channel></rss>"});
    // The first entry has a link and a date but no title, the second only a title, so each missing
    // field is covered. The feed offers both a logo and an icon.
    s.route("/atom.xml",
            Route{.content_type = "application/atom+xml",
                  .body = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>AT&amp;T news</title>"
                          "<subtitle>Sub</subtitle><logo>https://site.example/logo.png</logo>"
                          "<icon>https://site.example/icon.ico</icon>"
                          "<entry><id>a</id><updated>2024-01-02T00:00:00Z</updated><link href=\"https://site.example/a\"/></entry>"
                          "<entry><id>b</id><title>Only</title></entry></feed>"});
    s.route("/logo.xml", Route{.content_type = "application/atom+xml",
                               .body = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><logo>https://site.example/logo.png</logo></feed>"});
    s.route("/page.html", html("<html><body>Not a feed</body></html>"));

    json eight = commands.ok("preview_feed", {{"url", " " + s.url("/eight.xml") + " "}});
    EXPECT_EQ(eight["title"], "Tom & Jerry");
    // This is the description as it stands after the XML layer alone: "&lt;" remains an entity and
    // the unknown "&bogus;" is kept.
    EXPECT_EQ(eight["description"], "News &lt;daily&gt; &bogus;");
    EXPECT_EQ(eight["siteUrl"], "https://site.example/");
    EXPECT_EQ(eight["iconUrl"], "https://site.example/icon.png");
    // Eight items are cut to the first five in feed order.
    ASSERT_EQ(eight["items"].size(), 5u);
    // The item's title is decoded twice like the feed's, and 1704067200 is 1 January 2024, 00:00
    // UTC, in seconds.
    EXPECT_EQ(eight["items"][0], json({{"title", "Item 1 & more"}, {"url", "https://site.example/1"}, {"publishedAt", 1704067200}}));
    EXPECT_EQ(eight["items"][4]["url"], "https://site.example/5");

    json a = commands.ok("preview_feed", {{"url", s.url("/atom.xml")}});
    // "AT&T" is rejected by the strict decoder after the XML layer and stays as it is.
    EXPECT_EQ(a, json({{"title", "AT&T news"},
                       {"description", "Sub"},
                       {"siteUrl", nullptr},
                       {"iconUrl", "https://site.example/icon.ico"},
                       {"items",
                        {{{"title", "(Untitled)"}, {"url", "https://site.example/a"}, {"publishedAt", 1704153600}},
                         {{"title", "Only"}, {"url", nullptr}, {"publishedAt", nullptr}}}}}));
    // With no icon in the feed, the logo takes its place.
    EXPECT_EQ(commands.ok("preview_feed", {{"url", s.url("/logo.xml")}})["iconUrl"], "https://site.example/logo.png");

    EXPECT_EQ(commands.err("preview_feed", {{"url", s.url("/page.html")}}).rfind("Failed to parse feed: ", 0), 0u);
    // Without a scheme the preview fails in its fetch step, so the prefix differs from the
    // "Invalid URL: " of discover_feed.
    EXPECT_EQ(commands.err("preview_feed", {{"url", "site.example/feed"}}).rfind("Failed to fetch feed: ", 0), 0u);
    EXPECT_EQ(commands.err("preview_feed", {{"url", ""}}), "URL cannot be empty");
    expect_reader_agent(s);
}

}  // namespace
