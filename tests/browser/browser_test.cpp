// Installed browsers, their profiles and opening links: fake browser
// executables and fake xdg-open variants on a test PATH, profile files and
// desktop entries in a temporary home, and the real core through
// farrowlune-driver for the commands.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/browser.h"
#include "config/app_config.h"
#include "config/settings_fixture.h"
#include "lib/app.h"
#include "lib/startup.h"
#include "platform/external_url.h"
#include "platform/headless_platform.h"
#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using settings_test::host_name;
using settings_test::write_file;
using testing_support::call;
using testing_support::FakePrograms;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

// Both paths are relative to the home folder: the tests join them to home.home(), so the same
// constant serves the fixture's files and those that a single case writes over them.
constexpr const char* kChromeLocalState = ".config/google-chrome/Local State";
constexpr const char* kFirefoxIni = ".mozilla/firefox/profiles.ini";

// Builds the settings.json content for one choice of browser. It starts from a default AppConfig,
// so just the two browser fields differ from the defaults. A profile of nullopt and one of "" are
// distinct inputs, and both are tested. The machineOverrides key is left out altogether when no
// overrides are given.
json settings(const std::string& selection, const std::optional<std::string>& profile,
              const json& overrides = nullptr) {
    config::AppConfig c;
    c.browser_selection = selection;
    c.browser_profile = profile;
    json s = {{"appConfig", json(config::app_config_to_json(c))}};
    if (!overrides.is_null()) s["machineOverrides"] = overrides;
    return s;
}

// Gives each test a fresh home with two Chrome profiles (Default named "Person 1", Profile 1 named
// "Work") and one Firefox profile, "work". Tests reach the code in two ways: drive() runs the
// driver as a child process with env(), while direct browser:: calls run in this process and need
// ScopedEnv to see the fake programs.
class BrowserTest : public ::testing::Test {
protected:
    BrowserTest() {
        write_file(home.home() / kChromeLocalState,
                   json{{"profile", {{"info_cache", {{"Default", {{"name", "Person 1"}}}, {"Profile 1", {{"name", "Work"}}}}}}}}
                       .dump());
        write_file(home.home() / kFirefoxIni, "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=work\nPath=x.work\n");
    }

    // PATH is replaced, not extended, so a browser installed on the developer's machine can't be
    // found through it. XDG_DATA_DIRS likewise points at the temporary share folder. This map
    // reaches child processes only and leaves the test's own environment as it is.
    std::map<std::string, std::string> env() const {
        auto e = home.env();
        e["PATH"] = fakes.bin().string();
        e["XDG_DATA_DIRS"] = (work.path() / "share").string();
        return e;
    }
    // Call this before drive(): the driver is a new process and takes its settings from this file
    // in the data folder.
    void write_settings(const json& s) { write_file(home.data_dir() / "settings.json", s.dump(2)); }
    // Each call is one complete driver run, so settings written between two calls are read afresh.
    testing_support::ProcessResult drive(const std::vector<json>& calls) {
        return testing_support::run_driver(calls, env(), {"--no-setup"});
    }
    // The recorded call with the bin folder written as "$bin".
    std::vector<std::string> shown(const json& call_argv) const {
        std::vector<std::string> out;
        for (const auto& a : call_argv) {
            std::string s = a.get<std::string>();
            std::string bin = fakes.bin().string();
            // rfind with position 0 can match at the very start only, which makes this a prefix
            // test. With a bin folder of /tmp/t/bin, "/tmp/t/bin/firefox" becomes "$bin/firefox",
            // while an argument that has the folder further in stays as it is.
            if (s.rfind(bin, 0) == 0) s = "$bin" + s.substr(bin.size());
            out.push_back(s);
        }
        return out;
    }
    // Tests that loop over cases clear the record first, or the calls of an earlier case would be
    // counted again. Removing a file that doesn't exist is no error, so the first round needs no
    // special treatment.
    void forget_calls() { fs::remove(work.path() / "calls.jsonl"); }

    testing_support::ScopedHome home;
    // Must stay declared before fakes, which is built from its path. Members are destroyed in
    // reverse order, so the folder also outlives the fakes that live in it.
    testing_support::TempDir work;
    FakePrograms fakes{work.path()};
};

