// The awaitable exchange against the blocking one: the same outcome for
// every kind of answer and failure, and many transfers in flight on one
// driver thread instead of one pool thread each.
#include <gtest/gtest.h>

#include <atomic>

#include "http/client.h"
#include "runtime/runtime.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FeedServer;
using testing_support::Route;
using Outcome = std::pair<std::optional<http::Response>, std::optional<http::Failure>>;

Route text(std::string body, int status = 200) {
    Route r;
    r.status = status;
    r.content_type = "text/plain";
    r.body = std::move(body);
    return r;
}

// Time-out texts carry the milliseconds libcurl measured.
std::string without_numbers(std::string s) {
    std::string out;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) out += c;
    return out;
}

runtime::Task<Outcome> exchange_async(http::Client client, http::Request req) {
    auto task = client.exchange_async(std::move(req));
    Outcome out = co_await std::move(task);
    co_return out;
}

TEST(HttpExchangeAsync, AgreesWithTheBlockingExchange) {
    testing_support::ScopedNoProxy no_proxy;
    FeedServer server;
    server.route("/ok", text("hello"));
    server.route("/missing", text(std::string(100000, 'x'), 404));
    for (int i = 0; i < 11; ++i) {
        Route hop = text("", 302);
        hop.location = "/hop" + std::to_string(i + 1);
        server.route("/hop" + std::to_string(i), hop);
    }
    server.route("/hop11", text("arrived"));
    Route to_file = text("", 302);
    to_file.location = "file:///etc/passwd";
    server.route("/to-file", to_file);
    server.route("/big", text(std::string(5 << 20, 'b')));
    Route slow = text(std::string(100, 's'));
    slow.drip_every = 50ms;
    server.route("/slow", slow);
    Route late = text("late");
    late.delay = 1500ms;
    server.route("/late", late);

    struct Case {
        const char* name;
        http::Request req;
    };
    auto at = [&](const std::string& path) {
        http::Request r;
        r.url = server.url(path);
        return r;
    };
    std::vector<Case> cases;
    cases.push_back({"body", at("/ok")});
    cases.push_back({"error status ends before the body", at("/missing")});
    {
        http::Request r = at("/missing");
        r.read_error_body = true;
        cases.push_back({"error body read on request", r});
    }
    cases.push_back({"ten redirects", at("/hop1")});
    cases.push_back({"eleven redirects", at("/hop0")});
    cases.push_back({"redirect to a refused protocol", at("/to-file")});
    {
        http::Request r = at("/big");
        r.max_body = 1 << 20;
        cases.push_back({"body cap", r});
    }
    {
        http::Request r = at("/slow");
        r.total_timeout = 600ms;
        cases.push_back({"time-out while the body drips", r});
    }
    {
        http::Request r = at("/late");
        r.total_timeout = 500ms;
        cases.push_back({"time-out before the head", r});
    }
    {
        http::Request r = at("/ok");
        r.method = "POST";
        r.body = "payload";
        r.headers = {{"X-Test", "1"}};
        cases.push_back({"post with a header", r});
    }
    {
        http::Request r;
        r.url = "ftp://127.0.0.1/x";
        cases.push_back({"refused scheme", r});
    }
    {
        http::Request r;
        r.url = "not a url";
        cases.push_back({"unparsable address", r});
    }
    {
        http::Request r;
        r.url = "http://127.0.0.1:1/closed";
        cases.push_back({"connection refused", r});
    }

    http::Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome blocking = client.exchange(c.req);
        Outcome awaited = runtime::block_on(exchange_async(client, c.req));
        ASSERT_EQ(blocking.first.has_value(), awaited.first.has_value());
        ASSERT_EQ(blocking.second.has_value(), awaited.second.has_value());
        if (blocking.first) {
            EXPECT_EQ(awaited.first->status, blocking.first->status);
            EXPECT_EQ(awaited.first->body, blocking.first->body);
            EXPECT_EQ(awaited.first->effective_url, blocking.first->effective_url);
            EXPECT_EQ(awaited.first->content_type(), blocking.first->content_type());
        }
        if (blocking.second) {
            EXPECT_EQ(awaited.second->at, blocking.second->at);
            EXPECT_EQ(awaited.second->status, blocking.second->status);
            EXPECT_EQ(without_numbers(awaited.second->message), without_numbers(blocking.second->message));
        }
    }
    // The POST carried its body and header both times.
    int posts = 0;
    for (const auto& r : server.requests()) {
        if (r.method != "POST") continue;
        ++posts;
        EXPECT_EQ(r.body, "payload");
        EXPECT_EQ(r.headers.at("X-Test"), "1");
    }
    EXPECT_EQ(posts, 2);
}

// 64 transfers wait on the server at once, more than the blocking pool has
// threads, and the pool stays free for other work meanwhile.
TEST(HttpExchangeAsync, ManyTransfersHoldNoPoolThread) {
    testing_support::ScopedNoProxy no_proxy;
    constexpr int kTransfers = 64;
    FeedServer server(kTransfers + 4);
    Route late = text("done");
    late.delay = 1500ms;
    server.route("/late", late);

    http::Client client;
    std::vector<runtime::JoinHandle<Outcome>> handles;
    for (int i = 0; i < kTransfers; ++i) {
        http::Request r;
        r.url = server.url("/late");
        handles.push_back(runtime::spawn(exchange_async(client, r)));
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.in_flight() < kTransfers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.in_flight(), kTransfers);

    auto job = [] { return 7; };
    auto pool_job = runtime::spawn([](decltype(job) j) -> runtime::Task<int> {
        int v = co_await runtime::spawn_blocking(j);
        co_return v;
    }(job));
    ASSERT_TRUE(pool_job.wait_for(500ms)) << "the blocking pool was busy";
    EXPECT_EQ(server.in_flight(), kTransfers);

    for (auto& h : handles) {
        ASSERT_TRUE(h.wait_for(10s));
        auto r = *h.try_result();
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(r->first) << (r->second ? r->second->message : "");
        EXPECT_EQ(r->first->body, "done");
    }
    EXPECT_EQ(server.max_in_flight(), kTransfers);
}

}  // namespace
