// Aggregator and alert link resolution: the offline decoding as a table, the
// online path against a TLS server that the aggregator's host is routed to
// (URL, Host and SNI unchanged), and the feed writer through its seam.
#include "url_resolver/url_resolver.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "clips/db/clips_state.h"
#include "rss/seams.h"
#include "rss/writer.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "url_resolver/google_alerts.h"
#include "url_resolver/google_news.h"

namespace {

using testing_support::FeedServer;
using testing_support::Route;
namespace gn = url_resolver::google_news;

// Unpadded, with "-" and "_" as the last two symbols. Bits shifted out at the top of acc were
// already written, so its overflow does no harm on long input.
std::string base64url(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += abc[(acc >> bits) & 63];
        }
    }
    // Left-over bits are filled with zeros on the right. The single byte 0x41 gives 010000 and
    // then 01, which becomes 010000 as well: "QQ".
    if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
    return out;
}

const std::string kPrefix = "\x08\x13\x22";
// The length is passed because the last byte is zero, where a plain C string would end.
const std::string kSuffix("\xD2\x01\x00", 3);

std::string payload(std::string_view text, bool framed = true) {
    std::string p = framed ? kPrefix : "";
    p += static_cast<char>(text.size());
    p += text;
    if (framed) p += kSuffix;
    return p;
}

// The query is there on purpose: it must not become part of the id.
std::string article(std::string_view id) { return "https://news.google.com/rss/articles/" + std::string(id) + "?oc=5"; }

TEST(GoogleNews, DecodesArticleIds) {
    std::string long_text = "https://example.com/" + std::string(200, 'a');
    // The first byte, 0x90 or 144, serves as the index of the last byte taken, and the text starts
    // at index 2. That gives 144 - 2 + 1 = 143 bytes, or 0x8F, out of the 220 in long_text. A
    // payload that ends earlier is taken to its end.
    std::string long_form = std::string("\x90\x01", 2) + long_text;
    struct Case {
        std::string name;
        std::string id;
        std::optional<std::string> text;  // nullopt: the error below
        std::string error;
    };
    // The rows also fix what happens at the edges. A lone length byte below 0x80 yields empty
    // text, but a lone one from 0x80 up is an error, since its text would start past the end. Text
    // that is valid UTF-8 is kept, and otherwise each byte is read as Latin-1, so 0xE9 becomes the
    // two bytes C3 A9. The suffix is removed before the end is worked out, so it can't leak into a
    // shorter text.
    for (const auto& c : std::vector<Case>{
             {"prefix and suffix", base64url(payload("https://example.com/a")), "https://example.com/a", ""},
             {"bare record", base64url(payload("https://example.com/b", false)), "https://example.com/b", ""},
             {"0x90 length byte: indexes 2..0x90", base64url(long_form), long_form.substr(2, 0x8F), ""},
             {"0x90 length byte, shorter payload", base64url(std::string("\x90\x01", 2) + "https://e.com/x"),
              "https://e.com/x", ""},
             {"0xFF length byte, suffix dropped before the end is taken",
              base64url(kPrefix + std::string("\xFF\x01", 2) + "https://e.com/x" + kSuffix), "https://e.com/x", ""},
             {"one byte below 0x80", base64url("\x41"), "", ""},
             {"one byte of 0x80 or more", base64url("\x90"), std::nullopt, "Empty decoded string"},
             {"prefix only", base64url(kPrefix), std::nullopt, "Empty decoded string"},
             {"empty id", "", std::nullopt, "Empty decoded string"},
             {"token payload", base64url(payload("AU_yqLtoken")), "AU_yqLtoken", ""},
             {"UTF-8 address", base64url(payload("https://例え.jp/記事")), "https://例え.jp/記事", ""},
             {"Latin-1 address", base64url(payload("https://e.com/caf\xE9")), "https://e.com/caf\xC3\xA9", ""},
             {"padding", base64url(payload("https://e.com/")) + "=", std::nullopt, "Base64 decode failed: invalid symbol '='"},
         }) {
        auto r = gn::decode_google_news_base64(c.id);
        if (c.text) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(*r, *c.text) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            // Only the start is compared, so the decoder may add detail after the listed text.
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name;
        }
    }
}