TEST_F(BrowserTest, ArgumentVectorsFollowSelectionProfileAndMachineOverride) {
    for (const char* name : {"google-chrome-stable", "firefox", "xdg-open"}) fakes.add(name);
    // The address is also a test of normalising: scheme and host come out in lower case and the
    // space in the path as %20, while the query and fragment pass through unchanged.
    const std::string url = "HTTPS://News.Example/a b?x=1&y=2#top";
    const std::string href = "https://news.example/a%20b?x=1&y=2#top";
    // The rows pin three shapes of command. Chrome takes --profile-directory and a "--" before the
    // address, Firefox takes -P and no "--", and a selection that matches no known browser goes to
    // xdg-open with the address alone. A profile that the selected browser doesn't list is dropped
    // and the browser still starts. Overrides count only under this machine's exact host name: the
    // same name with "-other" added has no effect.
    struct Case {
        const char* what;
        json settings;
        std::vector<std::string> argv;
    } cases[] = {
        {"chrome with a listed profile", settings("chrome", "Profile 1"),
         {"$bin/google-chrome-stable", "--profile-directory=Profile 1", "--", href}},
        {"firefox with a listed profile", settings("firefox", "work"), {"$bin/firefox", "-P", "work", href}},
        {"chrome with an empty profile", settings("chrome", ""), {"$bin/google-chrome-stable", "--", href}},
        {"chrome without a profile", settings("chrome", std::nullopt), {"$bin/google-chrome-stable", "--", href}},
        {"a capital letter matches no row", settings("Chrome", "Profile 1"), {"$bin/xdg-open", href}},
        {"arc is not a browser here", settings("arc", "Profile 1"), {"$bin/xdg-open", href}},
        {"safari is not a browser here", settings("safari", std::nullopt), {"$bin/xdg-open", href}},
        {"an unlisted profile is ignored", settings("chrome", "Profile 9"), {"$bin/google-chrome-stable", "--", href}},
        {"another browser's profile is ignored", settings("firefox", "Profile 1"), {"$bin/firefox", href}},
        {"default ignores the profile", settings("default", "Profile 1"), {"$bin/xdg-open", href}},
        {"this machine's override wins",
         settings("chrome", "Profile 1", {{host_name(), {{"browserSelection", "firefox"}, {"browserProfile", "work"}}}}),
         {"$bin/firefox", "-P", "work", href}},
        {"another machine's override is not ours",
         settings("chrome", "Profile 1", {{host_name() + "-other", {{"browserSelection", "firefox"}}}}),
         {"$bin/google-chrome-stable", "--profile-directory=Profile 1", "--", href}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forget_calls();
        write_settings(c.settings);
        auto r = drive({call("open_url_in_browser", {{"url", url}})});
        ASSERT_EQ(r.replies().size(), 1u) << r.err;
        EXPECT_EQ(r.replies()[0], json({{"ok", nullptr}}));
        // The reply can arrive before the browser has written its record, since the command
        // doesn't wait for the browser. Reading the record at once would therefore be a race.
        auto calls = fakes.wait_for_calls(1);
        ASSERT_EQ(calls.size(), 1u);
        // The whole vector is compared, so an extra argument or a changed order fails too.
        EXPECT_EQ(shown(calls[0]), c.argv);
    }
}

TEST_F(BrowserTest, OnlyHttpAndHttpsAddressesStartAnything) {
    for (const char* name : {"google-chrome-stable", "xdg-open"}) fakes.add(name);
    // Covers other schemes, text with no scheme at all, the empty string, and a string that a
    // browser would read as a command line option if it were passed on.
    const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "--renderer-cmd-prefix=/bin/sh",
                             "mailto:someone@example.com", "relative/path", "example.com", "ftp://files.example/x", ""};
    // The refusal has to hold on both roads, for a chosen browser and for xdg-open, so the full
    // list is run once for each.
    for (const char* selection : {"chrome", "default"}) {
        SCOPED_TRACE(selection);
        forget_calls();
        write_settings(settings(selection, "Profile 1"));
        std::vector<json> requests;
        for (const char* u : refused) requests.push_back(call("open_url_in_browser", {{"url", u}}));
        // An accepted address goes last in the same run. Its record shows that the fakes do work,
        // so a lack of other records means the refusals held.
        requests.push_back(call("open_url_in_browser", {{"url", "https://sentinel.example/"}}));
        auto r = drive(requests);
        auto replies = r.replies();
        // Eight refused addresses and the sentinel make nine replies, in the order of the
        // requests.
        ASSERT_EQ(replies.size(), std::size(refused) + 1) << r.err;
        for (size_t i = 0; i < std::size(refused); ++i)
            EXPECT_EQ(replies[i], json({{"err", "Failed to open URL: unsupported URL scheme"}})) << refused[i];
        EXPECT_EQ(replies.back(), json({{"ok", nullptr}}));
        // Anything a refused call had started would have been started before
        // the sentinel.
        auto calls = fakes.wait_for_calls(1);
        // The started programs run side by side, so one started earlier might still write its
        // record after the sentinel's. The pause gives such a late record time to appear before
        // the file is read again.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        calls = fakes.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].back(), "https://sentinel.example/");
    }
}

