/*
 * Checks how the app's own URL scheme is served: which URLs belong to the app, which file answers
 * a path, which headers go with it and how packed content is unpacked. The functions are tested
 * one by one on literal input, with no window or real file involved. For file lookup the test
 * passes in its own exists callback, backed by a small set of names.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/assets.h"

using namespace platform;

namespace {

TEST(Assets, RequestPathsAndOrigins) {
    EXPECT_EQ(request_path("farrowlune-app://app/"), "/");
    EXPECT_EQ(request_path("farrowlune-app://app"), "/");
    // Query and fragment are both cut off, leaving a path that can be looked up as a file.
    EXPECT_EQ(request_path("farrowlune-app://app/assets/index-1.js?v=2#x"), "/assets/index-1.js");
    EXPECT_EQ(request_path("farrowlune-app://app/settings?tab=a"), "/settings");

    EXPECT_TRUE(is_app_origin("farrowlune-app://app/"));
    EXPECT_TRUE(is_app_origin("farrowlune-app://app/settings?tab=x"));
    EXPECT_TRUE(is_app_origin("farrowlune-app://app"));
    // The host must match as a whole; sharing the first letters, or continuing with a dot as in
    // the next case, is not enough.
    EXPECT_FALSE(is_app_origin("farrowlune-app://apple/"));
    EXPECT_FALSE(is_app_origin("farrowlune-app://app.evil.example/"));
    EXPECT_FALSE(is_app_origin("https://app/"));
    EXPECT_FALSE(is_app_origin("farrowlune://search?q=a"));
    EXPECT_EQ(app_url("/settings?tab=x"), "farrowlune-app://app/settings?tab=x");
}

TEST(Assets, RoutesAnswerWithTheEntryPage) {
    // std::less<> allows count to take a string_view directly; the default comparator would need a
    // std::string.
    std::set<std::string, std::less<>> files{"/index.html", "/assets/app.js", "/favicon.svg"};
    auto exists = [&](std::string_view p) { return files.count(p) > 0; };
    struct Case {
        const char* path;
        std::optional<std::string> file;
    } cases[] = {
        {"/", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"/settings", "/index.html"},
        {"/logs", "/index.html"},
        {"/statistics/", "/index.html"},
        {"/assets/missing.js", std::nullopt},
        {"/../index.html", std::nullopt},
    };
    // A path such as /settings has no file and gets the entry page, whereas a missing script gets
    // nothing, so HTML is never returned in its place. The path with ".." is refused although
    // /index.html exists.
    for (const auto& c : cases) EXPECT_EQ(resolve_asset(c.path, exists), c.file) << c.path;
}

TEST(Assets, HeadersCarryTypeAndPolicy) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    // The extension is matched without regard to case.
    EXPECT_EQ(content_type_for("/assets/a.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/a.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/model.wasm"), "application/wasm");
    EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");

    EXPECT_EQ(content_security_policy(),
              "default-src 'self' farrowlune-app:; connect-src 'self' farrowlune-app: http: https: ws: wss:; "
              "font-src 'self' data:; frame-src 'self' http://127.0.0.1:8765 http://localhost:8765 https:; "
              "img-src 'self' farrowlune-app: data: blob: http: https:; media-src 'self' data: blob: http: https:; "
              "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; base-uri 'self'");
    auto headers = response_headers("/assets/a.js");
    // Guards the two indexed reads below; further headers may follow these two.
    ASSERT_GE(headers.size(), 2u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/javascript; charset=utf-8"}));
    EXPECT_EQ(headers[1].first, "Content-Security-Policy");
}

TEST(Assets, DecodesBrotliAndRejectsDamage) {
    const unsigned char packed[] = {15,  8,   128, 104, 101, 108, 108, 111, 44,  32,  102, 97,
                                    114, 114, 111, 119, 108, 117, 110, 101, 3};
    // The last argument is the exact unpacked size: "hello, farrowlune" has 17 characters, so 16
    // is refused below even though the packed data is intact.
    auto text = brotli_decompress(packed, sizeof packed, 17);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "hello, farrowlune");
    EXPECT_FALSE(brotli_decompress(packed, sizeof packed - 3, 17).ok());
    EXPECT_FALSE(brotli_decompress(packed, sizeof packed, 16).ok()) << "a size that does not match is damage";
}

}  // namespace
