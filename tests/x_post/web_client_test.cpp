// The X web-client fetch: script discovery, the GraphQL answer, and the
// attempts against X's web and API hosts routed to a loopback TLS server
// that plays them. The answers here are written from what the client sends
// and reads (the members named in the code), not recorded from X.
#include "x_post/web_client.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/feed_server.h"
#include "support/test_env.h"
#include "url/url.h"
#include "x_post/x_post.h"

namespace {

using nlohmann::json;
using testing_support::FeedServer;
using testing_support::Route;
using x_post::XGraphqlOperationMetadata;
using x_post::XPreloadedMedia;
using x_post::XPreloadedTweet;
using x_post::XWebClientMetadata;

// The token expected when neither the settings nor a script supplies one. It contains a %3D
// escape, so comparisons with logged headers go through bearer_as_logged.
constexpr const char* kPublicToken =
    "AAAAAAAAAAAAAAAAAAAAANRILgAAAAAAnNwIzUejRCOuH5E6I8xnZz4puTs%3D1Zv7ttfk8LF81IUq16cHjhLTvJu4FA33AGWWjCpTnA";
// Requests carry this id when discovery finds no operation. Tests serve or refuse an answer at its
// path to see whether the built-in set was used.
constexpr const char* kBuiltinQueryId = "RuALZllMvXSdIM9LwMIlSi";
// Holds %, _, . and - besides letters and digits, so a token cut off at one of them would not
// compare equal.
constexpr const char* kDiscoveredToken = "DiscoveredToken%3Dabc_def.ghi-123";
constexpr const char* kGuestToken = "1790000000000000042";
// Serves as the page that discovery loads, the base for relative script addresses and the expected
// Referer. The fixture's page route has to match its path.
constexpr const char* kPostUrl = "https://x.com/someone/status/123";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A web-client module as X bundles them: the operation object with its
// query id in front of its name.
std::string operation_js(const std::string& query_id, const std::string& features = R"("f_b","f_a")",
                         const std::string& toggles = R"("withPayments")") {
    // The two lists are pasted in as script text, so callers supply the quotes themselves, and an
    // empty argument yields an empty array.
    return R"(e.exports={queryId:")" + query_id +
           R"(",operationName:"TweetResultByRestId",operationType:"query",metadata:{featureSwitches:[)" + features +
           "],fieldToggles:[" + toggles + "]}}";
}

std::string token_js(const std::string& token) { return "t=\"Bearer " + token + "\";"; }

// Equals what token_js and operation_js yield with their default lists. The switches stay in the
// order f_b, f_a, because they are compared as found, not sorted.
XWebClientMetadata metadata(const std::string& token, const std::string& query_id) {
    XWebClientMetadata m;
    m.bearer_token = token;
    m.operation.query_id = query_id;
    m.operation.feature_switches = {"f_b", "f_a"};
    m.operation.field_toggles = {"withPayments"};
    return m;
}

// The test server's log holds header values with their percent escapes
// decoded; the tokens carry one.
std::string bearer_as_logged(const std::string& token) { return url::percent_decode("Bearer " + token); }

std::string graphql_path(const std::string& query_id) { return "/i/api/graphql/" + query_id + "/TweetResultByRestId"; }

// The GraphQL answer for a post with one expanded link and one image.
json tweet_answer(const std::string& rest_id = "123") {
    // In the raw string \n is still a JSON escape, so it is the parser that turns it into a line
    // break. The text holds two short links: one listed under urls, with an expansion, and one
    // that belongs to the image.
    return json::parse(R"({"data":{"tweetResult":{"result":{
        "__typename":"Tweet","rest_id":")" + rest_id + R"(",
        "core":{"user_results":{"result":{"core":{"name":"Some One","screen_name":"someone"}}}},
        "legacy":{
            "full_text":"Read this https://t.co/link \n\n  second line https://t.co/pic",
            "created_at":"Wed Oct 10 20:19:24 +0000 2018",
            "entities":{"urls":[{"url":"https://t.co/link","expanded_url":"https://example.com/article","display_url":"example.com/article"}]},
            "extended_entities":{"media":[{"url":"https://t.co/pic","media_url_https":"https://pbs.twimg.com/media/p.jpg",
                "display_url":"pic.x.com/p","expanded_url":"https://x.com/someone/status/123/photo/1",
                "ext_alt_text":"a picture","original_info":{"width":1200,"height":675}}]}}}}}})");
}

// The text shows three steps: the link under urls is replaced by its expanded address, the image's
// own link is dropped, and then the lines are trimmed and the blank one between them removed.
XPreloadedTweet expected_tweet() {
    XPreloadedTweet t;
    t.id = "123";
    t.text = "Read this https://example.com/article\nsecond line";
    XPreloadedMedia m;
    m.media_url_https = "https://pbs.twimg.com/media/p.jpg";
    m.display_url = "pic.x.com/p";
    m.expanded_url = "https://x.com/someone/status/123/photo/1";
    m.ext_alt_text = "a picture";
    m.width = 1200;
    m.height = 675;
    t.media = {m};
    t.author_name = "Some One";
    t.screen_name = "someone";
    t.created_at = "Wed Oct 10 20:19:24 +0000 2018";
    return t;
}

Route body(std::string text, std::string type, int status = 200) {
    Route r;
    r.status = status;
    r.content_type = std::move(type);
    r.body = std::move(text);
    return r;
}

Route status(int code) { return body("", "text/plain", code); }

