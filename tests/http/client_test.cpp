// The shared HTTP client against loopback servers: limits, refused
// protocols, redirects, status handling, TLS and redaction.
#include "http/client.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "logging/logging.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FeedServer;
using testing_support::Route;

Route text(std::string body, int status = 200) {
    Route r;
    r.status = status;
    r.content_type = "text/plain";
    r.body = std::move(body);
    return r;
}

http::Request at(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

class HttpClientTest : public ::testing::Test {
protected:
    testing_support::ScopedNoProxy no_proxy;
    FeedServer server;
    http::Client client;
};

TEST_F(HttpClientTest, SendsTheUserAgentAndKeepsNoCookies) {
    Route r = text("hello");
    r.headers["Set-Cookie"] = "session=abc; Path=/";
    server.route("/a", r);
    for (int i = 0; i < 2; ++i) {
        auto resp = client.get(server.url("/a"));
        ASSERT_TRUE(resp.ok()) << resp.error();
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, "hello");
        EXPECT_EQ(resp->content_type(), "text/plain");
    }
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].headers["User-Agent"], std::string(http::kDefaultUserAgent));
    EXPECT_EQ(log[1].headers.count("Cookie"), 0u);
}

TEST_F(HttpClientTest, ErrorStatusEndsBeforeTheBody) {
    struct Case { int status; const char* text; };
    for (auto [status, expected] : std::vector<Case>{{404, "404 Not Found"},
                                                      {500, "500 Internal Server Error"},
                                                      {304, "304 Not Modified"},
                                                      {599, "599 <unknown status code>"}}) {
        server.route("/s", text(std::string(100000, 'x'), status));
        auto resp = client.get(server.url("/s"));
        ASSERT_TRUE(resp.ok()) << resp.error();
        EXPECT_EQ(resp->status, status);
        EXPECT_TRUE(resp->body.empty());
        EXPECT_EQ(http::status_text(resp->status), expected);
    }
    http::Request req;
    req.url = server.url("/s");
    req.read_error_body = true;
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->body.size(), 100000u);
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    for (int i = 0; i < 11; ++i) {
        Route r = text("", 302);
        r.location = "/r" + std::to_string(i + 1);
        server.route("/r" + std::to_string(i), r);
    }
    server.route("/r11", text("arrived"));
    auto ten = client.get(server.url("/r1"));
    ASSERT_TRUE(ten.ok()) << ten.error();
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(ten->effective_url, server.url("/r11"));

    auto eleven = client.exchange(at(server.url("/r0")));
    ASSERT_TRUE(eleven.second);
    EXPECT_EQ(eleven.second->at, http::FailedAt::Send);
    EXPECT_NE(eleven.second->message.find("too many redirects"), std::string::npos) << eleven.second->message;
}

TEST_F(HttpClientTest, RefusesProtocolsOtherThanHttpAndHttpsAlsoOnRedirect) {
    testing_support::TempDir dir;
    std::string secret_file = (dir.path() / "secret.txt").string();
    FILE* f = std::fopen(secret_file.c_str(), "w");
    std::fputs("TOP-SECRET", f);
    std::fclose(f);
    for (std::string target : {"file://" + secret_file, std::string("gopher://127.0.0.1:1/x"),
                               std::string("ftp://127.0.0.1:1/x")}) {
        Route r = text("", 302);
        r.location = target;
        server.route("/evil", r);
        auto [resp, failure] = client.exchange(at(server.url("/evil")));
        ASSERT_TRUE(failure) << target;
        EXPECT_FALSE(resp);
        EXPECT_EQ(failure->at, http::FailedAt::Send);
        EXPECT_EQ(failure->message.find("TOP-SECRET"), std::string::npos);
    }
    for (std::string direct : {"file://" + secret_file, std::string("gopher://127.0.0.1/"), std::string("ftp://x/")}) {
        auto r = client.get(direct);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("URL scheme is not allowed"), std::string::npos) << r.error();
    }
}

