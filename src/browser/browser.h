#pragma once
// Installed browsers and opening links: a fixed table of the browsers we know
// how to start with a profile, their detection (PATH and the desktop's
// application entries), the profile lists read from each browser's own
// profile file, and the opener every link of the application goes through.
// Only http and https addresses ever reach a browser or xdg-open. Everything
// here is safe from any thread and takes no lock; the opener returns within
// about 2 s (the wait for xdg-open).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace lib {
class App;
}

namespace browser {

enum class ProfileFormat { None, ChromiumLocalState, FirefoxIni };

// One row of the built-in browser table.
struct BrowserDef {
    std::string id;
    std::string name;
    // Looked up on PATH, and as "<name>.desktop" in the application folders.
    std::vector<std::string> executables;
    // Candidate profile files relative to HOME; the first that exists is read.
    std::vector<std::string> profile_paths;
    ProfileFormat profile_format = ProfileFormat::None;
    bool supports_profiles = false;
};

// The table in its fixed order.
const std::vector<BrowserDef>& browser_table();

struct InstalledBrowser {
    std::string id;
    std::string name;
    std::string path;  // the resolved executable
    bool supports_profiles = false;
};

struct BrowserProfile {
    std::string id;    // what is passed when opening (directory or profile name)
    std::string name;  // the name the user gave it
    bool operator==(const BrowserProfile&) const = default;
};

// The rows found on this system, in table order. Never fails.
std::vector<InstalledBrowser> get_installed_browsers();

// The profiles of a table row with a profile file; empty for anything else
// and whenever the file is missing or unreadable (logged). Never fails.
std::vector<BrowserProfile> get_browser_profiles(std::string_view browser_id);
// Readers of the two profile file formats.
std::vector<BrowserProfile> parse_chromium_profiles(const std::string& path);
std::vector<BrowserProfile> parse_firefox_profiles(const std::string& path);

// Loads the settings and opens `url` with the chosen browser and profile.
[[nodiscard]] util::Status open_url_in_browser(lib::App& app, const std::string& url);
// Opens `url` with a browser selection ("default" or a table id) and an
// optional profile, used only when that browser lists it.
[[nodiscard]] util::Status open_url_with_browser(std::string_view selection, const std::optional<std::string>& profile,
                                                 std::string_view url);
// Opens `url` with the desktop's default browser (xdg-open).
[[nodiscard]] util::Status open_url_default(std::string_view url);

// The URL up to, not including, its first "?" or "#": the form every log
// field `url` of an opened link carries.
std::string redact_url(std::string_view url);
// An optional profile in the log's debug form: Some("name") or None.
std::string debug_profile(const std::optional<std::string>& profile);

}  // namespace browser
