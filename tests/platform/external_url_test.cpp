/*
 * Covers the way a link leaves the app for the user's browser. A filter first decides whether an
 * address may go out and in what spelling; open_external_url then passes an address to an opener
 * function installed for the whole process, and a failure is sent as an event to the window the
 * link came from. The tests install openers that record or fail instead of starting a browser.
 * Since those lambdas hold references to local variables, the previous opener has to be put back
 * before a test returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/app.h"
#include "platform/external_url.h"
#include "platform/headless_platform.h"
#include "support/log_capture.h"

using namespace platform;

namespace {

TEST(ExternalUrl, OnlyHttpAddressesGoOnReserialised) {
    struct Case {
        const char* uri;
        std::optional<std::string> handed_on;
    } cases[] = {
        {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
        {"HTTPS://Example.COM", "https://example.com/"},
        {"http://127.0.0.1:8080/x y", "http://127.0.0.1:8080/x%20y"},
        {" https://example.com/\t\n", "https://example.com/"},
        // The host a browser would see, not the one a prefix suggests.
        {"http://localhost:80@evil.example/", "http://localhost:80@evil.example/"},
        {"https://example.com/\"><script>", "https://example.com/%22%3E%3Cscript%3E"},
        {"mailto:someone@example.com", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"data:text/html,<p>x</p>", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"farrowlune://search?q=a", std::nullopt},
        {"about:blank", std::nullopt},
        {"https://", std::nullopt},
        {"http://exa mple.com/", std::nullopt},
        {"/relative/path", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(external_url_for(c.uri), c.handed_on) << c.uri;
}

TEST(ExternalUrl, TheInstalledOpenerReceivesEveryAddress) {
    platform::HeadlessPlatform headless([](const nlohmann::ordered_json&) {});
    lib::App app(headless);
    std::vector<std::string> first, second;
    auto saved = set_external_url_opener([&](lib::App& a, const std::string& u) {
        EXPECT_EQ(&a, &app);
        first.push_back(u);
        return util::ok();
    });
    open_external_url(app, "https://a.example/", "main");
    // The return value is the opener just displaced, here the first lambda, while saved still
    // holds the one from before the test.
    auto replaced = set_external_url_opener([&](lib::App&, const std::string& u) {
        second.push_back(u);
        return util::ok();
    });
    open_external_url(app, "https://b.example/", "main");
    // Restores the opener from before the test, not the first lambda, which is now held only by
    // replaced.
    set_external_url_opener(saved);
    EXPECT_EQ(first, std::vector<std::string>{"https://a.example/"});
    EXPECT_EQ(second, std::vector<std::string>{"https://b.example/"});
    // What was replaced comes back, so a caller can put it back.
    ASSERT_TRUE(replaced);
    (void)replaced(app, "https://c.example/");
    // Calling the displaced opener directly still adds to first, which proves that it really was
    // the first lambda that came back.
    EXPECT_EQ(first.back(), "https://c.example/");
}

// A link no browser took is told to the window it came from, and only then.
TEST(ExternalUrl, AFailedOpenIsToldToItsWindow) {
    std::vector<nlohmann::ordered_json> out;
    platform::HeadlessPlatform headless([&](const nlohmann::ordered_json& j) { out.push_back(j); });
    lib::App app(headless);
    // Must be in place before the links are opened, or their log lines would be missed.
    testing_support::LogCapture logs;
    auto saved = set_external_url_opener([](lib::App&, const std::string& u) -> util::Status {
        if (u.find("fails") != std::string::npos) return util::err("Failed to open URL: xdg-open exited with 3");
        return util::ok();
    });
    open_external_url(app, "https://opens.example/", "main");
    open_external_url(app, "https://fails.example/page?token=secret", "settings");
    set_external_url_opener(saved);
    // Two links were opened but one event came out, so a successful open sends nothing.
    ASSERT_EQ(out.size(), 1u);
    // Comparing the dumped text also fixes the order of the keys, which comparing parsed objects
    // of the sorted kind would not. The event carries the full address with its query, unlike the
    // log checked below.
    EXPECT_EQ(out[0].dump(), nlohmann::ordered_json({{"event", "open-url-failed"},
                                                     {"payload",
                                                      {{"url", "https://fails.example/page?token=secret"},
                                                       {"error", "Failed to open URL: xdg-open exited with 3"},
                                                       {"windowLabel", "settings"}}}})
                                 .dump());
    EXPECT_TRUE(logs.contains("Failed to open link"));
    EXPECT_TRUE(logs.contains("https://fails.example/page"));
    EXPECT_FALSE(logs.contains("secret")) << "the log carries the address without its query";
}

}  // namespace
