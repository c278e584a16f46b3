/*
 * Checks how a search link is turned into a query and what each way of arriving does with it. A
 * second start raises the main window and broadcasts, links opened while running are only
 * broadcast, and a cold start keeps one query in a slot to be taken later. Broadcasts are seen
 * through the platform's output callback and window calls through a fake host.
 */
#include <gtest/gtest.h>

#include "deep_link/deep_link.h"
#include "lib/managed.h"
#include "platform/headless_platform.h"
#include "platform/window_fakes.h"

using deep_link::extract_search_query;
using nlohmann::json;

namespace {

// The first q wins and is decoded: "+" becomes a space, "%2B" a plus, and a lone "%" stays. A q
// without a value gives an empty string, which differs from nullopt for no q at all. "SEARCH" is
// refused, so case matters.
TEST(DeepLink, ExtractsTheFirstQueryOfSearchLinks) {
    struct Case {
        const char* url;
        std::optional<std::string> query;
    } cases[] = {
        {"farrowlune://search?q=machine+learning", "machine learning"},
        {"farrowlune://search?q=%E6%9D%B1%E4%BA%AC%20caf%C3%A9", "東京 café"},
        {"farrowlune://search?x=1&q=a&q=b", "a"},
        {"farrowlune://search?q=", ""},
        {"farrowlune://search?q", ""},
        {"farrowlune://search/?q=path", "path"},
        {"farrowlune://search?q=a%2Bb%26c#frag", "a+b&c"},
        {"farrowlune://search?q=100%", "100%"},
        {"dev-farrowlune://search?q=dev", "dev"},
        {"farrowlune://open?q=a", std::nullopt},
        {"farrowlune://SEARCH?q=a", std::nullopt},
        {"farrowlune://search", std::nullopt},
        {"farrowlune://search?x=1", std::nullopt},
        {"farrowlune://search#q=a", std::nullopt},
        {"farrowlune:search?q=a", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_search_query(c.url), c.query) << c.url;
}

// Member order matters: the callback writes to out and app uses platform, so each must be built
// after what it needs. The callback holds this, so a Recorder must not be copied or moved.
struct Recorder {
    std::vector<json> out;
    platform::HeadlessPlatform platform{[this](const json& j) { out.push_back(j); }};
    lib::App app{platform};
    std::vector<json> events() const {
        std::vector<json> e;
        for (const auto& j : out)
            if (j.contains("event")) e.push_back(j);
        return e;
    }
};

// Forward from a minimised window too (Hide minimises without a tray icon).
TEST(DeepLink, SecondStartBringsTheMainWindowForwardAndBroadcastsEachLink) {
    testing_support::FakeHost host;
    testing_support::ScopedHost scoped(&host);
    host.add("main", /*visible=*/false);
    Recorder r;
    deep_link::on_second_instance(r.app, {"/usr/bin/farrowlune", "farrowlune://search?q=a", "--flag",
                                          "dev-farrowlune://search?q=b", "Farrowlune://search?q=c",
                                          "farrowlune://open?q=d"});
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    auto ev = r.events();
    // Of the six arguments only two yield a query; the capitalised scheme and the "open" link are
    // passed over.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], (json{{"event", "deep-link-search"}, {"payload", "a"}}));
    EXPECT_EQ(ev[1], (json{{"event", "deep-link-search"}, {"payload", "b"}}));

    // Cleared so that the second start, which has no link, is shown to raise the window by itself.
    host.calls.clear();
    Recorder plain;
    deep_link::on_second_instance(plain.app, {"/usr/bin/farrowlune"});
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    EXPECT_TRUE(plain.events().empty());
}

// An empty query is still broadcast, with an empty payload; only links without a query are
// dropped.
TEST(DeepLink, OpenedLinksBroadcastWithoutTouchingWindows) {
    testing_support::FakeHost host;
    testing_support::ScopedHost scoped(&host);
    host.add("main");
    Recorder r;
    deep_link::on_urls_opened(r.app, {"farrowlune://search?q=x", "farrowlune://other", "farrowlune://search?q="});
    EXPECT_TRUE(host.calls.empty());
    auto ev = r.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["payload"], "x");
    EXPECT_EQ(ev[1]["payload"], "");
}

TEST(DeepLink, ColdStartKeepsTheFirstLinkWithAQuery) {
    Recorder r;
    auto slot = std::make_shared<lib::PendingDeepLink>();
    r.app.state().manage(slot);
    auto urls = deep_link::launch_urls({"/usr/bin/farrowlune", "--x", "farrowlune://open", "farrowlune://search?q=first",
                                        "farrowlune://search?q=second"});
    // The program path and the flag are dropped, but the "open" link stays: queries are looked at
    // only in the next call.
    EXPECT_EQ(urls.size(), 3u);
    deep_link::keep_cold_start_link(r.app, urls);
    EXPECT_EQ(slot->take(), "first");
    // Taking the query empties the slot, so it is delivered once.
    EXPECT_EQ(slot->take(), std::nullopt);
    EXPECT_TRUE(r.events().empty());

    deep_link::keep_cold_start_link(r.app, {"farrowlune://open"});
    EXPECT_EQ(slot->take(), std::nullopt);
}

}  // namespace