// Writes the file directly, before the code under test reads it. The data directory may not exist
// yet in a new home.
void write_settings(const testing_support::ScopedHome& home, const json& settings) {
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "settings.json") << settings.dump();
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(XWebClientScripts, ExtractsTheClientScriptsInOrder) {
    // Accepted are single quotes, spaces around the equals sign and &amp;, which is decoded. Left
    // out are the address with an unknown entity, the upper-case tag, the tag that merely begins
    // with "script" and the path outside the client's directory. A repeated address is kept, and
    // relative ones are resolved against the post's URL.
    const std::string html = R"(<html><head>
<script src="https://abs.twimg.com/responsive-web/client-web/vendor.1a.js"></script>
<script type="text/javascript" nonce="n" src = '/responsive-web/client-web/i18n/ja.2b.js'></script>
<script src="/responsive-web/client-web/loader.js?a=1&amp;b=2"></script>
<script src="/responsive-web/client-web/bad&bogus;.js"></script>
<SCRIPT src="/responsive-web/client-web/upper.js"></SCRIPT>
<scripts src="/responsive-web/client-web/plural.js"></scripts>
<script src="/other/main.js"></script>
<script src="/responsive-web/client-web/main~chunk.4d.js"></script>
<script src="https://abs.twimg.com/responsive-web/client-web/main.3c.js"></script>
<script src="https://abs.twimg.com/responsive-web/client-web/vendor.1a.js"></script>
</head></html>)";
    auto urls = x_post::extract_x_client_script_urls(html, kPostUrl);
    ASSERT_TRUE(urls.ok()) << urls.error();
    EXPECT_EQ(*urls, (std::vector<std::string>{
                         "https://abs.twimg.com/responsive-web/client-web/vendor.1a.js",
                         "https://x.com/responsive-web/client-web/i18n/ja.2b.js",
                         "https://x.com/responsive-web/client-web/loader.js?a=1&b=2",
                         "https://x.com/responsive-web/client-web/main~chunk.4d.js",
                         "https://abs.twimg.com/responsive-web/client-web/main.3c.js",
                         "https://abs.twimg.com/responsive-web/client-web/vendor.1a.js",
                     }));
    // Both main scripts move to the front and the rest keep their page order. Discovery stops once
    // it has what it needs, so this order decides how many scripts are loaded.
    EXPECT_EQ(x_post::prioritize_x_client_script_urls(*urls),
              (std::vector<std::string>{
                  "https://x.com/responsive-web/client-web/main~chunk.4d.js",
                  "https://abs.twimg.com/responsive-web/client-web/main.3c.js",
                  "https://abs.twimg.com/responsive-web/client-web/vendor.1a.js",
                  "https://x.com/responsive-web/client-web/i18n/ja.2b.js",
                  "https://x.com/responsive-web/client-web/loader.js?a=1&b=2",
                  "https://abs.twimg.com/responsive-web/client-web/vendor.1a.js",
              }));
    // A page without any client script is an error rather than an empty list, and so is a page URL
    // that cannot be parsed.
    EXPECT_FALSE(x_post::extract_x_client_script_urls(R"(<script src="/other/x.js"></script>)", kPostUrl).ok());
    EXPECT_FALSE(x_post::extract_x_client_script_urls(html, "not a url").ok());
}

TEST(XWebClientScripts, BearerToken) {
    // The token ends at the closing quote, and the first of several is taken.
    EXPECT_EQ(x_post::extract_x_web_bearer_token_from_js(R"(a="Bearer AAAA%3Dx_y.z-1",b="Bearer second")"),
              "AAAA%3Dx_y.z-1");
    // The word Bearer is matched with its capital, and an empty token does not count as one.
    EXPECT_EQ(x_post::extract_x_web_bearer_token_from_js(R"(a="bearer lower",b="Bearer ")"), std::nullopt);
}

TEST(XWebClientScripts, OperationMetadataNearItsName) {
    // Long enough to push a query id in front of it out of the stretch that is searched before the
    // operation name.
    const std::string far_filler = repeat("x", 1600);
    struct Case {
        std::string name;
        std::string script;
        std::optional<XGraphqlOperationMetadata> expected;
    };
    // In the first row "other1" also stands before the name, but the nearer id wins, and the
    // repeated switch is kept. An id of 64 characters passes and one of 65 does not. A slash, dots
    // or a question mark rule an id out, which matters because it becomes part of the request
    // path.
    for (const auto& c : std::vector<Case>{
             {"query id in front of the name, repeated switch",
              R"(o={queryId:"other1",operationName:"Other"};)" + operation_js("abc_DEF-9", R"("f_b","f_a","f_b")", ""),
              XGraphqlOperationMetadata{"abc_DEF-9", {"f_b", "f_a", "f_b"}, {}}},
             {"name near offset 0, query id after it",
              R"({operationName:"TweetResultByRestId",queryId:"after1",metadata:{featureSwitches:["s"],fieldToggles:["t"]}})",
              XGraphqlOperationMetadata{"after1", {"s"}, {"t"}}},
             {"a query id far in front belongs to another operation",
              R"({queryId:"faraway",operationName:"Other"})" + far_filler +
                  R"({operationName:"TweetResultByRestId",queryId:"near1"})",
              XGraphqlOperationMetadata{"near1", {}, {}}},
             {"lists beyond the window are not read",
              R"({queryId:"q1",operationName:"TweetResultByRestId"})" + repeat("y", 4000) + R"(featureSwitches:["late"])",
              XGraphqlOperationMetadata{"q1", {}, {}}},
             {"64-character query id", operation_js(repeat("a", 64), "", ""), XGraphqlOperationMetadata{repeat("a", 64), {}, {}}},
             {"65-character query id", operation_js(repeat("a", 65), "", ""), std::nullopt},
             {"query id with a slash", operation_js("../../1.1/account", "", ""), std::nullopt},
             {"query id of dots", operation_js("..", "", ""), std::nullopt},
             {"query id with a query", operation_js("id?x=1", "", ""), std::nullopt},
             {"no query id near the name", far_filler + R"(operationName:"TweetResultByRestId")", std::nullopt},
             {"no operation", R"({queryId:"q",operationName:"TweetDetail"})", std::nullopt},
         }) {
        EXPECT_EQ(x_post::extract_x_tweet_result_metadata_from_js(c.script), c.expected) << c.name;
    }
    // The window would end inside a three-byte character (offset 4001 from a
    // name at offset 1) and starts at offset 0; it ends before the character.
    const std::string ja = "\xE3\x81\x82";
    std::string cut = R"({operationName:"TweetResultByRestId",queryId:"q2",metadata:{featureSwitches:["s)" + ja + R"("]}})";
    // Padding to exactly 4000 bytes puts the last character at offsets 4000 to 4002, around the
    // window's end at 4001. The same character inside the switch name checks that multi-byte text
    // within the window comes through whole.
    cut += repeat("z", 4000 - cut.size()) + ja + R"(,fieldToggles:["late"])";
    EXPECT_EQ(x_post::extract_x_tweet_result_metadata_from_js(cut), (XGraphqlOperationMetadata{"q2", {"s" + ja}, {}}));
}

