// oEmbed reading, the provider allowlist, link discovery, the fetch against
// a TLS server that the video site is routed to, and both commands through
// farrowlune-driver.
#include "oembed/oembed.h"

#include <gtest/gtest.h>

#include "clips/db/clips_state.h"
#include "oembed/extract.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;
using testing_support::FeedServer;
using testing_support::Route;

// A string counts as a number once outer whitespace is trimmed, including Unicode spaces such as
// U+00A0 and U+3000, and a leading plus is accepted. JSON floats count when they are whole, so
// 640.0 and 1e3 give 640 and 1000. The upper bound is that of uint32_t: 4294967295 is read and
// 4294967296 is not.
TEST(OEmbedParse, WidthAndHeightAreReadTolerantly) {
    struct Case {
        const char* value;
        // nullopt means the width comes back absent while the parse as a whole still succeeds. A
        // bad size must not cost the caller the title or the embed code.
        std::optional<uint32_t> read;
    };
    for (const auto& [value, read] : std::vector<Case>{
             {"640", 640},
             {"\"640\"", 640},
             {"\" 360 \"", 360},
             {"\"\\u00a0 7 \\u3000\"", 7},
             {"\"+12\"", 12},
             {"\"auto\"", std::nullopt},
             {"\"-0\"", std::nullopt},
             {"\"\"", std::nullopt},
             {"\"4294967296\"", std::nullopt},
             {"640.0", 640},
             {"640.5", std::nullopt},
             {"-1", std::nullopt},
             {"-1.0", std::nullopt},
             {"4294967295", 4294967295u},
             {"4294967296", std::nullopt},
             {"1e3", 1000},
             {"1e30", std::nullopt},
             {"null", std::nullopt},
         }) {
        // The table value is spliced in as raw JSON, so entries with escaped quotes arrive as JSON
        // strings and the bare ones as numbers or null.
        auto r = oembed::parse_oembed_response(std::string(R"({"type":"video","width":)") + value + "}");
        ASSERT_TRUE(r.ok()) << value << ": " << r.error();
        EXPECT_EQ(r->width, read) << value;
    }
}

