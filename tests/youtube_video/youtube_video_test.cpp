// Video pages: the recognisers, the page bytes, and the page fetch against the
// video site routed to a loopback TLS server.
#include "youtube_video/youtube_video.h"

#include <gtest/gtest.h>

#include "rss/webpage.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using testing_support::FeedServer;
using testing_support::Route;

// Eleven characters, the length the recognisers accept. The expected HTML in page() spells this id
// out literally, so a change here must be made there too.
constexpr const char* kId = "dQw4w9WgXcQ";
const std::string kWatch = std::string("https://www.youtube.com/watch?v=") + kId;
// The canonical watch address, percent-encoded as one query value: its colon, slashes, question
// mark and equals sign become %3A, %2F, %3F and %3D, so they can't be read as part of the outer
// URL.
const std::string kEndpoint =
    std::string("https://www.youtube.com/oembed?format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3D") + kId;

TEST(YoutubeVideo, RecognisesVideoUrls) {
    const std::string id = kId;
    struct Case {
        std::string url;
        bool video;
    };
    // The accepted rows show that the host ignores case, a port, fragment or extra path segment is
    // tolerated, and an unusable v=abc doesn't hide a later valid v. The rejected rows show that
    // paths are case-sensitive (Shorts fails), the host must match in full, and a twelfth
    // character is an error, not something to cut off.
    for (const auto& [url, video] : std::vector<Case>{
             {"https://youtu.be/" + id + "?t=42", true},
             {"https://youtu.be//" + id + "/extra", true},
             {"https://www.youtube.com/watch?feature=share&v=" + id, true},
             {"https://www.youtube.com/watch?v=abc&v=" + id, true},
             {"https://m.youtube.com/watch?v=" + id + "#t=1", true},
             {"http://youtube.com:8080/watch?v=" + id, true},
             {"https://WWW.YOUTUBE.COM/watch?v=" + id, true},
             {"https://www.youtube.com/shorts/" + id, true},
             {"https://youtube.com/embed/" + id, true},
             {"https://www.youtube.com/embed/" + id + "/", true},
             {"https://www.youtube-nocookie.com/embed/" + id, true},
             {"https://youtube-nocookie.com/shorts/" + id + "/more", true},
             {"https://www.youtube.com/watch?v=dQw4w9WgX+Q", false},
             {"https://www.youtube.com/live/" + id, false},
             {"https://www.youtube.com/v/" + id, false},
             {"https://www.youtube.com/Shorts/" + id, false},
             {"https://www.youtube.com/watch/?v=" + id, false},
             {"https://www.youtube.com/watch/" + id, false},
             {"https://music.youtube.com/watch?v=" + id, false},
             {"https://youtube.com.example/watch?v=" + id, false},
             {"https://www.youtube.com/watch?v=" + id + "X", false},
             {"https://youtu.be/" + id + "X", false},
             {"https://youtu.be/dQw4w9Wg\xC3\xA9", false},  // 11 bytes, one of them two bytes long
             {"https://www.youtube.com/watch", false},
             {"not a url", false},
         }) {
        auto canonical = youtube_video::canonical_youtube_video_url(url);
        // Each accepted spelling must collapse to the same address, so extras such as t=42 or
        // feature=share are dropped. A rejected one must give nullopt, not an empty string.
        EXPECT_EQ(canonical, video ? std::optional<std::string>(kWatch) : std::nullopt) << url;
        EXPECT_EQ(youtube_video::build_youtube_oembed_url(url), video ? std::optional<std::string>(kEndpoint) : std::nullopt)
            << url;
    }
    // Eleven characters with both permitted punctuation marks, then one character short, then the
    // right length with a dot in it.
    EXPECT_TRUE(youtube_video::is_valid_video_id("a-b_C0123zZ"));
    EXPECT_FALSE(youtube_video::is_valid_video_id("a-b_C0123z"));
    EXPECT_FALSE(youtube_video::is_valid_video_id("a-b_C0123z."));
}

// Arguments are pasted in as they are, so callers pass text that is already HTML-escaped. The
// title lands in two places, and the comparison is byte for byte, so whitespace and line breaks in
// the template count.
std::string page(const std::string& title, const std::string& author, const std::string& thumbnail) {
    return "<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\">\n  <title>" + title +
           "</title>\n  <link rel=\"alternate\" type=\"application/json+oembed\" "
           "href=\"https://www.youtube.com/oembed?format=json&amp;url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%"
           "3DdQw4w9WgXcQ\">\n</head>\n<body>\n  <article\n    data-farrowlune-youtube-video=\"true\"\n    "
           "data-youtube-url=\"https://www.youtube.com/watch?v=dQw4w9WgXcQ\"\n    data-youtube-author=\"" +
           author + "\"\n    data-youtube-thumbnail=\"" + thumbnail + "\"\n  >\n    <h1>" + title +
           "</h1>\n  </article>\n</body>\n</html>";
}