TEST(GoogleNews, OfflineResolutionTakesOnlyHttpAddresses) {
    // A decoded text counts only if it is an http or https address: "http:" and "httpfoo" begin
    // the right way and are still refused. The link itself must use https, spell the host in lower
    // case and have one of the known article paths.
    struct Case {
        std::string link;
        std::optional<std::string> resolved;
    };
    for (const auto& c : std::vector<Case>{
             {article(base64url(payload("https://example.com/a"))), "https://example.com/a"},
             {"https://news.google.com/read/" + base64url(payload("http://example.com/r")), "http://example.com/r"},
             {"https://news.google.com/articles/" + base64url(payload("https://example.com/x")) + "?hl=en",
              "https://example.com/x"},
             {article(base64url(payload("http:"))), std::nullopt},
             {article(base64url(payload("javascript:alert(1)"))), std::nullopt},
             {article(base64url(payload("httpfoo"))), std::nullopt},
             {article(base64url(payload("AU_yqLtoken"))), std::nullopt},
             {article("abc"), std::nullopt},
             {"http://news.google.com/rss/articles/" + base64url(payload("https://example.com/a")), std::nullopt},
             {"https://NEWS.GOOGLE.COM/rss/articles/" + base64url(payload("https://example.com/a")), std::nullopt},
             {"https://news.google.com/topics/" + base64url(payload("https://example.com/a")), std::nullopt},
         }) {
        // The id "abc" decodes to 0x69 and 0xB7: a length byte and a single byte of text, which is
        // no address.
        EXPECT_EQ(url_resolver::try_resolve_url_offline(c.link), c.resolved) << c.link;
    }
    EXPECT_EQ(gn::extract_article_id("https://news.google.com/rss/articles/ABC?oc=5"), "ABC");
    // The id starts after the first "/articles/" and runs to the query, so a second marker stays
    // inside it.
    EXPECT_EQ(gn::extract_article_id("https://news.google.com/rss/articles/A/articles/B"), "A/articles/B");
    EXPECT_EQ(gn::extract_article_id("https://news.google.com/read/R"), "R");
    EXPECT_EQ(gn::extract_article_id("https://news.google.com/home"), std::nullopt);
}

TEST(GoogleAlerts, TakesTheUrlParameterWhenItIsAnAddress) {
    struct Case {
        std::string link;
        std::optional<std::string> resolved;
    };
    for (const auto& c : std::vector<Case>{
             {"https://www.google.com/url?rct=j&sa=t&url=https://example.com/a%3Fb%3D1%26c%3D2&ct=ga",
              "https://example.com/a?b=1&c=2"},
             {"https://www.google.co.jp/url?q=https://q.example/&url=https://u.example/", "https://u.example/"},
             {"https://www.google.com/url?url=https://example.com/a+b", "https://example.com/a b"},
             {"https://www.google.com/url?q=https://q.example/&ved=url=x", std::nullopt},
             {"https://www.google.com/url?url=javascript:alert(1)", std::nullopt},
             {"https://www.google.com/url?url=", std::nullopt},
             {"https://www.google.com/url?url=just%20text", std::nullopt},
             {"https://www.google.com/url?url=http:", std::nullopt},
             {"https://www.google.com/search?url=https://example.com/", std::nullopt},
         }) {
        EXPECT_EQ(url_resolver::try_resolve_url_offline(c.link), c.resolved) << c.link;
    }
    // Without a scheme the link is still recognised as an alert link, but it can't be parsed. The
    // log line is what tells this apart from a link no resolver claims, as both give nullopt.
    testing_support::LogCapture logs;
    EXPECT_EQ(url_resolver::try_resolve_url_offline("www.google.com/url?url=https://example.com/"), std::nullopt);
    EXPECT_TRUE(logs.contains("Failed to parse Google Alerts URL"));
}

TEST(GoogleAlerts, ResolveUrlLeavesFailuresUnchanged) {
    http::Client client;
    for (std::string link : {"https://www.google.com/url?q=https://q.example/&ved=url=x",
                             "https://www.google.com/url?url=javascript:alert(1)", "https://other.example/page"}) {
        // Where the offline function gives nullopt, resolve_url hands back its input, so the
        // caller still has a link to use.
        EXPECT_EQ(runtime::block_on(url_resolver::resolve_url(client, link)), link);
    }
    // Created after the loop, so the count of one below belongs to the next call alone.
    testing_support::LogCapture logs;
    std::string link = "https://www.google.com/url?url=https%3A%2F%2Fexample.com%2Fa";
    EXPECT_EQ(runtime::block_on(url_resolver::resolve_url(client, link)), "https://example.com/a");
    EXPECT_EQ(logs.count("URL resolved successfully"), 1u);
    EXPECT_TRUE(logs.contains("GoogleAlertsResolver"));
}