TEST(OEmbedParse, RefusesWhatIsNotAnOEmbedObject) {
    struct Case {
        const char* body;
        const char* error;
    };
    for (const auto& [body, error] : std::vector<Case>{
             {R"({"title":"t"})", "missing field `type` at line 1 column 13"},
             {"{\"type\":\"rich\",\n  \"type\":\"video\"}", "duplicate field `type` at line 2 column 8"},
             {R"({"type":"rich","title":"a","title":"b"})", "duplicate field `title` at line 1 column 34"},
             {R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
             {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
             {R"({"type":"rich","title":["a"]})", "invalid type: sequence, expected a string at line 1 column 24"},
             {R"({"type":"rich","width":true})",
              "invalid type: boolean `true`, expected a number, numeric string, or null at line 1 column 27"},
             {R"({"type":"rich","height":{}})",
              "invalid type: map, expected a number, numeric string, or null at line 1 column 25"},
             {R"(["rich"])", "invalid type: sequence, expected an oEmbed object at line 1 column 1"},
             {R"({"type":"rich"} x)", "parse error at line 1, column 17"},
             {"", "parse error at line 1, column 1"},
         }) {
        auto r = oembed::parse_oembed_response(body);
        ASSERT_FALSE(r.ok()) << body;
        // Only as much of the error as the expected text is long gets compared, so a parse error
        // may carry further detail after its position. An error shorter than expected still fails.
        EXPECT_EQ(r.error().substr(0, std::string_view(error).size()), error) << body << " -> " << r.error();
    }
}

// Unknown keys may repeat and hold anything: `extra` appears twice, and the `type` nested inside
// it neither clashes with the outer one nor fails for being a number. A `raw_body` sent by the
// provider is read like any other field here; it is the fetch that puts the real body in its
// place.
TEST(OEmbedParse, ReadsTheElevenFieldsAndIgnoresTheRest) {
    auto r = oembed::parse_oembed_response(R"({"extra":{"type":1,"deep":[{"x":[]}]},"extra":[1],
        "type":"video","html":"<iframe>","url":null,"title":"T","author_name":"A","author_url":"https://a",
        "width":"480","height":270,"provider_name":"P","thumbnail_url":"https://t","raw_body":"theirs","version":"1.0"})");
    ASSERT_TRUE(r.ok()) << r.error();
    // Comparing the dumped text rather than a JSON value pins the key order as well. It also shows
    // that width "480" is written back as a number, that null stays as an explicit null, and that
    // `version` is dropped.
    EXPECT_EQ(oembed::to_json(*r).dump(),
              R"({"type":"video","html":"<iframe>","url":null,"title":"T","author_name":"A","author_url":"https://a",)"
              R"("width":480,"height":270,"provider_name":"P","thumbnail_url":"https://t","raw_body":"theirs"})");
}

// An address passes only as an https URL with a listed host and the exact path belonging to that
// host. Host case and an explicit :443 make no difference, and a query may be present or not. User
// info, another port, a fragment, a trailing slash or an unlisted subdomain each refuse it, as
// does pairing one site's host with the other site's path.
TEST(OEmbedProviders, Allowlist) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const auto& [url, allowed] : std::vector<Case>{
             {"https://www.youtube.com/oembed?url=https://www.youtube.com/watch?v=x&format=json", true},
             {"https://youtube.com/oembed", true},
             {"https://WWW.YOUTUBE.COM/oembed?format=json", true},
             {"https://www.youtube.com:443/oembed", true},
             {"https://speakerdeck.com/oembed.json?url=https://speakerdeck.com/a/b", true},
             {"https://www.speakerdeck.com/oembed.json", true},
             {"http://www.youtube.com/oembed", false},
             {"https://music.youtube.com/oembed", false},
             {"https://user@www.youtube.com/oembed", false},
             {"https://:pw@www.youtube.com/oembed", false},
             {"https://www.youtube.com:8443/oembed", false},
             {"https://www.youtube.com/oembed#x", false},
             {"https://www.youtube.com/oembed/", false},
             {"https://www.youtube.com/oembed.json", false},
             {"https://speakerdeck.com/oembed", false},
             {"https://publish.twitter.com/oembed", false},
             {"https://example.com/oembed", false},
             {"file:///oembed", false},
             {"not a url", false},
             {"", false},
         }) {
        EXPECT_EQ(oembed::is_supported_oembed_provider(url), allowed) << url;
    }
}

// A tag qualifies by its exact `rel` and `type` values, in either attribute order and anywhere in
// the page. The link is returned as written apart from decoded references, so a relative one stays
// relative. Decoding feeds its own output on: `&amp;lt;` becomes `&lt;` and then `<`. References
// that name no character, such as the surrogate `&#xD800;` or the empty `&#;`, are left as text,
// while `&#+65;` gives A.
TEST(OEmbedDiscovery, FindsTheFirstQualifyingLinkTag) {
    struct Case {
        const char* name;
        const char* html;
        // An empty string and nullopt are different results: the first means a qualifying tag with
        // an empty href, the second that no tag qualified.
        std::optional<std::string> link;
    };
    for (const auto& c : std::vector<Case>{
             {"upper case and &amp;",
              R"(<HEAD><LINK REL="alternate" TYPE="application/json+oembed" HREF="https://e.com/oembed?a=1&amp;b=2"></HEAD>)",
              "https://e.com/oembed?a=1&b=2"},
             {"numeric references",
              R"(<link rel="alternate" type="application/json+oembed" href="/o?a=1&#x26;b=2&#38;c=3&#xD800;&#+65;&#;">)",
              "/o?a=1&b=2&c=3&#xD800;A&#;"},
             {"named references one after another", R"(<link rel='alternate' type='application/json+oembed' href='&amp;lt;&quot;'>)",
              "<\""},
             {"spaces around = skip the tag",
              R"(<link rel="alternate" type="application/json+oembed" href = "/first"><link rel="alternate" type="application/json+oembed" href="/second">)",
              "/second"},
             {"two words in rel", R"(<link rel="alternate nofollow" type="application/json+oembed" href="/x">)", std::nullopt},
             {"no href", R"(<link rel="alternate" type="application/json+oembed">)", std::nullopt},
             {"empty href", R"(<link rel="alternate" type="application/json+oembed" href="">)", ""},
             {"data-href comes first", R"(<link rel="alternate" type="application/json+oembed" data-href="/d" href="/h">)", "/d"},
             {"other type", R"(<link rel="alternate" type="text/xml+oembed" href="/x">)", std::nullopt},
             {"in the body", R"(<body><p>x</p><link type="application/json+oembed" rel="alternate" href="/late"></body>)", "/late"},
             {"unclosed tag", R"(<link rel="alternate" type="application/json+oembed" href="/x")", std::nullopt},
         }) {
        EXPECT_EQ(oembed::extract::extract_oembed_link(c.html), c.link) << c.name;
    }
    // Many unclosed tags end the search without rescanning the page.
    std::string unclosed;
    // This builds a page of one million characters without a single `>`. Searching to the end
    // again from each of the 200000 tags would make the work grow with the square of the page
    // size.
    for (int i = 0; i < 200000; ++i) unclosed += "<link";
    EXPECT_EQ(oembed::extract::extract_oembed_link(unclosed), std::nullopt);
    std::string refs(400000, '&');
    // Turns the string into 200000 copies of `&#`, with the only `;` coming after the last one. A
    // decoder that looked for the terminator afresh at each `&` would also take quadratic time.
    // None of the references has digits, so the text must come back unchanged.
    for (size_t i = 1; i < refs.size(); i += 2) refs[i] = '#';
    EXPECT_EQ(oembed::extract::extract_href("href=\"" + refs + ";\""), refs + ";");
}