TEST_F(HttpClientTest, BodyCapFailsCleanly) {
    Route endless = text(std::string(1 << 20, 'a'));
    endless.endless = true;
    server.route("/endless", endless);
    server.route("/big", text(std::string(5 << 20, 'b')));

    auto [r1, f1] = client.exchange(at(server.url("/endless?key=secret")));
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->at, http::FailedAt::Body);
    EXPECT_EQ(f1->message, "error reading response body for url (" + server.url("/endless?key=secret") +
                               "): response body exceeds the limit of 33554432 bytes");

    http::Request req = at(server.url("/big"));
    req.max_body = http::kJsonBodyLimit;
    auto [r2, f2] = client.exchange(req);
    ASSERT_TRUE(f2);
    EXPECT_NE(f2->message.find("exceeds the limit of 4194304 bytes"), std::string::npos);
    req.max_body = std::nullopt;
    EXPECT_TRUE(client.send(req).ok());
}

TEST_F(HttpClientTest, ABodyThatDripsPastTheTotalLimitTimesOut) {
    Route slow = text(std::string(1000, 'd'));
    slow.drip_every = 100ms;
    server.route("/slow", slow);
    auto start = std::chrono::steady_clock::now();
    auto [resp, failure] = client.exchange(at(server.url("/slow")));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->at, http::FailedAt::Body);
    EXPECT_EQ(failure->message.rfind("error reading response body for url (" + server.url("/slow") + "): ", 0), 0u)
        << failure->message;
    EXPECT_NE(failure->message.find("timed out"), std::string::npos) << failure->message;
    EXPECT_GE(elapsed, 14500ms);
    EXPECT_LT(elapsed, 30s);
}

TEST_F(HttpClientTest, APortThatNeverAcceptsHitsTheConnectTimeout) {
    testing_support::NeverAcceptingPort port;
    auto start = std::chrono::steady_clock::now();
    auto [resp, failure] = client.exchange(at("http://127.0.0.1:" + std::to_string(port.port()) + "/"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->at, http::FailedAt::Send);
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 14s) << failure->message;
}

TEST_F(HttpClientTest, RefusesHeadersHoldingLineBreaksOrNulBeforeSending) {
    server.route("/h", text("reached"));
    struct Case {
        std::string name;
        std::string value;
        std::string error;
    };
    const std::string name_error = "builder error: header name holds a CR, LF or NUL character";
    const std::string value_error = "builder error: value of header X-Note holds a CR, LF or NUL character";
    const std::vector<Case> cases = {
        {"X-Note\r", "a", name_error},
        {"X-Note\nHost: evil.example", "a", name_error},
        {std::string("X-No\0te", 7), "a", name_error},
        {"X-Note", "a\r\nX-Injected: 1", value_error},
        {"X-Note", "a\nGET /other HTTP/1.1", value_error},
        {"X-Note", "a\rb", value_error},
        {"X-Note", std::string("a\0b", 3), value_error},
    };
    for (const auto& c : cases) {
        http::Request req = at(server.url("/h?token=t0p"));
        req.headers = {{"Accept", "text/plain"}, {c.name, c.value}};
        auto [resp, failure] = client.exchange(req);
        ASSERT_TRUE(failure) << c.error;
        EXPECT_FALSE(resp);
        EXPECT_EQ(failure->at, http::FailedAt::Send);
        EXPECT_EQ(failure->message, "error sending request for url (" + server.url("/h?token=t0p") + "): " + c.error);
    }
    EXPECT_TRUE(server.requests().empty());

    // Other control characters and non-ASCII bytes are the caller's business.
    http::Request fine = at(server.url("/h"));
    fine.headers = {{"X-Note", "tab\there \xc3\xa9"}};
    auto ok = client.send(fine);
    ASSERT_TRUE(ok.ok()) << ok.error();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers["X-Note"], "tab\there \xc3\xa9");
}