// The aggregator's host routed to a TLS server made for the test.
class GoogleNewsOnline : public ::testing::Test {
protected:
    // The order is forced: the server needs the certificate, and the client needs the port the
    // server got. The certificate carries the aggregator's name because the client checks it
    // against the host in the URL, and the test CA has to be named for that check to pass.
    void SetUp() override {
        pki = testing_support::make_test_pki(dir.path(), {"news.google.com"});
        server = std::make_unique<FeedServer>(pki.server_cert, pki.server_key);
        http::ClientOptions o;
        o.connect_to = {testing_support::route_to("news.google.com", 443, server->port())};
        o.ca_file = pki.ca_cert.string();
        client = http::Client(o);
    }
    void page(const std::string& path, std::string html) {
        Route r;
        r.content_type = "text/html; charset=utf-8";
        r.body = std::move(html);
        server->route(path, r);
    }
    // Routing the same path again replaces the reply, which BatchReplies relies on for each of its
    // cases.
    void batch_reply(std::string body) {
        Route r;
        r.content_type = "application/json; charset=utf-8";
        r.body = std::move(body);
        server->route(std::string(gn::kBatchExecutePath), r);
    }
    std::string resolve(const std::string& link) { return runtime::block_on(url_resolver::resolve_url(client, link)); }

    // Members are built in this order and destroyed in reverse, so no_proxy spans the life of
    // server and client, and the directory outlives the server that was given certificates from
    // it.
    testing_support::ScopedNoProxy no_proxy;
    testing_support::TempDir dir;
    testing_support::TestPki pki;
    std::unique_ptr<FeedServer> server;
    http::Client client;
    // Decodes to a token, not an address, so the offline step finds nothing and resolve has to go
    // online.
    const std::string id = base64url(payload("AU_yqLXyz-token_1"));
    // The signature holds "+" and "/", which must be percent-encoded in the request body, so a
    // missing escape shows up in the comparison.
    const std::string params_page = R"(<c-wiz><div jscontroller="x" data-n-a-sg="AB-c_d+e/f" data-n-a-ts="1718000000"></div>)";
};

// An independent encoder of the f.req value: libcurl's escaping keeps the
// same unreserved set (letters, digits, "-._~") with upper-case hex.
std::string expected_body(const std::string& id, const std::string& ts, const std::string& sig) {
    // The time stamp goes in as a bare number, the id and the signature as quoted strings.
    std::string inner = R"(["garturlreq",[["X","X",["X","X"],null,null,1,1,"US:en",null,1,null,null,null,null,null,0,1],"X","X",1,[1,1,1],1,1,null,0,0,null,0],")" +
                        id + "\"," + ts + ",\"" + sig + "\"]";
    std::string escaped_inner;
    // The inner array travels as a string inside the outer one, so its quotes and backslashes are
    // escaped once more. It has no control characters, so nothing else needs escaping.
    for (char c : inner) {
        if (c == '"' || c == '\\') escaped_inner += '\\';
        escaped_inner += c;
    }
    std::string value = "[[[\"Fbv4je\",\"" + escaped_inner + "\"]]]";
    char* e = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    std::string out = std::string("f.req=") + e;
    // libcurl allocated the text, so libcurl has to free it, after it was copied into out.
    curl_free(e);
    return out;
}

TEST_F(GoogleNewsOnline, SecondPageAfterA404AndTheExactBatchBody) {
    page("/rss/articles/" + id, params_page);  // "/articles/{id}" has no route: 404
    batch_reply(")]}'\n\n[[\"wrb.fr\",\"Fbv4je\",\"[\\\"garturlres\\\",\\\"https:\\/\\/publisher.example\\/a?b\\u003d1\\u0026c\\u003d2\\\",1]\"]]");
    testing_support::LogCapture logs;
    EXPECT_EQ(resolve(article(id)), "https://publisher.example/a?b=1&c=2");
    auto log = server->requests();
    // Stops here if a request is missing or extra, since the lines below index the list. The order
    // is the first page, then the second, then the POST.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/articles/" + id);
    EXPECT_EQ(log[1].path, "/rss/articles/" + id);
    EXPECT_EQ(log[2].method, "POST");
    EXPECT_EQ(log[2].path, gn::kBatchExecutePath);
    // The whole body is compared, so a changed separator, escape or hex case fails too.
    EXPECT_EQ(log[2].body, expected_body(id, "1718000000", "AB-c_d+e/f"));
    EXPECT_EQ(log[2].headers["Content-Type"], "application/x-www-form-urlencoded;charset=UTF-8");
    EXPECT_EQ(log[2].headers["Host"], "news.google.com");
    EXPECT_EQ(log[2].headers["User-Agent"], std::string(http::kDefaultUserAgent));
    EXPECT_TRUE(logs.contains("URL resolved successfully"));
}