TEST_F(BrowserTest, DefaultBrowserLooksAtHowXdgOpenEnds) {
    // open_url_default is called in this process here, so the test's own PATH has to point at the
    // fakes.
    ScopedEnv path("PATH", fakes.bin().string());
    struct Case {
        const char* what;
        // The two numbers of a Behaviour are the exit code and the seconds the program runs: {3,
        // 0} ends at once with 3, {0, 20} runs for twenty seconds and then ends with 0.
        std::optional<FakePrograms::Behaviour> xdg_open;  // none: not installed
        std::optional<std::string> error;
        bool recorded;
    } cases[] = {
        {"handed over", FakePrograms::Behaviour{0, 0}, std::nullopt, true},
        {"no handler", FakePrograms::Behaviour{3, 0}, "Failed to open URL: xdg-open exited with 3", true},
        {"still running after the cap counts as started", FakePrograms::Behaviour{0, 20}, std::nullopt, true},
        {"not installed", std::nullopt, "Failed to open URL: No such file or directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forget_calls();
        // Takes away the program of the previous case. Without this the "not installed" case would
        // still find it.
        fs::remove(fakes.bin() / "xdg-open");
        if (c.xdg_open) fakes.add("xdg-open", *c.xdg_open);
        auto started = std::chrono::steady_clock::now();
        auto s = browser::open_url_default("https://example.com/x");
        auto took = std::chrono::steady_clock::now() - started;
        if (c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), *c.error);
        } else {
            EXPECT_TRUE(s.ok()) << s.error();
        }
        auto calls = fakes.wait_for_calls(c.recorded ? 1 : 0, std::chrono::seconds(5));
        EXPECT_EQ(calls.size(), c.recorded ? 1u : 0u);
        if (c.xdg_open && c.xdg_open->run_seconds > 0) {
            // The lower bound shows that the call did wait about two seconds for an exit code. The
            // upper bound lies well below the fake's twenty seconds, so the call can't have waited
            // for its end.
            EXPECT_GE(took, std::chrono::milliseconds(1900));
            EXPECT_LT(took, std::chrono::seconds(10));
            // Reaching the cap must not end the program: it is still running after the call has
            // returned success.
            EXPECT_EQ(fakes.running().size(), 1u);
        }
        // Ends the twenty-second fake, which would otherwise run on into the next case.
        fakes.kill_running();
    }
}

// The browser is never waited for, and the driver's own output is not
// handed to it: the run ends while the browser still runs.
TEST_F(BrowserTest, ABrowserThatKeepsRunningNeverHoldsTheCommand) {
    // The browser exits with 0, but only after thirty seconds, far longer than the command should
    // need.
    fakes.add("google-chrome-stable", {0, 30});
    write_settings(settings("chrome", std::nullopt));
    std::string input = call("open_url_in_browser", {{"url", "https://example.com/"}}).dump() + "\n";
    auto r = testing_support::run_process({FARROWLUNE_DRIVER, "--no-setup"}, env(), input, 60);
    ASSERT_EQ(r.replies().size(), 1u) << r.err;
    EXPECT_EQ(r.replies()[0], json({{"ok", nullptr}}));
    ASSERT_EQ(fakes.wait_for_calls(1).size(), 1u);
    // This is the real proof. Had the run been held until the browser closed, no fake would be
    // left running here.
    EXPECT_EQ(fakes.running().size(), 1u);
}