// Failure texts reach the user: the address shows as given, query values
// included, but never a password. Log lines take user-info and query
// values out of every web address in them.
TEST_F(HttpClientTest, ErrorTextsShowTheAddressAsGivenAndLogLinesRedactIt) {
    testing_support::NeverAcceptingPort port;
    struct Case {
        std::string url;
        std::string shown;   // in the failure text
        std::string logged;  // in a log line quoting the failure text
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:1/rss/search?q=tides&hl=en-US", "http://127.0.0.1:1/rss/search?q=tides&hl=en-US",
         "http://127.0.0.1:1/rss/search?q=REDACTED&hl=REDACTED"},
        {"http://alice:hunter2@127.0.0.1:1/feed?token=s3cr3t&x", "http://alice:***@127.0.0.1:1/feed?token=s3cr3t&x",
         "http://REDACTED@127.0.0.1:1/feed?token=REDACTED&x"},
        {"http://bob@127.0.0.1:1/plain", "http://bob@127.0.0.1:1/plain", "http://REDACTED@127.0.0.1:1/plain"},
        {"http://127.0.0.1:1/page#frag", "http://127.0.0.1:1/page#frag", "http://127.0.0.1:1/page"},
    };
    testing_support::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = client.get(c.url);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("error sending request for url (" + c.shown + "): ", 0), 0u) << r.error();
        EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
        logs.clear();
        logging::warn("farrowlune::test", "Failed: " + r.error(), {logging::str("error", r.error())});
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Failed: error sending request for url (" + c.logged + "): "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("error=\"error sending request for url (" + c.logged + "): "), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(http::redact_url("https://u:p@h/a?k=v#frag"), "https://REDACTED@h/a?k=REDACTED");
    EXPECT_EQ(http::redact_url("not a url"), "<unparsable url>");
    EXPECT_EQ(http::display_url("not a url"), "<unparsable url>");
}

TEST(RedactUrlsInText, OnlyWhatAnAddressShouldNotShowInALog) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no address here", "no address here"},
        {"plain https://example.org/feed.xml stays", "plain https://example.org/feed.xml stays"},
        {"a query: https://h.example/s?q=a+b&n=1.", "a query: https://h.example/s?q=REDACTED&n=REDACTED."},
        {"(HTTP://H.example/?q=x), then", "(http://h.example/?q=REDACTED), then"},
        {"two: http://a.example/?k=1 and http://b.example/?k=2", "two: http://a.example/?k=REDACTED and http://b.example/?k=REDACTED"},
        {"\"https://u:pw@h.example/p\"", "\"https://REDACTED@h.example/p\""},
        {"mail me@h.example, see https://h.example/a@b", "mail me@h.example, see https://h.example/a@b"},
        {"other schemes farrowlune://search?q=moon stay", "other schemes farrowlune://search?q=moon stay"},
        {"ends the text https://h.example/?t=abc", "ends the text https://h.example/?t=REDACTED"},
        {"already https://h.example/?t=REDACTED", "already https://h.example/?t=REDACTED"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::redact_urls_in_text(c.text), c.logged) << c.text;
}