TEST_F(GoogleNewsOnline, BatchReplies) {
    // The first page has the parameters here, so each case differs only in the batch reply.
    page("/articles/" + id, params_page);
    // The search for the address starts after the first blank line, or at the beginning if there
    // is none. A marker ahead of the blank line is therefore ignored. An address without its
    // closing quote counts as not found, and one that isn't http or https is dropped.
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> resolved;  // nullopt: the link stays
    };
    for (const auto& c : std::vector<Case>{
             {"plain", ")]}'\n\n[[\"garturlres\",\"https://publisher.example/plain\",1]]", "https://publisher.example/plain"},
             {"only after the blank line", "[\"garturlres\",\"https://before.example/\"]\n\n[\"garturlres\",\"https://after.example/\"]",
              "https://after.example/"},
             {"no blank line", "[\"garturlres\",\"https://whole.example/\"]", "https://whole.example/"},
             {"marker-less", ")]}'\n\n[[\"wrb.fr\",\"Fbv4je\",null]]", std::nullopt},
             {"marker without closing quote", ")]}'\n\n[\"garturlres\",\"https://open.example", std::nullopt},
             {"not an address", ")]}'\n\n[\"garturlres\",\"javascript:alert(1)\"]", std::nullopt},
         }) {
        batch_reply(c.reply);
        // Made anew for each case, so a message from an earlier one can't satisfy the check below.
        testing_support::LogCapture logs;
        std::string link = article(id);
        EXPECT_EQ(resolve(link), c.resolved.value_or(link)) << c.name;
        // The case's name picks the check: the two names containing "marker" are those where no
        // address can be extracted. Renaming a case can switch its log check on or off.
        if (std::string_view(c.name).find("marker") != std::string_view::npos) {
            EXPECT_TRUE(logs.contains("Failed to extract URL from batchexecute response")) << c.name;
        }
    }
    // The first page answered every time: the second was never asked for.
    EXPECT_EQ(server->hits("/rss/articles/" + id), 0u);
    // One per case above, so adding a case means raising this number. It also shows that
    // parameters aren't kept between calls.
    EXPECT_EQ(server->hits("/articles/" + id), 6u);
}

TEST_F(GoogleNewsOnline, MissingParamsOrFailingBatchKeepTheLink) {
    std::string link = article(id);
    // Each page has one half of the parameters. Halves from different pages must not be combined,
    // so no batch request is sent.
    page("/articles/" + id, "<div data-n-a-ts=\"1\"></div>");
    page("/rss/articles/" + id, "<div data-n-a-sg=\"s\"></div>");
    EXPECT_EQ(resolve(link), link);
    EXPECT_EQ(server->hits(std::string(gn::kBatchExecutePath)), 0u);

    // Now the parameters are complete and the batch request itself fails. The single hit below
    // shows that it isn't tried again.
    page("/articles/" + id, params_page);
    Route failing;
    failing.status = 500;
    server->route(std::string(gn::kBatchExecutePath), failing);
    EXPECT_EQ(resolve(link), link);
    EXPECT_EQ(server->hits(std::string(gn::kBatchExecutePath)), 1u);
}

TEST(FeedWriter, StoresResolvedAggregatorLinks) {
    testing_support::TempDir dir;
    auto opened = clips::db::ClipsState::open_at(dir.path() / "farrowlune.db");
    // Opening gives either the state or something else, and std::get would throw on the latter, so
    // this stops the test first.
    ASSERT_TRUE(std::holds_alternative<clips::db::ClipsState>(opened));
    auto state = std::get<clips::db::ClipsState>(std::move(opened));
    // One link that can be decoded offline and one that holds only a token. The writer must
    // replace the first and store the second as it came.
    std::string decodable = article(base64url(payload("https://publisher.example/story")));
    std::string token = article(base64url(payload("AU_yqLtoken")));
    // Checks the function the writer reaches through the seam, so that a failure further down
    // points to the writer itself.
    ASSERT_EQ(rss::try_resolve_url_offline(decodable), "https://publisher.example/story");

    rss::ParsedFeed feed;
    for (const auto& [guid, link] : {std::pair{"1", decodable}, std::pair{"2", token}}) {
        rss::FeedEntry e;
        e.id = guid;
        e.title = "t";
        e.links.push_back({link, std::nullopt, std::nullopt});
        feed.entries.push_back(e);
    }
    auto db = state.lock();
    // The items need a feed to belong to. As the first row of a fresh database it is expected to
    // have id 1, the number passed to the writer below.
    ASSERT_TRUE(db->execute("INSERT INTO feeds (url, created_at) VALUES ('https://news.google.com/rss', 1)").ok());
    auto written = rss::write_fetched_feed_to_db(*db, 1, feed, "", 100, 0);
    ASSERT_TRUE(written.ok()) << written.error();
    // A missing row turns into an empty string and so fails as a mismatch.
    EXPECT_EQ(db->query_scalar<std::string>("SELECT url FROM feed_items WHERE guid = '1'").value_or(""),
              "https://publisher.example/story");
    EXPECT_EQ(db->query_scalar<std::string>("SELECT url FROM feed_items WHERE guid = '2'").value_or(""), token);
}

}  // namespace
