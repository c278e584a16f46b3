// The article page fetch against loopback servers (public hosts routed to a
// TLS one where the host matters), and the command through farrowlune-driver.
#include "rss/webpage.h"

#include <gtest/gtest.h>

#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;
using testing_support::FeedServer;
using testing_support::Route;

// The content type is a parameter because its charset, or the lack of one, decides how the page is
// decoded.
Route html(std::string body, std::string content_type = "text/html; charset=utf-8") {
    Route r;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

// `to` may be a bare path, which the client resolves against the address that sent the redirect.
Route redirect(std::string to) {
    Route r;
    r.status = 302;
    r.location = std::move(to);
    return r;
}

// Fetches from a loopback server over plain HTTP. `fetch` blocks until the asynchronous call has
// finished, so tests can look at the result and the server's hit counts right after it.
class FetchWebpage : public ::testing::Test {
protected:
    util::Result<rss::WebpageContent> fetch(const std::string& url, const http::Client& client = http::Client()) {
        return runtime::block_on(rss::fetch_webpage(client, url));
    }
    std::string host() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

    testing_support::ScopedNoProxy no_proxy;
    FeedServer server;
};

// A byte order mark for UTF-16 beats the header, then a readable charset label is obeyed even when
// it is wrong, and without one the encoding is guessed from the bytes.
TEST_F(FetchWebpage, DecodesThePageByItsCharsetRule) {
    // The same Japanese word in Shift_JIS, EUC-JP and UTF-8; the last is what a correct decoding
    // yields.
    const std::string sjis = "\x93\xFA\x96\x7B\x8C\xEA";
    const std::string eucjp = "\xC6\xFC\xCB\xDC\xB8\xEC";
    const std::string nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    // The label is obeyed against the content: the two UTF-8 bytes of the accented letter come out
    // as two half-width katakana.
    server.route("/sjis-labelled-utf8", html("caf\xC3\xA9", "text/html; charset=Shift_JIS"));
    server.route("/eucjp", html(eucjp, "text/html"));
    // The label counts in capitals too. Read as UTF-8, the Shift_JIS bytes become five replacement
    // characters around the one valid byte, 7B, which is "{".
    server.route("/capitals", html(sjis, "TEXT/HTML; CHARSET=UTF-8"));
    // The explicit length keeps the zero byte that ends the UTF-16 letter.
    server.route("/bom16", html(std::string("\xFF\xFE\x41\x00", 4), "text/html; charset=iso-8859-1"));
    // In contrast to the UTF-16 mark, the UTF-8 mark stays in the text.
    server.route("/bom8", html("\xEF\xBB\xBFhi", "text/html"));
    server.route("/empty", html("", "text/html"));
    // The stray byte E9 makes the header value unreadable as text, so its utf-8 label is not used
    // and the encoding is guessed.
    server.route("/latin-header", html(sjis, "text/html; charset=utf-8 \xE9"));
    struct Case {
        const char* path;
        std::string text;
    };
    for (const auto& [path, text] : std::vector<Case>{
             {"/sjis-labelled-utf8", "caf\xEF\xBE\x83\xEF\xBD\xA9"},
             {"/eucjp", nihongo},
             {"/capitals", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD{\xEF\xBF\xBD\xEF\xBF\xBD"},
             {"/bom16", "A"},
             {"/bom8", "\xEF\xBB\xBFhi"},
             {"/empty", ""},
             {"/latin-header", nihongo},
         }) {
        auto page = fetch(host() + path);
        ASSERT_TRUE(page.ok()) << path << ": " << page.error();
        EXPECT_EQ(page->html, text) << path;
        EXPECT_EQ(page->final_url, host() + path);
        EXPECT_EQ(page->oembed_url, std::nullopt) << path;
    }
}

TEST_F(FetchWebpage, FailuresReplyTheClientsTexts) {
    Route broken;
    broken.status = 500;
    server.route("/broken", broken);
    // Eleven redirects in a row, from /loop0 to /loop10. Ten are followed, which reaches /loop10;
    // its own redirect is one too many, so /loop11 gets no request. The error names the address
    // first asked for, not the last one reached.
    for (int i = 0; i < 11; ++i) server.route("/loop" + std::to_string(i), redirect("/loop" + std::to_string(i + 1)));
    server.route("/loop11", html("never"));
    struct Case {
        std::string url;
        std::string error;
    };
    for (const auto& [url, error] : std::vector<Case>{
             {host() + "/missing?token=secret", "HTTP status client error (404 Not Found) for url (" + host() + "/missing?token=secret)"},
             {host() + "/broken", "HTTP status server error (500 Internal Server Error) for url (" + host() + "/broken)"},
             {host() + "/loop0", "error sending request for url (" + host() + "/loop0): too many redirects (more than 10)"},
             {"file:///etc/passwd", "error sending request for url (file:///etc/passwd): URL scheme is not allowed"},
             {"ftp://127.0.0.1/x", "error sending request for url (ftp://127.0.0.1/x): URL scheme is not allowed"},
             {"example.com/page",
              "error sending request for url (<unparsable url>): builder error: relative URL without a base"},
         }) {
        auto page = fetch(url);
        ASSERT_FALSE(page.ok()) << url;
        EXPECT_EQ(page.error(), error) << url;
    }
    EXPECT_EQ(server.hits("/loop11"), 0u);
    // Captures only the fetch below. An address that does not parse is logged by the restriction
    // check and then still handed to the client, whose error the table above expects.
    testing_support::LogCapture logs;
    (void)fetch("example.com/page");
    EXPECT_TRUE(logs.contains("Failed to parse URL for domain restriction check"));
}

TEST_F(FetchWebpage, RedirectedPageAnswersWithTheAddressItCameFrom) {
    // Ten redirects are exactly as many as the client follows: /a/r0 to /a/r9, the last leading to
    // the page.
    for (int i = 0; i < 10; ++i)
        server.route("/a/r" + std::to_string(i), redirect(i < 9 ? "/a/r" + std::to_string(i + 1) : "/b/c/final?x=1"));
    server.route("/b/c/final",
                 html(R"(<link rel="alternate" type="application/json+oembed" href="oembed.json?u=1&amp;v=2">)"));
    server.route("/root", html(R"(<link rel="alternate" type="application/json+oembed" href="/oembed?format=json">)"));
    server.route("/proto", html(R"(<link rel="alternate" type="application/json+oembed" href="//Other.Example/o">)"));
    server.route("/abs", html(R"(<link rel="alternate" type="application/json+oembed" href="HTTPS://WWW.YOUTUBE.COM/oembed?url=x">)"));
    auto page = fetch(host() + "/a/r0");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->final_url, host() + "/b/c/final?x=1");
    // The relative link is resolved against the final address under /b/c/, not the first under
    // /a/, and its "&amp;" is decoded.
    EXPECT_EQ(page->oembed_url, host() + "/b/c/oembed.json?u=1&v=2");
    EXPECT_EQ(fetch(host() + "/root")->oembed_url, host() + "/oembed?format=json");
    // A link without a scheme takes that of the page, and the host comes out in lower case.
    EXPECT_EQ(fetch(host() + "/proto")->oembed_url, "http://other.example/o");
    EXPECT_EQ(fetch(host() + "/abs")->oembed_url, "https://www.youtube.com/oembed?url=x");
}

TEST_F(FetchWebpage, AnUnfollowedRedirectAnswersWithItsBody) {
    Route choices = html("<p>pick one</p>");
    choices.status = 300;  // no Location: nothing to follow
    server.route("/choices", choices);
    Route moved = redirect("/elsewhere");
    moved.content_type = "text/html";
    moved.body = "<p>moved</p>";
    server.route("/moved", moved);
    http::ClientOptions no_follow;
    // With no redirects allowed, the 302 is returned as a page with its body, not as the error
    // that too many redirects give.
    no_follow.max_redirects = 0;
    struct Case {
        std::string path;
        http::Client client;
        std::string html;
    };
    for (const auto& c : std::vector<Case>{{"/choices", http::Client(), "<p>pick one</p>"},
                                           {"/moved", http::Client(no_follow), "<p>moved</p>"}}) {
        auto page = fetch(host() + c.path, c.client);
        ASSERT_TRUE(page.ok()) << c.path << ": " << page.error();
        EXPECT_EQ(page->html, c.html) << c.path;
        EXPECT_EQ(page->final_url, host() + c.path);
    }
    EXPECT_EQ(server.hits("/elsewhere"), 0u);
}

// X hosts and the aggregator routed to one TLS server.
class FetchWebpageMapped : public ::testing::Test {
protected:
    // The order matters: the server needs the certificate, and the client options need the
    // server's port and the authority file.
    void SetUp() override {
        pki = testing_support::make_test_pki(dir.path(), {"x.com", "twitter.com", "news.t.co", "news.google.com", "publisher.example"});
        server = std::make_unique<FeedServer>(pki.server_cert, pki.server_key);
        http::ClientOptions o;
        // Sends port 443 of each host to the test server while the address keeps its host name,
        // which the certificate must therefore list.
        for (const char* h : {"x.com", "twitter.com", "news.t.co", "news.google.com", "publisher.example"})
            o.connect_to.push_back(testing_support::route_to(h, 443, server->port()));
        o.ca_file = pki.ca_cert.string();
        client = http::Client(o);
    }
    util::Result<rss::WebpageContent> fetch(const std::string& url) {
        return runtime::block_on(rss::fetch_webpage(client, url));
    }
    testing_support::ScopedNoProxy no_proxy;
    testing_support::TempDir dir;
    testing_support::TestPki pki;
    std::unique_ptr<FeedServer> server;
    http::Client client;
};

// Covers a subdomain and a host in capitals. These hosts all lead to the test server, so an empty
// request list proves that the refusal came first.
TEST_F(FetchWebpageMapped, XPagesAreRefusedBeforeAnyRequest) {
    for (const char* url : {"https://x.com/someone", "https://twitter.com/home", "https://news.t.co/abc",
                            "https://X.COM/i/web/status/123"}) {
        auto page = fetch(url);
        ASSERT_FALSE(page.ok()) << url;
        EXPECT_EQ(page.error(),
                  "CONTENT_FETCH_RESTRICTED: X (Twitter) does not allow direct fetching. Opening the original link is "
                  "recommended.")
            << url;
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(FetchWebpageMapped, AggregatorLinksAreFetchedAsTheirArticle) {
    server->route("/story", html("<p>story</p>"));
    // 08 13 22, length, "https://publisher.example/story", D2 01 00
    const std::string resolvable = "https://news.google.com/rss/articles/CBMiH2h0dHBzOi8vcHVibGlzaGVyLmV4YW1wbGUvc3RvcnnSAQA?oc=5";
    // The aggregator link itself has no route here and would answer 404, so success shows that the
    // publisher's address was fetched instead.
    auto page = fetch(resolvable);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->html, "<p>story</p>");
    EXPECT_EQ(page->final_url, "https://publisher.example/story");

    // A token id whose decoding pages carry no parameters: the link itself is fetched.
    const std::string token_id = "CBMiCUFVX3lxTHRva9IBAA";
    // The route is given without the query, while the final address below keeps its "?oc=5".
    server->route("/rss/articles/" + token_id, html("<p>aggregator page</p>"));
    const std::string unresolved = "https://news.google.com/rss/articles/" + token_id + "?oc=5";
    auto fallback = fetch(unresolved);
    ASSERT_TRUE(fallback.ok()) << fallback.error();
    EXPECT_EQ(fallback->html, "<p>aggregator page</p>");
    EXPECT_EQ(fallback->final_url, unresolved);
}

TEST(FetchWebpageCommand, ThroughTheDriver) {
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    FeedServer server;
    server.route("/page", html(R"(<link rel="alternate" type="application/json+oembed" href="/o.json"><p>x</p>)"));
    std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/page";
    auto env = home.env();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) env[v] = "\x01";
    auto r = testing_support::run_driver(
        {
            call("fetch_webpage", {{"url", page}}),
            call("fetch_webpage", {{"url", page + "/missing"}}),
            call("fetch_webpage", {{"url", "https://t.co/abc"}}),
            call("fetch_webpage", json::object()),
        },
        env);
    auto replies = r.replies();
    // One reply per call, in the order of the calls; the indexes below rely on it.
    ASSERT_EQ(replies.size(), 4u) << r.err;
    // Searched in the raw output because parsed JSON would hide the order of the keys.
    EXPECT_NE(r.out.find(R"({"ok":{"html":"<link rel=\"alternate\" type=\"application/json+oembed\" href=\"/o.json\"><p>x</p>","finalUrl":")" +
                         page + R"(","oembedUrl":"http://127.0.0.1:)" + std::to_string(server.port()) + R"(/o.json"}})"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(replies[1]["err"], "HTTP status client error (404 Not Found) for url (" + page + "/missing)");
    // `rfind` with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(replies[2]["err"].get<std::string>().rfind("CONTENT_FETCH_RESTRICTED: X (Twitter)", 0), 0u);
    EXPECT_TRUE(replies[3].contains("err"));
    // The failed calls do not count towards /page: /page/missing is a path of its own.
    EXPECT_EQ(server.hits("/page"), 1u);
}

}  // namespace