TEST(XWebClientScripts, StringArrayFieldsAndFlags) {
    // The first field of that name is used, so "r" from the second is not added.
    EXPECT_EQ(x_post::capture_js_string_array_field(R"(a:["x"],fieldToggles:["p","q"],fieldToggles:["r"])", "fieldToggles"),
              (std::vector<std::string>{"p", "q"}));
    // A plain string in place of an array counts as no entries.
    EXPECT_TRUE(x_post::capture_js_string_array_field(R"(fieldToggles:"p")", "fieldToggles").empty());
    // A name made of brackets yields an empty list and no exception, even though the script
    // contains it literally in front of an array.
    EXPECT_TRUE(x_post::capture_js_string_array_field(R"(((:["p"])", "((").empty());

    // The flags become the keys of an object, so the second "b" disappears and the order is by
    // byte value: Z before a, and é with its lead byte 0xC3 last. A quote in a name is escaped.
    EXPECT_EQ(x_post::boolean_flags_json({"b", "a", "b", "Z", "\xC3\xA9", "q\"t"}),
              "{\"Z\":true,\"a\":true,\"b\":true,\"q\\\"t\":true,\"\xC3\xA9\":true}");
    EXPECT_EQ(x_post::boolean_flags_json({}), "{}");
    // The switch "f b" shows the form encoding of the query, where a space turns into a plus sign.
    // An empty toggle list is still sent, as an empty object.
    auto url = x_post::build_x_tweet_result_url("123", XGraphqlOperationMetadata{"Qid-1", {"f b"}, {}});
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url,
              "https://x.com/i/api/graphql/Qid-1/TweetResultByRestId?variables=%7B%22includePromotedContent%22%3Afalse%2C%"
              "22tweetId%22%3A%22123%22%2C%22withCommunity%22%3Afalse%2C%22withVoice%22%3Afalse%7D&features=%7B%22f+b%"
              "22%3Atrue%7D&fieldToggles=%7B%7D");
}

TEST(XWebClientScripts, RequestHeadsInTheWebClientsOrder) {
    EXPECT_EQ(x_post::detail::guest_activation_headers("TOK"),
              (http::Headers{
                  {"Authorization", "Bearer TOK"},
                  {"User-Agent", kUserAgent},
                  {"Accept", "application/json, text/plain, */*"},
                  {"Accept-Language", "ja,en-US;q=0.9,en;q=0.8"},
                  {"x-twitter-active-user", "yes"},
                  {"x-twitter-client-language", "ja"},
              }));
    // Unlike the activation request, this one carries a guest token and names the post as its
    // Referer. It also accepts any type, where activation asks for JSON first.
    EXPECT_EQ(x_post::detail::tweet_result_headers("TOK", "G", kPostUrl),
              (http::Headers{
                  {"Authorization", "Bearer TOK"},
                  {"x-guest-token", "G"},
                  {"x-twitter-active-user", "yes"},
                  {"x-twitter-client-language", "ja"},
                  {"User-Agent", kUserAgent},
                  {"Accept", "*/*"},
                  {"Accept-Language", "ja,en-US;q=0.9,en;q=0.8"},
                  {"Referer", kPostUrl},
              }));
}