// Both sizes are strings, one of them padded, so the tolerant reading is exercised over the
// network too. Tests compare `raw_body` with this text byte for byte, so changing its spacing or
// key order changes what they expect.
constexpr const char* kVideoJson =
    R"({"title":"Clip","author_name":"Chan","type":"video","width":"640","height":" 360 ","html":"<iframe></iframe>","version":"1.0"})";

// The video and slide sites routed to one TLS server.
class OEmbedFetch : public ::testing::Test {
protected:
    // The certificates must exist before the server that is built from them. One certificate set
    // names all three hosts, because a single server answers for each of them and tells requests
    // apart by path.
    void SetUp() override {
        pki = testing_support::make_test_pki(dir.path(), {"www.youtube.com", "youtube.com", "speakerdeck.com"});
        server = std::make_unique<FeedServer>(pki.server_cert, pki.server_key);
        Route video;
        video.content_type = "application/json";
        video.body = kVideoJson;
        server->route("/oembed", video);
        Route slides;
        slides.content_type = "application/json; charset=utf-8";
        slides.body = R"({"type":"rich","html":"<iframe src=\"https://speakerdeck.com/player/x\"></iframe>"})";
        server->route("/oembed.json", slides);
        Route broken;
        broken.content_type = "application/json";
        // This body is 19 characters long, which is where both column 19 and body_len=19 in the
        // failure test come from. Keep them in step.
        broken.body = R"({"title":"no type"})";
        server->route("/broken", broken);
        Route huge;
        huge.content_type = "application/json";
        // One byte over the JSON limit, the smallest body that must be refused.
        huge.body = std::string(http::kJsonBodyLimit + 1, ' ');
        server->route("/huge", huge);
    }
    // Each entry sends connections for a public host on port 443 to the local server's port. The
    // URL keeps its public name, so the Host header, certificate check and allowlist see what they
    // would see in real use.
    std::vector<std::string> routes() const {
        std::vector<std::string> r;
        for (const char* host : {"www.youtube.com", "youtube.com", "speakerdeck.com"})
            r.push_back(testing_support::route_to(host, 443, server->port()));
        return r;
    }
    http::Client client() const {
        http::ClientOptions o;
        o.connect_to = routes();
        // The test certificates come from a private authority, so without this file the TLS
        // handshake would be rejected.
        o.ca_file = pki.ca_cert.string();
        return http::Client(o);
    }
    util::Result<oembed::OEmbedResponse> fetch(const std::string& url) {
        // The temporary client lives until the end of the full expression, so it outlasts the
        // whole blocking run of the fetch.
        return runtime::block_on(oembed::fetch_oembed(url, client()));
    }

    testing_support::ScopedNoProxy no_proxy;
    // Members are destroyed in reverse order, so the server goes before the directory that holds
    // its certificate files.
    testing_support::TempDir dir;
    testing_support::TestPki pki;
    std::unique_ptr<FeedServer> server;
};

