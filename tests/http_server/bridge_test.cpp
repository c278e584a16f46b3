// The loopback bridge on an ephemeral port of a real library, driven by
// libcurl with the headers a browser, an extension or a page would send:
// the guard on every request, the clip upload and its side effects, the
// proxy's refusals and the player pages.
#include "http_server/server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>

#include "clips/automation/automation.h"
#include "clips/clip_fixture.h"
#include "config/app_config.h"
#include "http/client.h"
#include "lib/managed.h"
#include "support/fake_programs.h"
#include "support/feed_server.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::FeedServer;

struct Answer {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    json json_body() const { return json::parse(body, nullptr, false); }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
size_t collect_header(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

// One request as a caller sends it; "Host" among the headers replaces curl's.
Answer send(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
            const std::optional<std::string>& body = std::nullopt) {
    CURL* c = curl_easy_init();
    Answer a;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return a;
}

constexpr const char* kExtension = "Origin: chrome-extension://abcdefghijklmnop";
constexpr const char* kJson = "Content-Type: application/json";

class Bridge : public ::testing::Test {
public:
    Bridge() {
        config::AppConfig cfg;
        cfg.enable_summary_feature = false;
        cfg.enable_perspectives_feature = false;
        cfg.profile_recalc_debounce_secs = 3600;
        cfg.profile_recalc_max_wait_secs = 3600;
        EXPECT_TRUE(config::save_app_config(cfg).ok());
        auto [sender, receiver] = runtime::oneshot<bool>();
        m_stop.emplace(std::move(sender));
        m_server = runtime::spawn(http_server::start_http_server(commands.app(), lib.state, std::move(receiver)));
        EXPECT_TRUE(testing_support::eventually([&] { return lib.state.local_proxy_port->get().has_value(); }, 10s));
        port = lib.state.local_proxy_port->get().value_or(0);
    }
    ~Bridge() override {
        m_stop->send(true);
        EXPECT_TRUE(m_server.wait_for(5s));
    }
    std::string at(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    Answer post_clip(const json& body, std::vector<std::string> headers = {kExtension}) {
        headers.push_back(kJson);
        return send("POST", at("/clips"), headers, body.dump());
    }

    testing_support::ScopedHome home;
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedEnv ephemeral{http_server::kPortVariable, "0"};
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
    uint16_t port = 0;

private:
    std::optional<runtime::OneshotSender<bool>> m_stop;
    runtime::JoinHandle<util::Status> m_server;
};

TEST_F(Bridge, EveryRequestIsGuardedByHostAndOrigin) {
    const std::string self = "Host: 127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string name;
        std::string method, path;
        std::vector<std::string> headers;
        std::optional<std::string> body;
        long status;
        std::optional<std::string> allow_origin;  // the CORS answer, if any
    };
    const std::string page = "Origin: https://news.example";
    const std::vector<Case> cases = {
        {"plain health", "GET", "/health", {}, std::nullopt, 200, std::nullopt},
        {"localhost by name", "GET", "/health", {"Host: LocalHost:" + std::to_string(port)}, std::nullopt, 200, std::nullopt},
        {"another name (rebinding)", "GET", "/health", {"Host: evil.example:" + std::to_string(port)}, std::nullopt, 403, std::nullopt},
        {"another port", "GET", "/health", {"Host: 127.0.0.1:1"}, std::nullopt, 403, std::nullopt},
        {"no Host", "GET", "/health", {"Host:"}, std::nullopt, 403, std::nullopt},
        {"the app", "GET", "/health", {"Origin: farrowlune-app://app"}, std::nullopt, 200, "farrowlune-app://app"},
        {"an extension", "GET", "/health", {"Origin: moz-extension://1234-abcd"}, std::nullopt, 200, "moz-extension://1234-abcd"},
        {"a web page", "GET", "/health", {page}, std::nullopt, 403, std::nullopt},
        {"a sandboxed page", "GET", "/health", {"Origin: null"}, std::nullopt, 403, std::nullopt},
        {"preflight of an extension", "OPTIONS", "/clips", {kExtension, "Access-Control-Request-Method: POST"}, std::nullopt, 204,
         "chrome-extension://abcdefghijklmnop"},
        {"preflight of a page", "OPTIONS", "/clips", {page, "Access-Control-Request-Method: POST"}, std::nullopt, 403, std::nullopt},
        {"preflight without Origin", "OPTIONS", "/clips", {}, std::nullopt, 403, std::nullopt},
        {"a form post", "POST", "/clips", {kExtension, "Content-Type: application/x-www-form-urlencoded"}, "url=x", 415,
         "chrome-extension://abcdefghijklmnop"},
        {"a page's post", "POST", "/clips", {page, kJson}, R"({"url":"https://a.example/","title":"A"})", 403, std::nullopt},
        {"cross-site without Origin", "GET", "/clips/check?url=https%3A%2F%2Fa.example%2F", {"Sec-Fetch-Site: cross-site"},
         std::nullopt, 403, std::nullopt},
        {"same-site without Origin", "POST", "/clips", {"Sec-Fetch-Site: same-site", kJson},
         R"({"url":"https://a.example/","title":"A"})", 403, std::nullopt},
        {"an extension's check", "GET", "/clips/check?url=https%3A%2F%2Fa.example%2F", {kExtension, "Sec-Fetch-Site: cross-site"},
         std::nullopt, 200, "chrome-extension://abcdefghijklmnop"},
        {"proxy without the app", "GET", "/proxy?url=https%3A%2F%2Fa.example%2F", {kExtension}, std::nullopt, 403,
         "chrome-extension://abcdefghijklmnop"},
        {"proxy of a plain caller", "GET", "/proxy?url=https%3A%2F%2Fa.example%2F", {}, std::nullopt, 403, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = send(c.method, at(c.path), c.headers, c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.allow_origin) {
            EXPECT_EQ(a.headers["access-control-allow-origin"], *c.allow_origin);
            EXPECT_EQ(a.headers["vary"], "Origin");
        } else {
            EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u);
        }
    }
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 0);
    Answer health = send("GET", at("/health"));
    EXPECT_EQ(health.json_body()["status"], "ok");
    EXPECT_TRUE(health.json_body()["version"].is_string());
}

TEST_F(Bridge, AClipSentByTheExtensionIsSavedOnceWithItsSelection) {
    Answer first = post_clip({{"url", "https://news.example/story?utm_source=feed&id=7"},
                              {"title", "  A story  "},
                              {"content", "The story's body."},
                              {"readLater", true},
                              {"selection", "  story's body  "}});
    ASSERT_EQ(first.status, 200) << first.body;
    const int64_t id = first.json_body()["id"];
    EXPECT_EQ(first.json_body(), (json{{"id", id}, {"isNew", true}}));
    EXPECT_EQ(lib.scalar<std::string>("SELECT url || '|' || title FROM clips"), "https://news.example/story?id=7|A story");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT read_later_at IS NOT NULL FROM clips"), 1);
    EXPECT_EQ(lib.scalar<std::string>("SELECT text || '|' || start_offset || '|' || end_offset FROM highlights"), "story's body|0|0");
    EXPECT_EQ(commands.events("clip-added"), (std::vector<json>{json{{"id", id}, {"isNew", true}, {"title", "A story"}}}));
    EXPECT_EQ(commands.events("user-signals-changed").size(), 1u);

    struct Case {
        std::string name;
        json body;
        long status;
        json reply;  // null: not compared
    };
    const std::vector<Case> cases = {
        {"the same page again", {{"url", "https://news.example/story?id=7"}, {"title", "Again"}}, 409, {{"id", id}}},
        {"with tracking parameters", {{"url", "https://news.example/story?id=7&utm_medium=x"}, {"title", "Again"}}, 409, {{"id", id}}},
        {"forced", {{"url", "https://news.example/story?id=7"}, {"title", "Refreshed"}, {"force", true}}, 200,
         {{"id", id}, {"isNew", false}}},
        {"a blank title", {{"url", "https://news.example/other"}, {"title", " \t"}}, 400, nullptr},
        {"a relative address", {{"url", "/story"}, {"title", "T"}}, 400, nullptr},
        {"another scheme", {{"url", "file:///etc/passwd"}, {"title", "T"}}, 400, nullptr},
        {"the bridge itself", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/health"}, {"title", "T"}}, 403, nullptr},
        {"the sidecar", {{"url", "http://localhost:9999/v1/models"}, {"title", "T"}}, 403, nullptr},
        {"not an object", json::array(), 400, nullptr},
        {"a number for a title", {{"url", "https://news.example/n"}, {"title", 5}}, 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = post_clip(c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.reply.is_null()) EXPECT_EQ(a.json_body(), c.reply);
    }
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 1);
    EXPECT_EQ(lib.scalar<std::string>("SELECT title FROM clips"), "Refreshed");
    EXPECT_EQ(commands.events("clip-added").size(), 2u);

    // A page that moved: its clip follows it to the new address.
    Answer moved = post_clip({{"url", "https://news.example/story-renamed"},
                              {"title", "Moved"},
                              {"oldUrl", "https://news.example/story?id=7&utm_campaign=z"},
                              {"force", true}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.json_body()["id"], id);
    EXPECT_EQ(lib.scalar<std::string>("SELECT url FROM clips"), "https://news.example/story-renamed");
    EXPECT_EQ(send("GET", at("/clips/check?url=https%3A%2F%2Fnews.example%2Fstory-renamed%3Futm_source%3Da"), {kExtension}).json_body(),
              (json{{"exists", true}, {"id", id}}));
    EXPECT_EQ(send("GET", at("/clips/check?url=https%3A%2F%2Fnews.example%2Fnothing"), {kExtension}).json_body(),
              (json{{"exists", false}, {"id", nullptr}}));
}

TEST_F(Bridge, APageThatMovedTakesItsClipAlongOnlyWhenTheSaveGoesThrough) {
    const std::string old_url = "https://news.example/old-story";
    const std::string new_url = "https://news.example/new-story";
    struct Seed {
        int64_t id;
        std::string url;
    };
    struct Case {
        std::string name;
        std::vector<Seed> seeds;  // stored as "Title {id}" / "Body {id}."
        json body;                // title "New title", content "New body." added
        long status;
        std::optional<int64_t> replied_id;  // nothing: a new clip
        std::map<std::string, std::string> rows;  // url -> "title|content" afterwards
    };
    auto stored = [](int64_t id) { return "Title " + std::to_string(id) + "|Body " + std::to_string(id) + "."; };
    const std::string saved = "New title|New body.";
    const std::vector<Case> cases = {
        {"the new address is taken", {{1, old_url}, {2, new_url}}, {{"url", new_url}, {"oldUrl", old_url}}, 409, 2,
         {{old_url, stored(1)}, {new_url, stored(2)}}},
        {"the new address is free", {{1, old_url}}, {{"url", new_url}, {"oldUrl", old_url + "?utm_campaign=z"}}, 200, 1,
         {{new_url, saved}}},
        {"forced onto a taken address", {{1, old_url}, {2, new_url}}, {{"url", new_url}, {"oldUrl", old_url}, {"force", true}},
         200, 2, {{old_url, stored(1)}, {new_url, saved}}},
        {"no clip at the old address", {{3, "https://news.example/unrelated"}}, {{"url", new_url}, {"oldUrl", old_url}}, 200,
         std::nullopt, {{"https://news.example/unrelated", stored(3)}, {new_url, saved}}},
        {"the old address is the new one", {{1, new_url}}, {{"url", new_url}, {"oldUrl", new_url + "?utm_source=x"}}, 409, 1,
         {{new_url, stored(1)}}},
        {"the old address is the new one, forced", {{1, new_url}},
         {{"url", new_url}, {"oldUrl", new_url}, {"force", true}}, 200, 1, {{new_url, saved}}},
        {"a blocked address", {{1, old_url}},
         {{"url", "http://127.0.0.1:" + std::to_string(port) + "/health"}, {"oldUrl", old_url}, {"force", true}}, 403,
         std::nullopt, {{old_url, stored(1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib.exec("DELETE FROM clips");
        for (const auto& seed : c.seeds)
            lib.exec("INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES (" + std::to_string(seed.id) +
                     ", '" + seed.url + "', 'Title " + std::to_string(seed.id) + "', 'Body " + std::to_string(seed.id) +
                     ".', 100, 100)");
        commands.clear_events();
        json body = c.body;
        body["title"] = "New title";
        body["content"] = "New body.";
        Answer a = post_clip(body);
        EXPECT_EQ(a.status, c.status) << a.body;
        const int64_t new_id = lib.scalar<int64_t>("SELECT COALESCE(MAX(id), 0) FROM clips");
        if (c.status == 409) {
            EXPECT_EQ(a.json_body(), (json{{"id", *c.replied_id}}));
        } else if (c.status == 200) {
            EXPECT_EQ(a.json_body(), (json{{"id", c.replied_id.value_or(new_id)}, {"isNew", !c.replied_id.has_value()}}));
        }
        std::map<std::string, std::string> rows;
        {
            auto db = lib.state.lock();
            auto all = db->query_all("SELECT url, title || '|' || COALESCE(content, '') FROM clips",
                                     [](const clips::db::Statement& st) { return std::pair(st.column_text(0), st.column_text(1)); });
            ASSERT_TRUE(all.ok()) << all.error();
            rows.insert(all->begin(), all->end());
        }
        EXPECT_EQ(rows, c.rows);
        // A refused save tells nobody anything.
        EXPECT_EQ(commands.events("clip-added").size(), c.status == 200 ? 1u : 0u);
        EXPECT_EQ(commands.events("user-signals-changed").size(), c.status == 200 ? 1u : 0u);
    }
}

TEST_F(Bridge, ASavedClipStartsItsPipelineWhenASwitchIsOn) {
    config::AppConfig cfg;
    cfg.enable_summary_feature = true;
    cfg.enable_perspectives_feature = false;
    cfg.profile_recalc_debounce_secs = 3600;
    cfg.profile_recalc_max_wait_secs = 3600;
    ASSERT_TRUE(config::save_app_config(cfg).ok());
    const size_t before = clips::automation::pipeline_starts().size();
    // Started before the profile mark: the vault export that the mark asks
    // for must find the pipeline already started.
    std::atomic<size_t> started_at_mark{0};
    commands.on_event([&](const json& e) {
        if (e.value("event", "") == "user-signals-changed") started_at_mark = clips::automation::pipeline_starts().size();
    });
    Answer a = post_clip({{"url", "https://news.example/ai"}, {"title", "AI"}, {"content", "Body."}});
    commands.on_event(nullptr);
    ASSERT_EQ(a.status, 200) << a.body;
    auto starts = clips::automation::pipeline_starts();
    ASSERT_EQ(starts.size(), before + 1);
    EXPECT_EQ(started_at_mark, before + 1);
    EXPECT_EQ(starts.back().clip_id, a.json_body()["id"].get<int64_t>());
    EXPECT_TRUE(starts.back().summary);
    EXPECT_FALSE(starts.back().perspectives);
}

TEST_F(Bridge, TheProxyReachesOnlyPublicAddressesForTheApp) {
    const std::string app = "Origin: farrowlune-app://app";
    FeedServer upstream("127.0.0.2");
    testing_support::Route page;
    page.content_type = "text/html; charset=utf-8";
    page.body = "<p>public page</p>";
    upstream.route("/page", page);
    testing_support::Route big;
    big.body = std::string((16u << 20) + 10, 'x');
    upstream.route("/big", big);
    FeedServer local;  // on 127.0.0.1
    testing_support::Route to_local;
    to_local.status = 302;
    to_local.headers = {{"Location", local.url("/page")}};
    upstream.route("/hop", to_local);
    http::set_test_public_addresses({"127.0.0.2"});
    const std::string upstream_base = "http://127.0.0.2:" + std::to_string(upstream.port());

    Answer ok = send("GET", at("/proxy?url=" + upstream_base + "/page"), {app});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, "<p>public page</p>");
    EXPECT_EQ(ok.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(ok.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(upstream.requests().back().headers.count("Cookie"), 0u);
    EXPECT_EQ(upstream.requests().back().headers.count("Origin"), 0u);

    for (const std::string& target : {local.url("/page"), std::string("http://10.0.0.1/"), std::string("http://169.254.169.254/latest"),
                                      "http://[::1]:" + std::to_string(local.port()) + "/page", upstream_base + "/hop",
                                      std::string("ftp://127.0.0.2/"), std::string("relative")}) {
        SCOPED_TRACE(target);
        Answer a = send("GET", at("/proxy?url=" + target), {app});
        EXPECT_TRUE(a.status == 400 || a.status == 502) << a.status << " " << a.body;
    }
    EXPECT_EQ(local.requests().size(), 0u);
    Answer too_big = send("GET", at("/proxy?url=" + upstream_base + "/big"), {app});
    EXPECT_EQ(too_big.status, 502);
    EXPECT_NE(too_big.body.find("exceeds the limit"), std::string::npos) << too_big.body.substr(0, 200);
    http::set_test_public_addresses({});
}

TEST_F(Bridge, PlayersFrameOnlyTheirProvider) {
    Answer video = send("GET", at("/youtube-player?v=dQw4w9WgXcQ"));
    EXPECT_EQ(video.status, 200);
    EXPECT_NE(video.body.find("https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ"), std::string::npos);
    EXPECT_NE(video.headers["content-security-policy"].find("frame-src https://www.youtube-nocookie.com"), std::string::npos);
    EXPECT_NE(video.headers["content-security-policy"].find("frame-ancestors farrowlune-app://app"), std::string::npos);
    Answer deck = send("GET", at("/speakerdeck-player?id=abc123DEF"));
    EXPECT_EQ(deck.status, 200);
    EXPECT_NE(deck.body.find("https://speakerdeck.com/player/abc123DEF"), std::string::npos);
    for (const std::string& path : std::vector<std::string>{"/youtube-player?v=dQw4w9WgXc%22", "/youtube-player?v=%3Cscript%3Eab", "/youtube-player?v=short",
                                    "/youtube-player", "/speakerdeck-player?id=a-b", "/speakerdeck-player?id=" + std::string(65, 'a'),
                                    "/speakerdeck-player?id=%22%3E%3C"}) {
        SCOPED_TRACE(path);
        Answer a = send("GET", at(path));
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body.find('<'), std::string::npos);
    }
}

TEST(BridgeStart, ABusyPortIsReportedWithThePortsText) {
    testing_support::ScopedHome home;
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
    FeedServer taken;
    testing_support::ScopedEnv fixed{http_server::kPortVariable, std::to_string(taken.port())};
    auto [sender, receiver] = runtime::oneshot<bool>();
    util::Status s = runtime::block_on(http_server::start_http_server(commands.app(), lib.state, std::move(receiver)));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("Farrowlune HTTP bridge requires 127.0.0.1:" + std::to_string(taken.port()) +
                                  ", but the port is unavailable: ",
                              0),
              0u)
        << s.error();
    EXPECT_FALSE(lib.state.local_proxy_port->get().has_value());
}

TEST(BridgeStart, AStopRightAfterTheStartEndsTheServer) {
    // A stop that arrives before the listener's loop has begun must not be lost.
    testing_support::ScopedHome home;
    testing_support::ScopedEnv ephemeral{http_server::kPortVariable, "0"};
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
    for (int i = 0; i < 20; ++i) {
        auto [sender, receiver] = runtime::oneshot<bool>();
        sender.send(true);
        auto server = runtime::spawn(http_server::start_http_server(commands.app(), lib.state, std::move(receiver)));
        ASSERT_TRUE(server.wait_for(std::chrono::seconds(5))) << "round " << i;
    }
}

TEST(BridgeGuard, HostsAndOrigins) {
    EXPECT_TRUE(http_server::host_is_bridge("127.0.0.1:8765", 8765));
    EXPECT_TRUE(http_server::host_is_bridge("LOCALHOST:8765", 8765));
    EXPECT_FALSE(http_server::host_is_bridge("127.0.0.1", 8765));
    EXPECT_FALSE(http_server::host_is_bridge("127.0.0.1:87650", 8765));
    EXPECT_FALSE(http_server::host_is_bridge("x127.0.0.1:8765", 8765));
    EXPECT_FALSE(http_server::host_is_bridge("[::1]:8765", 8765));
    using K = http_server::OriginKind;
    EXPECT_EQ(http_server::classify_origin(std::nullopt), K::None);
    EXPECT_EQ(http_server::classify_origin("farrowlune-app://app"), K::App);
    EXPECT_EQ(http_server::classify_origin("farrowlune-app://app.evil"), K::Other);
    EXPECT_EQ(http_server::classify_origin("chrome-extension://"), K::Other);
    EXPECT_EQ(http_server::classify_origin("chrome-extension://id/x"), K::Other);
    EXPECT_EQ(http_server::classify_origin("moz-extension://b1e2"), K::Extension);
    EXPECT_EQ(http_server::classify_origin("https://chrome-extension.example"), K::Other);
    EXPECT_TRUE(http_server::fetched_by_a_page("Cross-Site"));
    EXPECT_FALSE(http_server::fetched_by_a_page("none"));
    EXPECT_FALSE(http_server::fetched_by_a_page("same-origin"));
}

}  // namespace