TEST_F(BrowserTest, ChromiumProfilesComeFromLocalState) {
    struct Case {
        const char* what;
        std::string local_state;  // empty: no file
        std::vector<browser::BrowserProfile> want;
        // A warning is expected only for text that isn't JSON. A missing file, or valid JSON of
        // another shape, gives an empty list without one.
        bool warned;
    } cases[] = {
        {"keys in byte order",
         json{{"profile", {{"info_cache", {{"Profile 2", {{"name", "Two"}}}, {"Default", {{"name", "Me"}}}, {"Profile 10", {{"name", "Ten"}}}}}}}}.dump(),
         {{"Default", "Me"}, {"Profile 10", "Ten"}, {"Profile 2", "Two"}}, false},
        {"a missing or non-text name gives the key",
         json{{"profile", {{"info_cache", {{"Default", json::object()}, {"Profile 3", {{"name", 7}}}}}}}}.dump(),
         {{"Default", "Default"}, {"Profile 3", "Profile 3"}}, false},
        {"malformed JSON", "{\"profile\": {\"info_cache\": {", {}, true},
        {"info_cache not an object", json{{"profile", {{"info_cache", json::array({"Default"})}}}}.dump(), {}, false},
        {"no profile member", json{{"browser", json::object()}}.dump(), {}, false},
        {"no file", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture has already written a Local State, and so may the previous case have done.
        // It must go first, or "no file" would read an old one.
        fs::remove(home.home() / kChromeLocalState);
        if (!c.local_state.empty()) write_file(home.home() / kChromeLocalState, c.local_state);
        // Created anew for each case and before the call, so that a warning logged for one case
        // isn't found in the next.
        testing_support::LogCapture logs;
        EXPECT_EQ(browser::get_browser_profiles("chrome"), c.want);
        // Compares for equality, so an unexpected warning fails as well as a missing one.
        EXPECT_EQ(logs.contains("Failed to parse Chromium Local State JSON"), c.warned);
    }
}

TEST_F(BrowserTest, FirefoxProfilesComeFromProfilesIni) {
    // Sections count when their name starts with "Profile" in that exact case, so ProfileX is
    // taken, while profile0 and the Install section are not. A faulty line costs the whole file:
    // in the "junk" row the valid Name=a above it is lost too. Profiles keep the order of the
    // file, unlike the Chromium ones, which come sorted by key.
    struct Case {
        const char* what;
        std::string ini;
        std::vector<std::string> names;
    } cases[] = {
        {"profile sections in file order",
         "[General]\nStartWithLastProfile=1\n\n[Profile1]\nName=second\n\n[Profile0]\nName=first\nDefault=1\n\n"
         "[Install4F96D1932A9F858E]\nDefault=x.default\n",
         {"second", "first"}},
        {"quoted and escaped names",
         "[Profile0]\nName=\"My \\\"Work\\\" one\"\n[Profile1]\nName='single'\n[Profile2]\nName=back\\\\slash\n"
         "[Profile3]\nName=tab\\there\n",
         {"My \"Work\" one", "single", "back\\slash", "tab\there"}},
        {"a repeated key: the last wins; equal names stay; no Name, no profile",
         "[Profile0]\nName=old\nName=new\n[Profile1]\nName=new\n[Profile2]\nPath=x\n", {"new", "new"}},
        {"the prefix is case-sensitive; top keys, comments and CRLF", "Name=top\n; comment\n# comment\r\n[profile0]\nName=lower\n"
                                                             "[ProfileX]\r\nName=any\r\n",
         {"any"}},
        {"an unterminated quote spoils the file", "[Profile0]\nName=\"open\n", {}},
        {"a line without = spoils the file", "[Profile0]\nName=a\njunk\n", {}},
        {"an unterminated header spoils the file", "[Profile0\nName=a\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(home.home() / kFirefoxIni, c.ini);
        std::vector<browser::BrowserProfile> want;
        // A Firefox profile has no separate id, so its Name serves as both id and name.
        for (const auto& n : c.names) want.push_back({n, n});
        EXPECT_EQ(browser::get_browser_profiles("firefox"), want);
    }
}

TEST_F(BrowserTest, ProfileFilesAndRowsWithout) {
    // Current Firefox releases start in the XDG folder unless ~/.mozilla exists.
    fs::remove_all(home.home() / ".mozilla");
    write_file(home.home() / ".config/mozilla/firefox/profiles.ini", "[Profile0]\nName=xdg\n");
    EXPECT_EQ(browser::get_browser_profiles("firefox"), (std::vector<browser::BrowserProfile>{{"xdg", "xdg"}}));
    // Both files exist from here on, and the one under .mozilla has to win.
    write_file(home.home() / kFirefoxIni, "[Profile0]\nName=legacy\n");
    EXPECT_EQ(browser::get_browser_profiles("firefox"), (std::vector<browser::BrowserProfile>{{"legacy", "legacy"}}));

    // Ids are matched exactly, so "Chrome" with a capital gets nothing although "chrome" has two
    // profiles.
    for (const char* id : {"arc", "safari", "default", "Chrome", ""}) EXPECT_TRUE(browser::get_browser_profiles(id).empty()) << id;
    {
        // Without HOME there is no place to look for the profile file, and the answer is an empty
        // list. The block ends the override, and the two profiles found after it show that the
        // empty result came from HOME alone.
        ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_TRUE(browser::get_browser_profiles("chrome").empty());
    }
    EXPECT_EQ(browser::get_browser_profiles("chrome").size(), 2u);
}

TEST_F(BrowserTest, InstalledBrowsersFromPathAndDesktopEntries) {
    // These stand for the system's and the user's folders of desktop entries. The first is found
    // through XDG_DATA_DIRS, the second lies under the home folder.
    fs::path share = work.path() / "share/applications";
    fs::path user_apps = home.home() / ".local/share/applications";
    // chrome: on PATH only (the first executable name wins).
    fakes.add("google-chrome");
    fakes.add("google-chrome-stable");
    // firefox: a desktop entry only, its program quoted with a space.
    fs::path firefox = fakes.add_in(work.path() / "opt/fire fox", "firefox-esr");
    // The second group has an Exec line too. Its program must not be taken, as only the one under
    // [Desktop Entry] names the browser. The %u after the quoted path is a field code and not part
    // of the program.
    write_file(share / "firefox-esr.desktop", "[Desktop Entry]\nType=Application\nExec=\"" + firefox.string() +
                                                  "\" %u\n\n[Desktop Action new-window]\nExec=/usr/bin/false\n");
    // edge: a desktop entry whose program is found on PATH.
    fakes.add("edge-launcher");
    write_file(share / "microsoft-edge.desktop", "[Desktop Entry]\nExec=edge-launcher %U\n");
    // brave: the user's hidden entry hides the system's.
    fakes.add_in(work.path() / "opt/brave", "brave");
    write_file(share / "brave-browser.desktop", "[Desktop Entry]\nExec=" + (work.path() / "opt/brave/brave").string() + "\n");
    write_file(user_apps / "brave-browser.desktop", "[Desktop Entry]\nHidden=true\n");
    // opera: an entry whose program does not exist; chromium: nothing.
    write_file(share / "opera.desktop", "[Desktop Entry]\nExec=/nonexistent/opera %U\n");

    ScopedEnv path("PATH", fakes.bin().string());
    ScopedEnv dirs("XDG_DATA_DIRS", (work.path() / "share").string());
    auto found = browser::get_installed_browsers();
    std::vector<std::vector<std::string>> got;
    for (const auto& b : found) got.push_back({b.id, b.name, b.path, b.supports_profiles ? "profiles" : "none"});
    // The order isn't that of creation, since firefox was set up before edge. Brave and opera must
    // both be absent.
    EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                       {"chrome", "Google Chrome", (fakes.bin() / "google-chrome-stable").string(), "profiles"},
                       {"edge", "Microsoft Edge", (fakes.bin() / "edge-launcher").string(), "profiles"},
                       {"firefox", "Firefox", firefox.string(), "profiles"},
                   }));

    // The commands' records, keys in order.
    auto r = drive({call("get_installed_browsers"), call("get_browser_profiles", {{"browserId", "chrome"}}),
                    call("get_browser_profiles", {{"browserId", "nothing"}})});
    ASSERT_EQ(r.replies().size(), 3u) << r.err;
    // The raw output is searched because comparing parsed objects would say nothing about the
    // order of their keys.
    EXPECT_NE(r.out.find(R"({"ok":[{"id":"chrome","name":"Google Chrome","path":")" + fakes.bin().string() +
                         R"(/google-chrome-stable","supportsProfiles":true},)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(R"({"ok":[{"id":"Default","name":"Person 1"},{"id":"Profile 1","name":"Work"}]})"), std::string::npos)
        << r.out;
    // An unknown browser id is answered with an empty list and not with an error.
    EXPECT_EQ(r.replies()[2], json({{"ok", json::array()}}));
}