TEST(YoutubeVideo, PageBytes) {
    struct Case {
        const char* name;
        std::optional<std::string> title, author, thumbnail;
        std::string expected;
    };
    // Blankness is judged on trimmed text, but a value that passes is written untrimmed: a title
    // of three spaces gives way to the default, while " Clip " keeps its spaces. An author that is
    // absent or just a tab becomes an empty attribute, and the attribute itself stays.
    for (const auto& c : std::vector<Case>{
             {"full", "Tom & Jerry <live>", "Chan \"Q\" O'Neil", "https://i.ytimg.com/vi/x/hq.jpg?a=1&b=2",
              page("Tom &amp; Jerry &lt;live&gt;", "Chan &quot;Q&quot; O&#x27;Neil", "https://i.ytimg.com/vi/x/hq.jpg?a=1&amp;b=2")},
             {"blank title", "   ", std::nullopt, std::nullopt, page("YouTube Video", "", "")},
             {"kept untrimmed", " Clip ", "\t", "", page(" Clip ", "", "")},
         }) {
        oembed::OEmbedResponse r;
        r.content_type = "video";
        r.title = c.title;
        r.author_name = c.author;
        r.thumbnail_url = c.thumbnail;
        EXPECT_EQ(youtube_video::build_youtube_oembed_document(r, kEndpoint, kWatch), c.expected) << c.name;
    }
}

// The video site routed to one TLS server, which also answers the watch
// page, so a request for it would show in the log.
class VideoFetch : public ::testing::Test {
protected:
    void SetUp() override {
        // The certificate must name both hosts, because the client still checks it against the
        // host in the URL, not the loopback address.
        pki = testing_support::make_test_pki(dir.path(), {"www.youtube.com", "youtu.be"});
        server = std::make_unique<FeedServer>(pki.server_cert, pki.server_key);
        http::ClientOptions o;
        // Only the connection target changes, so the server has to be running first to supply its
        // port.
        for (const char* h : {"www.youtube.com", "youtu.be"})
            o.connect_to.push_back(testing_support::route_to(h, 443, server->port()));
        o.ca_file = pki.ca_cert.string();
        client = http::Client(o);
        // Served under both the long and the short link's path, so a mistaken fetch would succeed
        // and be counted instead of failing for some other reason.
        Route watch;
        watch.content_type = "text/html";
        watch.body = "<html>script application</html>";
        server->route("/watch", watch);
        server->route("/" + std::string(kId), watch);
    }
    util::Result<rss::WebpageContent> fetch(const std::string& url) {
        return runtime::block_on(rss::fetch_webpage(client, url));
    }
    // Counts whatever isn't an oEmbed call, so a stray request to an unexpected path shows up too.
    size_t watch_page_requests() const {
        size_t n = 0;
        for (const auto& r : server->requests()) n += r.path != "/oembed";
        return n;
    }
    // Members are destroyed in reverse order: the client goes before the server it talks to, and
    // the directory given to the certificate maker outlives both.
    testing_support::ScopedNoProxy no_proxy;
    testing_support::TempDir dir;
    testing_support::TestPki pki;
    std::unique_ptr<FeedServer> server;
    http::Client client;
};

TEST_F(VideoFetch, AnswersWithThePageBuiltFromOEmbed) {
    Route oembed;
    oembed.content_type = "application/json";
    oembed.body = R"({"type":"video","title":"A & B","author_name":"Chan","thumbnail_url":"https://i.ytimg.com/t.jpg"})";
    server->route("/oembed", oembed);
    // A short link with a time offset goes in, yet final_url must be the canonical watch address.
    auto got = fetch(std::string("https://youtu.be/") + kId + "?t=42");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->html, page("A &amp; B", "Chan", "https://i.ytimg.com/t.jpg"));
    EXPECT_EQ(got->final_url, kWatch);
    EXPECT_EQ(got->oembed_url, kEndpoint);
    auto log = server->requests();
    // Exactly one request means the short link was resolved from its text alone, without following
    // a redirect. The assertion also guards the indexing below.
    ASSERT_EQ(log.size(), 1u);
    // The Host header carries the public name without the loopback port, even though the
    // connection went there.
    EXPECT_EQ(log[0].headers["Host"], "www.youtube.com");
    EXPECT_EQ(log[0].query, std::string("format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3D") + kId);
    EXPECT_EQ(log[0].headers["User-Agent"], http::kDefaultUserAgent);
}

TEST_F(VideoFetch, OEmbedFailureRejectsWithoutFetchingTheWatchPage) {
    // No /oembed route is registered here, so the server's own 404 plays the failing API.
    auto got = fetch(kWatch);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "[HTTP 404 Not Found] oEmbed API error");
    // One hit shows that the failure is reported without a retry.
    EXPECT_EQ(server->hits("/oembed"), 1u);
    EXPECT_EQ(watch_page_requests(), 0u);
}

TEST_F(VideoFetch, OtherPagesOfTheSiteAreFetchedPlainly) {
    Route channel;
    channel.content_type = "text/html";
    channel.body = "<p>channel</p>";
    server->route("/@someone", channel);
    // The host is a video host but the path holds no video id, so the body must come back
    // unchanged with no oEmbed lookup.
    auto got = fetch("https://www.youtube.com/@someone");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->html, "<p>channel</p>");
    EXPECT_EQ(server->hits("/oembed"), 0u);
}

}  // namespace