TEST_F(OEmbedFetch, ReadsTheAnswerAndKeepsItsBody) {
    auto r = fetch("https://www.youtube.com/oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dx&format=json");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->content_type, "video");
    EXPECT_EQ(r->width, 640u);
    EXPECT_EQ(r->height, 360u);
    // After a fetch, `raw_body` holds the complete text as served, though the provider sent no
    // such field.
    EXPECT_EQ(r->raw_body, kVideoJson);
    auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].headers["Host"], "www.youtube.com");
    EXPECT_EQ(log[0].query, "url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dx&format=json");
}

TEST_F(OEmbedFetch, Failures) {
    testing_support::LogCapture logs;
    // The path is not on the allowlist and the request still goes out and gets its 404.
    // fetch_oembed does not apply the allowlist itself; callers have to check it first.
    auto missing = fetch("https://www.youtube.com/missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "[HTTP 404 Not Found] oEmbed API error");
    auto broken = fetch("https://www.youtube.com/broken");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), "[HTTP 200 OK] Failed to parse oEmbed response: missing field `type` at line 1 column 19");
    EXPECT_TRUE(logs.contains("[oEmbed] Parse failed"));
    EXPECT_TRUE(logs.contains("body_len=19"));
    auto huge = fetch("https://www.youtube.com/huge");
    ASSERT_FALSE(huge.ok());
    // rfind with position 0 tests for a prefix only, leaving the reader's own detail after the
    // colon free. The status stays in the message because the headers had arrived before the body
    // was refused.
    EXPECT_EQ(huge.error().rfind("[HTTP 200 OK] Failed to read oEmbed response body: ", 0), 0u) << huge.error();
    // The request count is taken here to prove that the two scheme refusals below never reach the
    // server.
    size_t before = server->requests().size();
    auto scheme = fetch("ftp://www.youtube.com/oembed");
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error(), "Invalid oEmbed URL scheme: ftp://www.youtube.com/oembed");
    // The scheme check is case sensitive, so an upper-case HTTPS is refused as well.
    EXPECT_EQ(fetch("HTTPS://www.youtube.com/oembed").error(), "Invalid oEmbed URL scheme: HTTPS://www.youtube.com/oembed");
    EXPECT_EQ(server->requests().size(), before);
    // A plain client with no routes is enough, since the connection to port 1 fails before any TLS
    // or HTTP. With no response there is no status, so this message has no [HTTP ...] prefix.
    auto refused = runtime::block_on(oembed::fetch_oembed("https://127.0.0.1:1/oembed", http::Client()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("oEmbed request failed: error sending request for url (https://127.0.0.1:1/oembed): ", 0), 0u)
        << refused.error();
}