TEST_F(BrowserTest, NoBrowserFoundWithAnEmptyPath) {
    // With no value for PATH, and no desktop entries written by this test, neither source of
    // browsers has anything to offer.
    ScopedEnv path("PATH", std::nullopt);
    ScopedEnv dirs("XDG_DATA_DIRS", (work.path() / "share").string());
    EXPECT_TRUE(browser::get_installed_browsers().empty());
}

// Links the windows refuse to show reach the shell's opener, which the core
// wires to the chosen browser when the command table is built. (The settings
// store stays open for the process, so one choice per home here.)
TEST_F(BrowserTest, TheShellsOpenerIsTheChosenBrowser) {
    // Called for its side effect, and it has to come before open_external_url.
    lib::ipc_builder();
    platform::HeadlessPlatform headless([](const nlohmann::ordered_json&) {});
    lib::App app(headless);
    ScopedEnv path("PATH", fakes.bin().string());
    // With xdg-open present as well, the single recorded call shows that the chosen browser was
    // used and not the default.
    for (const char* name : {"google-chrome-stable", "xdg-open"}) fakes.add(name);
    write_settings(settings("chrome", "Profile 1"));
    platform::open_external_url(app, "https://news.example/a", "main");
    auto calls = fakes.wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(shown(calls[0]), (std::vector<std::string>{"$bin/google-chrome-stable", "--profile-directory=Profile 1",
                                                         "--", "https://news.example/a"}));
}

