#include "feed_url_resolver/mod.h"

#include <gtest/gtest.h>

#include "support/feed_server.h"

namespace {

using feed_url_resolver::try_resolve_offline;

// An empty feed means that the offline rules do not recognise the address.
struct Case {
    std::string address;
    std::optional<std::string> feed;
};

TEST(FeedUrlResolver, OfflineRulesByHostAndPath) {
    const std::string yt = "https://www.youtube.com/feeds/videos.xml?channel_id=";
    for (const auto& [address, feed] : std::vector<Case>{
             {"https://www.youtube.com/channel/UCaBc_-9/videos", yt + "UCaBc_-9"},
             {"https://youtube.com/channel/UCx?sub=1", yt + "UCx"},
             {"https://m.youtube.com/channel/UCm", yt + "UCm"},
             {"https://www.youtube.com/CHANNEL/UCx", std::nullopt},
             {"https://www.youtube.com/channel/UC%22onerror", std::nullopt},
             {"https://www.youtube.com/channel/" + std::string(65, 'a'), std::nullopt},
             {"https://www.youtube.com/user/someone", std::nullopt},
             {"https://youtube.com.evil.example/channel/UCx", std::nullopt},
             {"https://evil.example/?next=youtube.com/channel/UCx", std::nullopt},
             {"https://notyoutube.com/channel/UCx", std::nullopt},
             {"ftp://www.youtube.com/channel/UCx", std::nullopt},
             {"https://www.reddit.com/r/AskScience/comments/abc/title/", "https://www.reddit.com/r/askscience.rss"},
             {"http://old.reddit.com:8080/r/Rust?x=1#f", "http://old.reddit.com/r/rust.rss"},
             {"https://reddit.com/r/askscience.rss", std::nullopt},
             {"https://reddit.com/r/ab-c", std::nullopt},
             {"https://reddit.com/r/%E6%97%A5%E6%9C%AC", "https://reddit.com/r/日本.rss"},
             {"https://evil.example/r/x?u=reddit.com/r/x", std::nullopt},
             {"https://note.com/Writer_1/n/n123abc", "https://note.com/writer_1/rss"},
             {"https://note.com/some-one", std::nullopt},
             {"https://note.com/some.one", std::nullopt},
             {"https://note.com/search?q=x", std::nullopt},
             {"https://note.com/hashtag/x", std::nullopt},
             {"https://note.com/", std::nullopt},
             {"https://note.com.evil.example/writer", std::nullopt},
             {"https://example.com/feed.xml", std::nullopt},
             {"not a url", std::nullopt},
         }) {
        EXPECT_EQ(try_resolve_offline(address), feed) << address;
    }
}

TEST(FeedUrlResolver, PathSegmentAndChannelIdProbes) {
    using feed_url_resolver::extract_path_segment;
    EXPECT_EQ(extract_path_segment("/channel/ID/videos", "/channel/"), "ID");
    // A segment ends at "/" or "?" but not at "#", so a caller has to remove the fragment
    // beforehand if it does not want it.
    EXPECT_EQ(extract_path_segment("/channel/ID#x?y", "/channel/"), "ID#x");
    EXPECT_EQ(extract_path_segment("/channel/", "/channel/"), std::nullopt);
    namespace yt = feed_url_resolver::youtube;
    EXPECT_EQ(yt::extract_channel_id_from_html(R"(x "channelId":"UC1" y /channel/UC2)"), "UC1");
    EXPECT_EQ(yt::extract_channel_id_from_html(R"(<a href="/channel/UC2-x_y">)"), "UC2-x_y");
    EXPECT_EQ(yt::extract_channel_id_from_html(R"({"externalId":"UC3"})"), "UC3");
    // A value that is not a plausible id does not end the search: "<script>" is passed over and
    // externalId supplies the result.
    EXPECT_EQ(yt::extract_channel_id_from_html(R"({"channelId":"<script>","externalId":"UC4"})"), "UC4");
    EXPECT_EQ(yt::extract_channel_id_from_html("nothing here"), std::nullopt);
}

// Replaces the resolver's HTTP client for the length of one test. The server is a member, so it
// exists before SetUp asks for its port.
class YoutubeOnline : public ::testing::Test {
protected:
    void SetUp() override {
        http::ClientOptions o;
        o.user_agent = std::string(http::kReaderUserAgent);
        o.connect_to = {"www.youtube.com:80:127.0.0.1:" + std::to_string(server.port())};
        feed_url_resolver::youtube::set_http_client_for_testing(http::Client(o));
    }
    // The test client is state shared by the whole process; left in place, it would send later
    // tests to the port of a server that is gone.
    void TearDown() override { feed_url_resolver::youtube::set_http_client_for_testing(std::nullopt); }
    testing_support::ScopedNoProxy no_proxy;
    testing_support::FeedServer server;
};

TEST_F(YoutubeOnline, HandlePageIsFetchedOnceForItsChannelId) {
    testing_support::Route page;
    page.content_type = "text/html";
    page.body = R"(<html><script>var x = {"channelId":"UCh4nd13"};</script><a href="/channel/UCother">)";
    server.route("/@someone", page);
    // The blanks around the address are trimmed. The page holds two ids, and the one in the
    // script's channelId is expected, not UCother from the link.
    auto feed = runtime::block_on(feed_url_resolver::try_resolve("  http://www.youtube.com/@someone  "));
    EXPECT_EQ(feed, "https://www.youtube.com/feeds/videos.xml?channel_id=UCh4nd13");
    // Must stop the test on failure, because the next line reads the first recorded request.
    ASSERT_EQ(server.hits("/@someone"), 1u);
    EXPECT_EQ(server.requests()[0].headers["User-Agent"], "Farrowlune/1.0 (RSS Reader)");
}

TEST_F(YoutubeOnline, FailuresResolveToNothing) {
    testing_support::Route missing;
    missing.status = 404;
    server.route("/@gone", missing);
    testing_support::Route empty;
    empty.content_type = "text/html";
    empty.body = "<html>no id</html>";
    server.route("/@empty", empty);
    // try_resolve reduces both an HTTP error and a page without an id to an empty result; the
    // direct call to resolve below keeps the reason as text.
    EXPECT_EQ(runtime::block_on(feed_url_resolver::try_resolve("http://www.youtube.com/@gone")), std::nullopt);
    EXPECT_EQ(runtime::block_on(feed_url_resolver::try_resolve("http://www.youtube.com/@empty")), std::nullopt);
    auto direct = runtime::block_on(feed_url_resolver::YoutubeResolver::resolve("http://www.youtube.com/@gone"));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error(), "HTTP error: 404 Not Found");
    // Upper-case CHANNEL is neither a channel path nor a handle, so the error is about the pattern
    // and not about HTTP.
    auto nomatch = runtime::block_on(feed_url_resolver::YoutubeResolver::resolve("https://www.youtube.com/CHANNEL/x"));
    ASSERT_FALSE(nomatch.ok());
    EXPECT_EQ(nomatch.error(), "URL does not match YouTube channel pattern");
    // Nothing that is not a handle address is fetched.
    EXPECT_EQ(runtime::block_on(feed_url_resolver::try_resolve("https://example.com/@x")), std::nullopt);
    // The three are /@gone twice, through try_resolve and through resolve, and /@empty once. The
    // CHANNEL and example.com addresses add none.
    EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
