#include "x_post/x_post.h"

#include <gtest/gtest.h>

namespace {

// The page's lines joined as the builder joins them.
std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (size_t i = 0; i < ls.size(); ++i) out += (i ? "\n" : "") + ls[i];
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(XPost, StatusIdFromPath) {
    struct Case {
        const char* path;
        std::optional<std::string> id;
    };
    for (const auto& [path, id] : std::vector<Case>{
             {"/someone/status/123", "123"},
             {"//someone//status/123/photo/1", "123"},
             {"/someone/status/123/", "123"},
             {"/i/web/status/123", std::nullopt},
             {"/someone/status/123abc", std::nullopt},
             {"/someone/Status/123", std::nullopt},
             {"/someone/status/", std::nullopt},
             {"/someone/status", std::nullopt},
             {"/someone/status/%31", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(x_post::extract_status_id(path), id) << path;
    }
}

TEST(XPost, PostAndOEmbedUrls) {
    struct Case {
        const char* url;
        bool post;
        bool oembed;
    };
    for (const auto& [url, post, oembed] : std::vector<Case>{
             {"https://x.com/someone/status/123", true, false},
             {"http://twitter.com/someone/status/123", true, false},
             {"https://mobile.twitter.com/someone/status/123?s=20", true, false},
             {"https://X.COM/someone/status/123", true, false},
             {"https://x.com/someone", false, false},
             {"https://x.com/i/web/status/123", false, false},
             {"https://notx.com/someone/status/123", false, false},
             {"https://example.com/someone/status/123", false, false},
             {"https://twitter.com.evil.example/someone/status/123", false, false},
             {"x.com/someone/status/123", false, false},
             {"not a url", false, false},
             {"https://publish.twitter.com/oembed?url=https://twitter.com/a/status/1", false, true},
             {"https://publish.x.com/oembed", false, true},
             {"https://PUBLISH.X.COM/oembed?format=json", false, true},
             {"http://publish.twitter.com/oembed", false, false},
             {"https://publish.twitter.com/oembed/", false, false},
             {"https://publish.twitter.com/oembed.json", false, false},
             {"https://www.publish.x.com/oembed", false, false},
             {"https://x.com/oembed", false, false},
         }) {
        EXPECT_EQ(x_post::is_x_post_url(url), post) << url;
        EXPECT_EQ(x_post::is_x_oembed_url(url), oembed) << url;
    }
}

TEST(XPost, FetchRestrictedHosts) {
    for (const char* host : {"x.com", "twitter.com", "t.co", "mobile.twitter.com", "api.x.com", "a.b.t.co", "T.CO"})
        EXPECT_TRUE(x_post::is_fetch_restricted_host(host)) << host;
    for (const char* host : {"notx.com", "tx.com", "t.com", "co", "x.com.example", "example.com", ""})
        EXPECT_FALSE(x_post::is_fetch_restricted_host(host)) << host;
}

TEST(XPost, CanonicalPostUrls) {
    struct Case {
        const char* url;
        bool post;  // is_x_post_url
        std::optional<std::string> canonical;
    };
    for (const auto& [url, post, canonical] : std::vector<Case>{
             {"https://mobile.twitter.com/someone/status/123?s=20", true, "https://twitter.com/someone/status/123"},
             {"https://x.com//someone//status/123/photo/1", true, "https://x.com/someone/status/123"},
             {"http://X.com:8443/Some_One/status/9#frag", true, "https://x.com/Some_One/status/9"},
             {"https://api.x.com/someone/status/1", true, "https://x.com/someone/status/1"},
             // The canonical form ignores the host; fetch_x_post_as_webpage does not.
             {"https://example.com/someone/status/123", false, "https://x.com/someone/status/123"},
             {"https://mytwitter.com.mirror.example/someone/status/123", false, "https://twitter.com/someone/status/123"},
             {"https://evilx.com/someone/status/123", false, "https://x.com/someone/status/123"},
             {"https://x.com/i/web/status/123", false, std::nullopt},
             {"https://x.com/someone/Status/123", false, std::nullopt},
             {"https://x.com/someone/status/123abc", false, std::nullopt},
             {"mailto:someone/status/123", false, std::nullopt},
             {"not a url", false, std::nullopt},
         }) {
        EXPECT_EQ(x_post::is_x_post_url(url), post) << url;
        EXPECT_EQ(x_post::canonical_x_post_url(url), canonical) << url;
    }
    EXPECT_FALSE(x_post::is_fetch_restricted_host("evilx.com"));
    EXPECT_EQ(x_post::status_id_from_url("https://example.com/a/status/77/x"), "77");
    EXPECT_EQ(x_post::status_id_from_url("/a/status/77"), std::nullopt);
}

TEST(XPost, PageOfAPost) {
    x_post::XPreloadedTweet tweet;
    tweet.id = "123";
    tweet.text = "First line & <more>\nSecond \"line\"";
    tweet.author_name = "Ann O'Hara";
    tweet.screen_name = "ann";
    tweet.created_at = "Wed Oct 10 20:19:24 +0000 2018";
    x_post::XPreloadedMedia linked;
    linked.media_url_https = "https://pbs.twimg.com/media/a.jpg?format=jpg&name=large";
    linked.display_url = "pic.x.com/a";
    linked.expanded_url = "https://x.com/ann/status/123/photo/1";
    linked.ext_alt_text = "A \"cat\"";
    linked.width = 1200;
    linked.height = 800;
    x_post::XPreloadedMedia bare;
    bare.media_url_https = "https://pbs.twimg.com/media/b.png";
    bare.height = 0;
    tweet.media = {linked, bare};
    EXPECT_EQ(x_post::build_x_preloaded_state_document(tweet, "https://x.com/ann/status/123"),
              lines({
                  "<!doctype html>",
                  "<html>",
                  "<head>",
                  "  <meta charset=\"utf-8\">",
                  "  <title>First line &amp; &lt;more&gt;",
                  "Second &quot;line&quot;</title>",
                  "  <link rel=\"canonical\" href=\"https://x.com/ann/status/123\">",
                  "</head>",
                  "<body>",
                  "  <article data-farrowlune-x-post=\"true\" data-x-post-source=\"graphql\" data-x-post-id=\"123\">",
                  "    <blockquote class=\"twitter-tweet\">",
                  "      <p>First line &amp; &lt;more&gt;<br>",
                  "Second &quot;line&quot;</p>",
                  "      &mdash; Ann O&#x27;Hara (@ann)",
                  "      <a href=\"https://x.com/ann/status/123\">Wed Oct 10 20:19:24 +0000 2018</a>",
                  "    </blockquote>",
                  "    <figure class=\"tweet-media\"><a href=\"https://x.com/ann/status/123/photo/1\"><img "
                  "src=\"https://pbs.twimg.com/media/a.jpg?format=jpg&amp;name=large\" alt=\"A &quot;cat&quot;\" "
                  "width=\"1200\" height=\"800\"></a></figure>",
                  "<figure class=\"tweet-media\"><img src=\"https://pbs.twimg.com/media/b.png\" alt=\"X post media\" "
                  "height=\"0\"></figure>",
                  "  </article>",
                  "</body>",
                  "</html>",
              }));
}

TEST(XPost, PageTitleAuthorAndMediaVariants) {
    auto doc = [](const std::string& text, std::optional<std::string> name, std::optional<std::string> screen,
                  bool with_media) {
        x_post::XPreloadedTweet t;
        t.id = "1";
        t.text = text;
        t.author_name = std::move(name);
        t.screen_name = std::move(screen);
        if (with_media) {
            x_post::XPreloadedMedia m;
            m.media_url_https = "https://pbs.twimg.com/media/c.jpg";
            m.display_url = "pic.x.com/c";
            t.media.push_back(m);
        }
        std::string page = x_post::build_x_preloaded_state_document(t, "https://x.com/a/status/1");
        std::vector<std::string> ls;
        size_t pos = 0;
        for (size_t nl; (nl = page.find('\n', pos)) != std::string::npos; pos = nl + 1) ls.push_back(page.substr(pos, nl - pos));
        ls.push_back(page.substr(pos));
        return ls;
    };
    const std::string ninety = repeat("\xE3\x81\x82", 89) + "!";  // 90 scalar values, 268 bytes
    EXPECT_EQ(doc(ninety, "A", std::nullopt, false)[4], "  <title>" + ninety + "</title>");
    EXPECT_EQ(doc(ninety + "?", "A", std::nullopt, false)[4], "  <title>" + repeat("\xE3\x81\x82", 87) + "...</title>");
    auto media_only = doc("", std::nullopt, "someone", true);
    EXPECT_EQ(media_only[4], "  <title>X Post</title>");
    EXPECT_EQ(media_only[10], "      <p></p>");
    EXPECT_EQ(media_only[11], "      &mdash; @someone");
    EXPECT_EQ(media_only[14],
              "    <figure class=\"tweet-media\"><img src=\"https://pbs.twimg.com/media/c.jpg\" alt=\"pic.x.com/c\"></figure>");
    auto nameless = doc("hi", std::nullopt, std::nullopt, false);
    ASSERT_EQ(nameless.size(), 18u);
    EXPECT_EQ(nameless[11], "      ");
    EXPECT_EQ(nameless[12], "      <a href=\"https://x.com/a/status/1\"></a>");
    EXPECT_EQ(nameless[14], "    ");
    EXPECT_EQ(doc("hi", "Only Name", std::nullopt, false)[11], "      &mdash; Only Name");
}

}  // namespace