// With no browser that takes the address (xdg-open finding none exits 3, as
// does a chosen browser that is not installed), the window the link came
// from is told, with the opener's text.
TEST_F(BrowserTest, ALinkNoBrowserTakesIsToldToItsWindow) {
    lib::ipc_builder();
    ScopedEnv path("PATH", fakes.bin().string());
    fakes.add("xdg-open", {.exit_code = 3});
    struct Case {
        const char* selection;
        // Only the beginning of the expected text: the Firefox message goes on with a reason that
        // the test leaves open.
        std::string error;
    } cases[] = {
        {"default", "Failed to open URL: xdg-open exited with 3"},
        {"firefox", "Failed to open URL with Firefox: "},
    };
    for (const auto& c : cases) {
        std::vector<json> events;
        platform::HeadlessPlatform headless([&](const nlohmann::ordered_json& j) { events.push_back(json(j)); });
        lib::App app(headless);
        config::AppConfig cfg;
        cfg.browser_selection = c.selection;
        // Saved through the config code and not by writing settings.json, because the store stays
        // open in this process and the choice changes between the two cases.
        ASSERT_TRUE(config::save_app_config(cfg).ok());
        platform::open_external_url(app, "https://news.example/a", "logs");
        ASSERT_EQ(events.size(), 1u) << c.error;
        EXPECT_EQ(events[0]["event"], "open-url-failed");
        EXPECT_EQ(events[0]["payload"]["url"], "https://news.example/a");
        EXPECT_EQ(events[0]["payload"]["windowLabel"], "logs");
        // A prefix test, as in shown(): the result is 0 only if the error starts with the expected
        // text.
        EXPECT_EQ(events[0]["payload"]["error"].get<std::string>().rfind(c.error, 0), 0u) << events[0].dump();
    }
}

// The cut falls at the first "?" or "#", whichever comes earlier. In the second row the "#" does,
// so the "?" inside the fragment plays no part. The profile form keeps "no profile" (None) apart
// from a named one, which is quoted with its inner quotes escaped.
TEST(BrowserLogForms, RedactedUrlAndProfile) {
    struct Case {
        const char* url;
        const char* redacted;
    } cases[] = {
        {"https://a.example/p?token=1#x", "https://a.example/p"},
        {"https://a.example/p#frag?not-a-query", "https://a.example/p"},
        {"https://a.example/p", "https://a.example/p"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(browser::redact_url(c.url), c.redacted) << c.url;
    EXPECT_EQ(browser::debug_profile(std::nullopt), "None");
    EXPECT_EQ(browser::debug_profile(std::string("Profile \"1\"")), R"(Some("Profile \"1\""))");
}

}  // namespace