TEST(XWebClientAnswer, ExtractsThePost) {
    const json::json_pointer result("/data/tweetResult/result");
    // Takes its input by value, so the shared base stays unchanged from row to row. Indexing with
    // a pointer creates a member that is not there, which lets rows add id_str or note_tweet.
    auto with = [&](json j, const std::string& at, json value) {
        j[json::json_pointer("/data/tweetResult/result" + at)] = std::move(value);
        return j;
    };
    // Erasing works on the containing object, so the parent's path and the key are given apart. An
    // empty parent means the result itself.
    auto without = [&](json j, const std::string& parent, const std::string& key) {
        j[json::json_pointer("/data/tweetResult/result" + parent)].erase(key);
        return j;
    };
    const json base = tweet_answer();
    // Here the post sits one level deeper, under "tweet", and has to be unwrapped before its
    // fields are read.
    json wrapped;
    wrapped["data"]["tweetResult"]["result"] = {{"__typename", "TweetWithVisibilityResults"}, {"tweet", base[result]}};
    // It is the presence of a "tweet" member that leads to unwrapping, not the type name: with a
    // type unknown to the reader the post is still found.
    json unknown_type = base;
    unknown_type[result] = {{"__typename", "SomethingElse"}, {"tweet", base[result]}};
    json flat;  // no "legacy": the result itself holds the fields
    flat["data"]["tweetResult"]["result"] = {{"rest_id", "123"}, {"text", "only text"}};
    // The image moves from extended_entities to entities, the second place it is looked for.
    json entities_media = without(base, "/legacy", "extended_entities");
    entities_media[result]["legacy"]["entities"]["media"] = base[result]["legacy"]["extended_entities"]["media"];
    json only_media_link = with(base, "/legacy/full_text", "https://t.co/pic");

    // The note's text takes the place of the shorter legacy text, and its links come from the
    // note's own entity_set, where the short form is called short_url. Author, date and image
    // still come from the usual places.
    XPreloadedTweet note = expected_tweet();
    note.text = "A long note https://example.com/long\nends here";
    // Once the image's link is removed nothing remains of the text. That is accepted because there
    // is an image; the row that takes away media_url_https leaves neither text nor image and
    // yields no post.
    XPreloadedTweet media_only = expected_tweet();
    media_only.text = "";
    XPreloadedTweet legacy_names = expected_tweet();
    legacy_names.author_name = "Legacy Name";
    legacy_names.screen_name = "legacy_handle";
    // Expected both when the user is absent and when the name is a number: a present member of the
    // wrong type is not replaced by the legacy one.
    XPreloadedTweet no_user = expected_tweet();
    no_user.author_name.reset();
    no_user.screen_name.reset();
    XPreloadedTweet plain_text;
    plain_text.id = "123";
    plain_text.text = "only text";

    struct Case {
        const char* name;
        std::string body;
        std::optional<XPreloadedTweet> expected;
    };
    for (const auto& c : std::vector<Case>{
             {"Tweet", base.dump(), expected_tweet()},
             {"TweetWithVisibilityResults with tweet", wrapped.dump(), expected_tweet()},
             {"TweetWithVisibilityResults without tweet", without(wrapped, "", "tweet").dump(), std::nullopt},
             {"another type wrapping tweet", unknown_type.dump(), expected_tweet()},
             {"rest_id of another post", tweet_answer("124").dump(), std::nullopt},
             {"rest_id not a text", with(base, "/rest_id", 123).dump(), std::nullopt},
             {"id only in legacy", without(with(base, "/legacy/id_str", "123"), "", "rest_id").dump(), expected_tweet()},
             {"note tweet with its own links",
              with(base, "/note_tweet", json::parse(R"({"note_tweet_results":{"result":{
                  "text":"A long note https://t.co/n1\n ends here",
                  "entity_set":{"urls":[{"short_url":"https://t.co/n1","expanded_url":"https://example.com/long"}]}}}})"))
                  .dump(),
              note},
             {"text only its media link", only_media_link.dump(), media_only},
             {"text only its media link, no media",
              without(only_media_link, "/legacy/extended_entities/media/0", "media_url_https").dump(), std::nullopt},
             {"media under entities", entities_media.dump(), expected_tweet()},
             {"names under legacy",
              with(base, "/core/user_results/result",
                   json::parse(R"({"core":{},"legacy":{"name":"Legacy Name","screen_name":"legacy_handle"}})"))
                  .dump(),
              legacy_names},
             {"a present name that is no text hides the legacy one",
              with(base, "/core/user_results/result", json::parse(R"({"core":{"name":7},"legacy":{"name":"Legacy Name"}})"))
                  .dump(),
              no_user},
             {"no user", without(base, "", "core").dump(), no_user},
             {"no legacy", flat.dump(), plain_text},
             {"full_text not a text", with(base, "/legacy/full_text", 5).dump(), std::nullopt},
             {"link without expansion stays", with(base, "/legacy/entities/urls/0", json::parse(R"({"url":"https://t.co/link"})")).dump(),
              [] {
                  auto t = expected_tweet();
                  t.text = "Read this https://t.co/link\nsecond line";
                  return t;
              }()},
             {"no result", R"({"data":{"tweetResult":{}}})", std::nullopt},
             {"not JSON", "<html>", std::nullopt},
         }) {
        // The wanted post is "123", and the id in the answer must be that same string. An answer
        // for 124 or with the number 123 gives nothing, while legacy id_str serves when rest_id is
        // absent.
        EXPECT_EQ(x_post::extract_x_graphql_tweet(c.body, "123"), c.expected) << c.name;
    }
    // Split at line breaks this gives "  a ", an empty line, a tab with b and an ideographic
    // space, and a blank line. Each is trimmed, Unicode spaces included, and the empty ones are
    // dropped.
    EXPECT_EQ(x_post::clean_tweet_text("  a \r\n\r\n\tb\xE3\x80\x80\n \n"), "a\nb");
}

// X's web host, its API host and its former domain routed to one TLS
// server; a second, plain server stands for a host that must never be
// reached.
class XWebClientFetch : public ::testing::Test {
protected:
    void SetUp() override {
        // The certificate covers all three host names, and the files must exist before
        // restart_server hands their paths to the server.
        pki = testing_support::make_test_pki(dir.path(), {"x.com", "api.x.com", "twitter.com"});
        restart_server();
        // The cached metadata outlives a single test, so it is cleared here and again in TearDown;
        // otherwise discovery could be skipped in the next test.
        x_post::detail::set_cached_metadata_for_testing(std::nullopt);
    }
    void TearDown() override { x_post::detail::set_cached_metadata_for_testing(std::nullopt); }

    // A fresh server (and empty request log) with the guest-token route.
    void restart_server() {
        // Replacing the server also discards its routes, so callers have to set up the page and
        // the answers again afterwards.
        server = std::make_unique<FeedServer>(pki.server_cert, pki.server_key);
        http::ClientOptions o;
        // Connections to port 443 of these hosts go to the server's own port, which is why the
        // client is rebuilt with each server. The test CA in ca_file lets the certificate check
        // pass under the real host names.
        for (const char* h : {"x.com", "api.x.com", "twitter.com"})
            o.connect_to.push_back(testing_support::route_to(h, 443, server->port()));
        o.ca_file = pki.ca_cert.string();
        client = http::Client(o);
        server->route("/1.1/guest/activate.json",
                      body(R"({"guest_token":")" + std::string(kGuestToken) + R"("})", "application/json"));
    }
    // The post page listing a vendor script and a main script.
    void serve_page(const std::string& main_js, const std::string& vendor_js = "vendor();") {
        // The vendor script is listed first on purpose: if the main script is asked for before it,
        // that is the result of the ordering and not of the page.
        server->route("/someone/status/123",
                      body(R"(<script src="/responsive-web/client-web/vendor.1.js"></script>)"
                           R"(<script src="/responsive-web/client-web/main.2.js"></script>)",
                           "text/html; charset=utf-8"));
        server->route("/responsive-web/client-web/main.2.js", body(main_js, "application/javascript"));
        server->route("/responsive-web/client-web/vendor.1.js", body(vendor_js, "application/javascript"));
    }
    void answer(const std::string& query_id, Route r) { server->route(graphql_path(query_id), std::move(r)); }
    void answer_post(const std::string& query_id) { answer(query_id, body(tweet_answer().dump(), "application/json")); }