TEST_F(OEmbedFetch, CommandsThroughTheDriver) {
    testing_support::ScopedHome home;
    {
        std::filesystem::create_directories(home.data_dir());
        auto opened = clips::db::ClipsState::open_at(home.data_dir() / "farrowlune.db");
        ASSERT_TRUE(std::holds_alternative<clips::db::ClipsState>(opened));
        // The handle is declared after `opened` and so released before it. Both end with this
        // block, before the driver is started on the same home directory.
        auto db = std::get<clips::db::ClipsState>(opened).lock();
        int n = 0;
        for (const char* u : {"https://www.youtube.com/oembed?url=a", "https://youtube.com/oembed?url=b",
                              "https://WWW.YOUTUBE.COM:8443/oembed?url=c", "https://www.youtube.com/oembed?url=d",
                              "https://speakerdeck.com/oembed.json", "not a url", "mailto:x@y"}) {
            ++n;
            ASSERT_TRUE(db->execute("INSERT INTO clips (url, title, created_at, updated_at, oembed_url) VALUES (?1, 't', 1, 1, ?2)",
                                    "https://clip.example/" + std::to_string(n), std::string(u))
                            .ok());
        }
        // A clip that leaves `oembed_url` unset must be skipped without failing the command.
        ASSERT_TRUE(db->execute("INSERT INTO clips (url, title, created_at, updated_at) VALUES ('https://clip.example/x', 't', 1, 1)").ok());
    }
    std::vector<std::string> args;
    // The driver is a separate run with its own client, so it needs the same routes and authority
    // file passed as arguments.
    for (const auto& r : routes()) {
        args.push_back("--connect-to");
        args.push_back(r);
    }
    args.push_back("--ca-file");
    args.push_back(pki.ca_cert.string());
    const std::string video = "https://www.youtube.com/oembed?url=https%3A%2F%2Fyoutu.be%2Fx&format=json";
    auto env = home.env();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) env[v] = "\x01";
    // Replies are checked by position below, so a call added or moved here shifts the indices.
    // Calls 0 to 9 give null, 10 to 12 fetch, 13 pairs a listed host with the other site's path,
    // 14 passes a badly typed setting, and 15 lists domains.
    auto r = testing_support::run_driver(
        {
            call("get_oembed"),
            call("get_oembed", {{"oembedUrl", nullptr}, {"userDomainSettings", nullptr}}),
            call("get_oembed", {{"oembedUrl", " \u3000 "}}),
            call("get_oembed", {{"oembedUrl", "http://www.youtube.com/oembed?url=x"}}),
            call("get_oembed", {{"oembedUrl", "https://music.youtube.com/oembed?url=x"}}),
            call("get_oembed", {{"oembedUrl", "https://user@www.youtube.com/oembed"}}),
            call("get_oembed", {{"oembedUrl", "https://www.youtube.com:8443/oembed"}}),
            call("get_oembed", {{"oembedUrl", "https://www.youtube.com/oembed#f"}}),
            call("get_oembed", {{"oembedUrl", "https://www.youtube.com/oembed/"}}),
            call("get_oembed", {{"oembedUrl", "https://speakerdeck.com/oembed"}}),
            call("get_oembed", {{"oembedUrl", "  " + video + "\n"}, {"userDomainSettings", {{"example.com", "x"}}}}),
            call("get_oembed", {{"oembedUrl", "https://WWW.YOUTUBE.COM/oembed?format=json"}}),
            call("get_oembed", {{"oembedUrl", "https://speakerdeck.com/oembed.json?url=https://speakerdeck.com/a/b"}}),
            call("get_oembed", {{"oembedUrl", "https://youtube.com/oembed.json"}}),
            call("get_oembed", {{"oembedUrl", "https://youtube.com/oembed"}, {"userDomainSettings", 5}}),
            call("get_oembed_discovered_domains"),
        },
        env, args);
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 16u) << r.err;
    // A missing, null, blank or disallowed URL is a successful reply with null, not an error, so a
    // caller can't tell these cases apart.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(replies[i], json({{"ok", nullptr}})) << i;
    const json& got = replies[10]["ok"];
    EXPECT_EQ(got["type"], "video");
    EXPECT_EQ(got["width"], 640);
    EXPECT_EQ(got["raw_body"], kVideoJson);
    // The raw output is searched because parsing into nlohmann::json sorts the keys, which would
    // hide the order the driver wrote them in.
    EXPECT_NE(r.out.find(R"({"ok":{"type":"video","html":"<iframe></iframe>","url":null,"title":"Clip","author_name":"Chan","author_url":null,"width":640,"height":360,"provider_name":null,"thumbnail_url":null,"raw_body":)"),
              std::string::npos);
    EXPECT_EQ(replies[11]["ok"]["type"], "video");
    EXPECT_EQ(replies[12]["ok"]["type"], "rich");
    EXPECT_EQ(replies[13], json({{"ok", nullptr}}));
    // The URL in this call is allowed, but `userDomainSettings` is a number. An argument of the
    // wrong type is an error, unlike a refused URL, and it sends no request.
    EXPECT_TRUE(replies[14].contains("err")) << replies[14];
    EXPECT_EQ(replies[15]["ok"], json({"speakerdeck.com", "www.youtube.com", "youtube.com"}));

    // Only the three allowed endpoints were asked, with the oEmbed client's agent.
    auto log = server->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].path, "/oembed");
    // The URL was passed with leading spaces and a trailing newline, so this also shows that it
    // was trimmed before the request.
    EXPECT_EQ(log[0].query, "url=https%3A%2F%2Fyoutu.be%2Fx&format=json");
    EXPECT_EQ(log[0].headers["User-Agent"], "Farrowlune/1.0");
    // The second fetch was given the host in upper case, and it reaches the server in lower case.
    EXPECT_EQ(log[1].headers["Host"], "www.youtube.com");
    EXPECT_EQ(log[2].path, "/oembed.json");
}

}  // namespace