TEST(HttpClientTls, VerifiesAgainstTheTrustedCaOnly) {
    testing_support::ScopedNoProxy no_proxy;
    testing_support::TempDir dir;
    auto pki = testing_support::make_test_pki(dir.path());
    FeedServer tls(pki.server_cert, pki.server_key);
    tls.route("/t", text("secure"));

    http::Client untrusting;
    auto refused = untrusting.get(tls.url("/t"));
    ASSERT_FALSE(refused.ok());

    http::ClientOptions o;
    o.ca_file = pki.ca_cert.string();
    http::Client trusting(o);
    auto ok = trusting.get(tls.url("/t"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->body, "secure");
}

TEST(HttpAddressGuard, ClassifiesAddresses) {
    for (const char* a : {"127.0.0.1", "127.9.9.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                          "169.254.169.254", "0.0.0.0", "::", "::1", "fe80::1", "fc00::1", "fd12:3456::1",
                          "::ffff:127.0.0.1", "::ffff:192.168.0.1"})
        EXPECT_TRUE(http::is_non_public_address(a)) << a;
    for (const char* a : {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "2001:4860::8888", "::ffff:1.1.1.1"})
        EXPECT_FALSE(http::is_non_public_address(a)) << a;
}

TEST_F(HttpClientTest, TheGuardRefusesLocalTargetsAndRedirectsToThem) {
    http::set_test_public_addresses({"127.0.0.2"});
    FeedServer pub("127.0.0.2");
    pub.route("/ok", text("public"));
    pub.route("/hop", Route{.status = 302, .content_type = "text/plain", .body = "", .location = server.url("/local")});
    server.route("/local", text("local"));
    auto guarded = [](std::string url) {
        http::Request r = at(std::move(url));
        r.public_addresses_only = true;
        return r;
    };
    auto ok = client.send(guarded(pub.url("/ok")));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->body, "public");
    for (const std::string& url : {server.url("/local"), "http://localhost:" + std::to_string(server.port()) + "/local",
                                   pub.url("/hop")}) {
        auto r = client.send(guarded(url));
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_NE(r.error().find("refused to connect to a non-public address"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(server.requests().empty());
    // Without the guard the same request goes through.
    EXPECT_TRUE(client.send(at(server.url("/local"))).ok());
    http::set_test_public_addresses({});
}

// A proxy on loopback: the guard checks where the request goes (the target
// and every redirect), not the proxy's own address.
TEST_F(HttpClientTest, TheGuardBehindALocalProxyChecksTheTargets) {
    http::set_test_public_addresses({"127.0.0.2"});
    FeedServer pub("127.0.0.2");
    FeedServer proxy;  // on 127.0.0.1; answers the absolute-form requests a proxy gets
    proxy.route(pub.url("/ok"), text("public via proxy"));
    proxy.route(pub.url("/hop"), Route{.status = 302, .content_type = "text/plain", .body = "", .location = server.url("/local")});
    proxy.route(server.url("/local"), text("local"));
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    auto guarded = [](std::string url) {
        http::Request r = at(std::move(url));
        r.public_addresses_only = true;
        return r;
    };
    auto ok = client.send(guarded(pub.url("/ok")));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->body, "public via proxy");
    for (const std::string& url : {server.url("/local"), pub.url("/hop")}) {
        auto r = client.send(guarded(url));
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_NE(r.error().find("refused to connect to a non-public address"), std::string::npos) << r.error();
    }
    EXPECT_EQ(proxy.hits(server.url("/local")), 0u);
    ::unsetenv("http_proxy");
    http::set_test_public_addresses({});
}

}  // namespace

namespace {

// A caller's stop: an exchange in flight ends at once (both forms), and one
// asked for after the stop never reaches the server.
TEST_F(HttpClientTest, ACallersStopEndsItsExchangeOnly) {
    Route silent = text("late");
    silent.delay = 20s;
    server.route("/silent", silent);
    server.route("/other", text("fine"));
    for (bool async : {true, false}) {
        SCOPED_TRACE(async ? "exchange_async" : "exchange");
        std::stop_source stop;
        http::Request req = at(server.url("/silent"));
        req.stop = stop.get_token();
        auto stopper = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(300ms);
            stop.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        auto [resp, failure] = async ? runtime::block_on(client.exchange_async(req)) : client.exchange(req);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, http::FailureKind::Stopped);
        EXPECT_NE(failure->message.find(http::kCallerStoppedText), std::string::npos) << failure->message;
        // Others go on.
        auto other = client.get(server.url("/other"));
        ASSERT_TRUE(other.ok()) << other.error();

        const size_t sent = server.requests().size();
        auto refused = runtime::block_on(client.exchange_async(req));
        ASSERT_TRUE(refused.second.has_value());
        EXPECT_EQ(refused.second->kind, http::FailureKind::Stopped);
        EXPECT_EQ(server.requests().size(), sent);
    }
}

}  // namespace