    // Runs the asynchronous fetch to its end, so that a test can look at the server's log right
    // afterwards.
    util::Result<XPreloadedTweet> fetch() { return runtime::block_on(x_post::fetch_x_graphql_tweet(client, "123", kPostUrl)); }
    // Returns copies, which the tests can index with [] on the header map. An empty result means
    // the path was not requested, so tests assert the size before they use the first element.
    std::vector<testing_support::LoggedRequest> requests_to(const std::string& path) const {
        std::vector<testing_support::LoggedRequest> out;
        for (const auto& r : server->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    // Members are destroyed in reverse order, so the directory with the certificate files outlasts
    // the server and the client that were given them.
    testing_support::TempDir dir;
    testing_support::TestPki pki;
    std::unique_ptr<FeedServer> server;
    http::Client client;
};

TEST_F(XWebClientFetch, DiscoversOnceAndSendsTheWebClientsRequests) {
    // The vendor script offers an operation with a different id, so reading it first would show up
    // as FromVendor in the cache and in the request path.
    serve_page(token_js(kDiscoveredToken) + operation_js("Disc1"), operation_js("FromVendor"));
    answer_post("Disc1");
    auto tweet = fetch();
    ASSERT_TRUE(tweet.ok()) << tweet.error();
    EXPECT_EQ(*tweet, expected_tweet());
    // Token and operation are kept together, with the switches as the script listed them.
    EXPECT_EQ(x_post::detail::cached_metadata_for_testing(), metadata(kDiscoveredToken, "Disc1"));

    // The main script held both: the vendor script was never asked for.
    EXPECT_EQ(server->hits("/responsive-web/client-web/vendor.1.js"), 0u);
    auto page = requests_to("/someone/status/123");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].headers["User-Agent"], kUserAgent);
    EXPECT_EQ(page[0].headers["Accept"], "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(page[0].headers["Accept-Language"], "ja,en-US;q=0.9,en;q=0.8");
    // Absence is checked with count, because [] would insert an empty entry and hide the
    // difference between absent and empty.
    EXPECT_EQ(page[0].headers.count("Authorization"), 0u);
    auto script = requests_to("/responsive-web/client-web/main.2.js");
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(script[0].headers["Referer"], kPostUrl);
    EXPECT_EQ(script[0].headers["Accept"], "application/javascript,text/javascript,*/*;q=0.8");
    EXPECT_EQ(script[0].headers.count("Authorization"), 0u);

    auto activation = requests_to("/1.1/guest/activate.json");
    ASSERT_EQ(activation.size(), 1u);
    EXPECT_EQ(activation[0].method, "POST");
    // All hosts lead to the same server, so the Host header is what tells which of them the client
    // meant.
    EXPECT_EQ(activation[0].headers["Host"], "api.x.com");
    EXPECT_EQ(activation[0].headers["Authorization"], bearer_as_logged(kDiscoveredToken));
    EXPECT_EQ(activation[0].headers["User-Agent"], kUserAgent);
    EXPECT_EQ(activation[0].headers["x-twitter-client-language"], "ja");
    // A POST without a body still has to state a length of 0, and no content type goes with it.
    EXPECT_EQ(activation[0].body, "");
    EXPECT_EQ(activation[0].headers["Content-Length"], "0");
    EXPECT_EQ(activation[0].headers.count("Content-Type"), 0u);
    // The guest token is what this request obtains, so it cannot carry one yet.
    EXPECT_EQ(activation[0].headers.count("x-guest-token"), 0u);
    auto graphql = requests_to(graphql_path("Disc1"));
    ASSERT_EQ(graphql.size(), 1u);
    EXPECT_EQ(graphql[0].headers["Host"], "x.com");
    EXPECT_EQ(graphql[0].headers["Authorization"], bearer_as_logged(kDiscoveredToken));
    EXPECT_EQ(graphql[0].headers["x-guest-token"], kGuestToken);
    EXPECT_EQ(graphql[0].headers["x-twitter-active-user"], "yes");
    EXPECT_EQ(graphql[0].headers["Accept"], "*/*");
    EXPECT_EQ(graphql[0].headers["Referer"], kPostUrl);
    // Putting the URL together again from the log checks the post id, the switches and the toggles
    // in one comparison, in the encoding that was sent.
    EXPECT_EQ("https://x.com" + graphql[0].path + "?" + graphql[0].query,
              x_post::build_x_tweet_result_url("123", metadata(kDiscoveredToken, "Disc1").operation).value());

    // The cache serves the next fetch: only the attempt's own requests follow.
    ASSERT_TRUE(fetch().ok());
    EXPECT_EQ(server->hits("/someone/status/123"), 1u);
    EXPECT_EQ(server->hits("/1.1/guest/activate.json"), 2u);
}

TEST_F(XWebClientFetch, DiscoveryFallsBackToTheBuiltInSet) {
    struct Case {
        const char* name;
        std::string main_js;
        int main_status;
        std::string vendor_js;
        std::string expected_query_id;
        // The vendor script is asked for when the main script answered but lacked the token or the
        // operation. A main script that fails with 503 ends the search, so the count is 0.
        size_t vendor_hits;
        // An operation found without a token is still worth caching. When the built-in set had to
        // step in, nothing is stored, so a later fetch can try discovery again.
        bool cached;
    };
    for (const auto& c : std::vector<Case>{
             {"operation without a token: the built-in token", operation_js("NoTok1"), 200, "vendor();", "NoTok1", 1, true},
             {"a failing script ends discovery though a later one would serve", "", 503,
              token_js(kDiscoveredToken) + operation_js("FromVendor"), kBuiltinQueryId, 0, false},
             {"no operation in any script", token_js(kDiscoveredToken), 200, "vendor();", kBuiltinQueryId, 1, false},
         }) {
        restart_server();
        x_post::detail::set_cached_metadata_for_testing(std::nullopt);
        serve_page(c.main_js, c.vendor_js);
        // Has to come after serve_page, since it replaces the route which that call has just set
        // for the same path.
        if (c.main_status != 200) server->route("/responsive-web/client-web/main.2.js", status(c.main_status));
        // The answer exists at the expected id alone, so the fetch succeeds only if that id was
        // used.
        answer_post(c.expected_query_id);
        auto tweet = fetch();
        ASSERT_TRUE(tweet.ok()) << c.name << ": " << tweet.error();
        auto graphql = requests_to(graphql_path(c.expected_query_id));
        ASSERT_EQ(graphql.size(), 1u) << c.name;
        // All rows end with the public token, also the last, whose script did hold another:
        // without an operation the token found beside it is not used.
        EXPECT_EQ(graphql[0].headers["Authorization"], bearer_as_logged(kPublicToken)) << c.name;
        EXPECT_EQ(server->hits("/responsive-web/client-web/vendor.1.js"), c.vendor_hits) << c.name;
        EXPECT_EQ(x_post::detail::cached_metadata_for_testing().has_value(), c.cached) << c.name;
    }
}

TEST_F(XWebClientFetch, AttemptsCountedInTheRequestLog) {
    const XWebClientMetadata cached_a = metadata(kDiscoveredToken, "QidA");
    const XWebClientMetadata found_b = metadata(kDiscoveredToken, "QidB");
    const std::string finds_b = token_js(kDiscoveredToken) + operation_js("QidB");
    const Route post = body(tweet_answer().dump(), "application/json");
    // A successful status with a different post inside, to show that the content decides and not
    // just the status.
    const Route other_post = body(tweet_answer("999").dump(), "application/json");
    struct Case {
        const char* name;
        // What the cache holds before the fetch. If it is empty, the fetch begins with a discovery
        // of its own.
        std::optional<XWebClientMetadata> cached;
        std::optional<std::string> main_js;  // nothing: the post page answers 404
        std::map<std::string, Route> graphql;
        // An entry of 0 is a check too: it names an id that must not be asked, such as the
        // built-in one after two failed attempts.
        std::map<std::string, size_t> graphql_hits;
        size_t page_hits;
        bool ok;
        std::optional<XWebClientMetadata> cached_after;
    };
    // In the first row QidA gets 403, the page is loaded once to refresh, and QidB answers. If the
    // refresh brings back the set that just failed, the built-in one is tried instead. In the
    // third row discovery and refresh both fail, hence two page loads, and the built-in set is not
    // sent a second time.
    for (const auto& c : std::vector<Case>{
             {"403, then a retry with the refreshed metadata", cached_a, finds_b, {{"QidA", status(403)}, {"QidB", post}},
              {{"QidA", 1}, {"QidB", 1}, {kBuiltinQueryId, 0}}, 1, true, found_b},
             {"refresh finds the same metadata: the built-in set", found_b, finds_b,
              {{"QidB", status(403)}, {kBuiltinQueryId, post}}, {{"QidB", 1}, {kBuiltinQueryId, 1}}, 1, true, found_b},
             {"failed discovery and failed refresh: no second attempt", std::nullopt, std::nullopt,
              {{kBuiltinQueryId, status(403)}}, {{kBuiltinQueryId, 1}}, 2, false, std::nullopt},
             {"never a third attempt", cached_a, finds_b,
              {{"QidA", status(500)}, {"QidB", status(403)}, {kBuiltinQueryId, post}},
              {{"QidA", 1}, {"QidB", 1}, {kBuiltinQueryId, 0}}, 1, false, found_b},
             {"an answer without the post fails the attempt", cached_a, finds_b, {{"QidA", other_post}, {"QidB", post}},
              {{"QidA", 1}, {"QidB", 1}}, 1, true, found_b},
         }) {
        restart_server();
        if (c.main_js) serve_page(*c.main_js);
        for (const auto& [qid, route] : c.graphql) answer(qid, route);
        // A new server does not touch the cache, so each row sets it, also when that means
        // clearing what the row before left.
        x_post::detail::set_cached_metadata_for_testing(c.cached);
        auto tweet = fetch();
        EXPECT_EQ(tweet.ok(), c.ok) << c.name;
        size_t attempts = 0;
        // The listed hits add up to the number of attempts, which the activation count below is
        // held against.
        for (const auto& [qid, hits] : c.graphql_hits) {
            EXPECT_EQ(server->hits(graphql_path(qid)), hits) << c.name << ": " << qid;
            attempts += hits;
        }
        EXPECT_EQ(server->hits("/someone/status/123"), c.page_hits) << c.name;
        // Every attempt activates a guest token of its own and sends it.
        EXPECT_EQ(server->hits("/1.1/guest/activate.json"), attempts) << c.name;
        // Searching backwards from position 0 makes rfind a prefix test, which picks out the
        // GraphQL requests whatever their query id.
        for (const auto& r : server->requests())
            if (r.path.rfind("/i/api/graphql/", 0) == 0) {
                EXPECT_EQ(r.headers.at("x-guest-token"), kGuestToken) << c.name;
            }
        // Refreshed metadata stays in the cache even if the attempt made with it fails, as in the
        // fourth row.
        EXPECT_EQ(x_post::detail::cached_metadata_for_testing(), c.cached_after) << c.name;
    }
}

TEST_F(XWebClientFetch, CredentialsNeverFollowARedirect) {
    // Lives outside the loop, so its log covers both passes. It would hand out a usable guest
    // token, so an activation that followed the redirect would go on to a GraphQL request instead
    // of stopping.
    FeedServer elsewhere;
    elsewhere.route("/catch", body(R"({"guest_token":"stolen"})", "application/json"));
    Route away;
    away.status = 302;
    away.location = elsewhere.url("/catch");
    for (bool activation_redirects : {false, true}) {
        restart_server();
        x_post::detail::set_cached_metadata_for_testing(metadata(kDiscoveredToken, "QidA"));
        serve_page(token_js(kDiscoveredToken) + operation_js("QidB"));
        // Each id that an attempt could use redirects, so no attempt can succeed by changing to
        // another set.
        for (const char* qid : {"QidA", "QidB", kBuiltinQueryId}) answer(qid, away);
        if (activation_redirects) server->route("/1.1/guest/activate.json", away);
        EXPECT_FALSE(fetch().ok()) << activation_redirects;
        // A redirect counts as a failed attempt and not as the end of the fetch: the refresh and
        // the second attempt still follow, which makes two activations.
        EXPECT_EQ(server->hits("/1.1/guest/activate.json"), 2u) << activation_redirects;
        // With activation redirected there is no guest token, so no GraphQL request is sent.
        // Otherwise QidA and QidB are asked once each, which adds up to 2.
        EXPECT_EQ(server->hits(graphql_path("QidA")) + server->hits(graphql_path("QidB")), activation_redirects ? 0u : 2u);
        // The loop names the header if a request did arrive; the check after it demands that there
        // were none.
        for (const auto& r : elsewhere.requests()) {
            EXPECT_EQ(r.headers.count("Authorization"), 0u) << activation_redirects;
            EXPECT_EQ(r.headers.count("x-guest-token"), 0u) << activation_redirects;
        }
        EXPECT_TRUE(elsewhere.requests().empty()) << activation_redirects;
    }
    // Discovery, which carries no credential, follows the client's redirects.
    restart_server();
    // The cache still holds metadata from the loop, which would let the fetch skip the page and
    // its redirect.
    x_post::detail::set_cached_metadata_for_testing(std::nullopt);
    Route moved;
    moved.status = 301;
    moved.location = "/someone/status/123/moved";
    server->route("/someone/status/123", moved);
    server->route("/someone/status/123/moved", body(R"(<script src="/responsive-web/client-web/main.9.js"></script>)", "text/html"));
    server->route("/responsive-web/client-web/main.9.js", body(operation_js("Moved1"), "application/javascript"));
    // Nothing is served for the built-in id, so success shows that the operation came from the
    // page behind the redirect.
    answer_post("Moved1");
    auto tweet = fetch();
    ASSERT_TRUE(tweet.ok()) << tweet.error();
    EXPECT_EQ(server->hits("/someone/status/123/moved"), 1u);
}

TEST_F(XWebClientFetch, GuestTokenAnswers) {
    struct Case {
        const char* name;
        Route reply;
        std::optional<std::string> token;
    };
    // Just a non-empty string in a successful answer is taken: the number 77 is refused, and so is
    // a good body with status 429. The last body is one byte over the limit.
    for (const auto& c : std::vector<Case>{
             {"token", body(R"({"guest_token":"77"})", "application/json"), "77"},
             {"empty token", body(R"({"guest_token":""})", "application/json"), std::nullopt},
             {"number", body(R"({"guest_token":77})", "application/json"), std::nullopt},
             {"not JSON", body("<html>", "text/html"), std::nullopt},
             {"error status", body(R"({"guest_token":"77"})", "application/json", 429), std::nullopt},
             {"over the JSON body limit", body(std::string(http::kJsonBodyLimit + 1, ' '), "application/json"), std::nullopt},
         }) {
        // Setting the route again replaces the previous answer, so one server is enough for all
        // rows.
        server->route("/1.1/guest/activate.json", c.reply);
        auto token = runtime::block_on(x_post::activate_x_guest_token(client, "SecretBearer"));
        EXPECT_EQ(token.ok() ? std::optional<std::string>(*token) : std::nullopt, c.token) << c.name;
        // The error text may end up in logs or in front of the user, so it must not repeat the
        // bearer token.
        if (!token.ok()) {
            EXPECT_EQ(token.error().find("SecretBearer"), std::string::npos) << c.name;
        }
    }
}

TEST_F(XWebClientFetch, BearerTokenSetting) {
    struct Case {
        const char* name;
        std::optional<json> setting;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {"absent", std::nullopt, kPublicToken},
             {"blank", json(" \t "), kPublicToken},
             {"not a text", json(12), kPublicToken},
             {"set", json(" Configured%3DToken "), "Configured%3DToken"},
         }) {
        // A home for each row keeps the setting of one row from reaching the next.
        testing_support::ScopedHome case_home;
        json settings = {{"appConfig", json::object()}};
        // In the first row the key is left out altogether, which is a different case from a blank
        // or wrongly typed value.
        if (c.setting) settings["xWebClientBearerToken"] = *c.setting;
        write_settings(case_home, settings);
        const std::string written = read_file(case_home.data_dir() / "settings.json");
        // Surrounding white space is trimmed before use: " Configured%3DToken " loses its spaces,
        // and " \t " becomes empty and counts as not set.
        EXPECT_EQ(x_post::builtin_bearer_token(), c.expected) << c.name;

        // The built-in set in use (discovery fails), and a discovery that
        // found no token, both send it.
        for (bool discovered : {false, true}) {
            restart_server();
            x_post::detail::set_cached_metadata_for_testing(std::nullopt);
            // Without a served page the discovery fails and the built-in query id is used. With
            // one, the script yields an operation but no token, so both ways lead to the same
            // token.
            if (discovered) serve_page(operation_js("NoTok2"));
            answer_post(discovered ? "NoTok2" : kBuiltinQueryId);
            ASSERT_TRUE(fetch().ok()) << c.name;
            auto activation = requests_to("/1.1/guest/activate.json");
            // A single activation means the first attempt succeeded, so the header belongs to the
            // set under test and not to a retry.
            ASSERT_EQ(activation.size(), 1u) << c.name;
            EXPECT_EQ(activation[0].headers["Authorization"], bearer_as_logged(c.expected)) << c.name << " " << discovered;
        }
        // Reading the setting and fetching must leave the file byte for byte as it was, blank or
        // wrongly typed values included.
        EXPECT_EQ(read_file(case_home.data_dir() / "settings.json"), written) << c.name;
    }
}

