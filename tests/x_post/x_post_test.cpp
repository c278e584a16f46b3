#include "x_post/x_post.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