// X posts, a video and a post-shaped page elsewhere through the driver, the
// services' hosts routed to a loopback TLS server; the run's logs and output
// hold no token of any kind.
TEST(XPostPageCommand, ThroughTheDriver) {
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    testing_support::TempDir dir;
    // Differs from the public and the discovered token, so the header checked later shows which
    // source was used.
    const std::string configured = "ConfiguredSecretToken%3Dzz";
    write_settings(home, {{"xWebClientBearerToken", configured}});
    auto pki = testing_support::make_test_pki(dir.path(), {"x.com", "api.x.com", "www.youtube.com"});
    FeedServer server(pki.server_cert, pki.server_key);
    FeedServer plain;
    // Only post 123 has a page. The later call for 124 therefore finds none when it refreshes.
    server.route("/someone/status/123", body(R"(<script src="/responsive-web/client-web/main.2.js"></script>)", "text/html"));
    server.route("/responsive-web/client-web/main.2.js",
                 body(token_js(kDiscoveredToken) + operation_js("Drv1"), "application/javascript"));
    server.route("/1.1/guest/activate.json",
                 body(R"({"guest_token":")" + std::string(kGuestToken) + R"("})", "application/json"));
    server.route(graphql_path("Drv1"), body(tweet_answer().dump(), "application/json"));
    // The answer gives no thumbnail, which is why the expected document below has an empty
    // attribute for it.
    server.route("/oembed", body(R"({"type":"video","title":"Clip","author_name":"Chan"})", "application/json"));
    // Same path as the post but on another host, to show that the path alone does not make a page
    // an X post.
    plain.route("/someone/status/123", body("<p>not X</p>", "text/html"));

    std::vector<std::string> args;
    // The driver runs with its own client, so the routing and the test CA have to be passed as
    // arguments.
    for (const char* h : {"x.com", "api.x.com", "www.youtube.com"}) {
        args.push_back("--connect-to");
        args.push_back(testing_support::route_to(h, 443, server.port()));
    }
    args.push_back("--ca-file");
    args.push_back(pki.ca_cert.string());
    auto env = home.env();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) env[v] = "\x01";
    const std::string plain_url = plain.url("/someone/status/123");
    auto r = testing_support::run_driver(
        {
            testing_support::call("fetch_webpage", {{"url", "https://mobile.x.com/someone/status/123?s=20"}}),
            testing_support::call("fetch_webpage", {{"url", "https://www.youtube.com/shorts/dQw4w9WgXcQ"}}),
            testing_support::call("fetch_webpage", {{"url", "https://x.com/someone/status/124"}}),
            testing_support::call("fetch_webpage", {{"url", "https://x.com/someone"}}),
            testing_support::call("fetch_webpage", {{"url", plain_url}}),
        },
        env, args);
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 5u) << r.out << r.err;

    ASSERT_TRUE(replies[0].contains("ok")) << replies[0];
    // This compares with the document builder itself; the literal fragment after it would catch a
    // mistake that both sides of this check share.
    EXPECT_EQ(replies[0]["ok"]["html"], x_post::build_x_preloaded_state_document(expected_tweet(), kPostUrl));
    EXPECT_NE(replies[0]["ok"]["html"].get<std::string>().find(
                  "      <p>Read this https://example.com/article<br>\nsecond line</p>\n      &mdash; Some One (@someone)\n"),
              std::string::npos);
    // The mobile host and the ?s=20 query are gone, since the post is addressed by its plain x.com
    // form.
    EXPECT_EQ(replies[0]["ok"]["finalUrl"], kPostUrl);
    EXPECT_TRUE(replies[0]["ok"]["oembedUrl"].is_null());

    ASSERT_TRUE(replies[1].contains("ok")) << replies[1];
    // A shorts address is turned into the watch form with the same video id, and the oEmbed
    // address is built from that form.
    EXPECT_EQ(replies[1]["ok"]["finalUrl"], "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
    EXPECT_EQ(replies[1]["ok"]["oembedUrl"],
              "https://www.youtube.com/oembed?format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ");
    // The whole document is compared as text. In the href the & of the address appears as &amp;,
    // while the title and the author are taken from the oEmbed answer.
    EXPECT_EQ(replies[1]["ok"]["html"],
              "<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\">\n  <title>Clip</title>\n"
              "  <link rel=\"alternate\" type=\"application/json+oembed\" "
              "href=\"https://www.youtube.com/oembed?format=json&amp;url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%"
              "3DdQw4w9WgXcQ\">\n</head>\n<body>\n  <article\n    data-farrowlune-youtube-video=\"true\"\n"
              "    data-youtube-url=\"https://www.youtube.com/watch?v=dQw4w9WgXcQ\"\n    data-youtube-author=\"Chan\"\n"
              "    data-youtube-thumbnail=\"\"\n  >\n    <h1>Clip</h1>\n  </article>\n</body>\n</html>");

    // Post 124: the answer holds another post, the refresh fails (its page is
    // unknown), and the built-in set, with the configured token, is refused.
    EXPECT_EQ(replies[2]["err"],
              "CONTENT_FETCH_RESTRICTED: X post content could not be fetched completely. Open the original post and try "
              "again later.");
    // One hit comes from post 123 and one from the call for 124, which starts with the metadata
    // the first call cached.
    EXPECT_EQ(server.hits(graphql_path("Drv1")), 2u);
    auto builtin = std::vector<testing_support::LoggedRequest>{};
    for (const auto& req : server.requests())
        if (req.path == graphql_path(kBuiltinQueryId)) builtin.push_back(req);
    // After the failed refresh the built-in set is tried once, and its token is the one from the
    // settings file, not the public one.
    ASSERT_EQ(builtin.size(), 1u);
    EXPECT_EQ(builtin[0].headers["Authorization"], bearer_as_logged(configured));

    EXPECT_EQ(replies[3]["err"],
              "CONTENT_FETCH_RESTRICTED: X (Twitter) does not allow direct fetching. Opening the original link is "
              "recommended.");
    // A profile address is refused before any request goes out.
    EXPECT_EQ(server.hits("/someone"), 0u);
    ASSERT_TRUE(replies[4].contains("ok")) << replies[4];
    EXPECT_EQ(replies[4]["ok"]["html"], "<p>not X</p>");
    EXPECT_EQ(plain.hits("/someone/status/123"), 1u);
    // The page of 123 was loaded for the first discovery and that of 124 for the refresh. The
    // video's watch page was not requested, as the oEmbed answer was enough to build the document.
    EXPECT_EQ(server.hits("/someone/status/123"), 1u);
    EXPECT_EQ(server.hits("/someone/status/124"), 1u);
    EXPECT_EQ(server.hits("/watch"), 0u);

    std::string logs = r.out + r.err;
    size_t files = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(home.logs_dir())) {
        if (!f.is_regular_file()) continue;
        ++files;
        logs += read_file(f.path());
    }
    // Without this the search below would also pass if no log file had been written.
    EXPECT_GT(files, 0u);
    for (const std::string& secret : {configured, std::string(kDiscoveredToken), std::string(kGuestToken), std::string(kPublicToken)}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        // A token may have been logged after decoding, with = in place of %3D, so both forms are
        // searched for.
        EXPECT_EQ(logs.find(url::percent_decode(secret)), std::string::npos) << secret;
    }
}

}  // namespace
