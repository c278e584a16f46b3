/*
 * Finds which browsers of a fixed table are installed, lists their profiles, and starts one of
 * them or xdg-open on a URL. A table row drives each step: its executables locate the program, its
 * profile paths and format pick the file and the parser, and the format also decides the
 * command-line arguments. Both ways of opening pass the address through openable_href before a
 * process is started. Apart from the constant table nothing is kept between calls, so the
 * environment, desktop entries and profile files are read afresh. Unreadable profile data counts
 * as no profiles, while a failed start is returned as an error.
 */
#include "browser/browser.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "browser/ini.h"
#include "config/app_config.h"
#include "logging/logging.h"
#include "url/url.h"
#include "util/process.h"

namespace fs = std::filesystem;

namespace browser {
namespace {

constexpr std::string_view kTarget = "farrowlune::browser";
// The longest the interface thread waits for xdg-open to hand the URL over.
constexpr std::chrono::milliseconds kDefaultOpenWait{2000};

// A variable set to nothing counts as unset. Callers rely on this when they look at the first
// character of the value without checking its length.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because a directory can pass the X_OK check too.
bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// `name` as execvp would find it: through PATH unless it holds a "/".
std::optional<std::string> resolve_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        // A name with a slash is accepted only as an absolute path: "/opt/x/run" is checked as it
        // stands, "bin/run" is refused and not looked up in the working directory.
        if (name[0] == '/' && is_executable_file(name)) return name;
        return std::nullopt;
    }
    auto path = env_text("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    // Walks the entries from left to right and the first match wins. "/usr/bin::/bin" gives
    // "/usr/bin", an empty entry that is skipped, and "/bin". The last entry has no colon after
    // it, so the loop may end only after that entry has been tried.
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry would mean the working directory: never a browser of ours.
        if (!dir.empty() && dir[0] == '/') {
            fs::path candidate = fs::path(dir) / name;
            if (is_executable_file(candidate)) return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return std::nullopt;
}

// The application folders of the desktop, most important first.
std::vector<fs::path> application_dirs() {
    std::vector<fs::path> out;
    auto data_home = env_text("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated like an unset one and the folder under HOME is used
    // instead. With neither, the list starts with the system folders.
    if (data_home && (*data_home)[0] == '/') out.push_back(fs::path(*data_home) / "applications");
    else if (auto home = env_text("HOME")) out.push_back(fs::path(*home) / ".local/share/applications");
    std::string dirs = env_text("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
    std::string_view rest = dirs;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Folders are listed without checking that they exist; desktop_entry_program passes over
        // those that lack the entry.
        if (!dir.empty() && dir[0] == '/') out.push_back(fs::path(dir) / "applications");
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return out;
}

// `error` may be null when the caller does not need the reason. An empty file gives an empty
// string, not nullopt.
std::optional<std::string> read_text(const fs::path& p, std::string* error) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        // errno has to be read straight after the failed open, before another call can overwrite
        // it.
        if (error) *error = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        if (error) *error = "read failed";
        return std::nullopt;
    }
    return ss.str();
}

// The program of a desktop entry's Exec line: its first word after the
// entry's string escapes and the Exec quoting rules.
std::string exec_program(std::string_view exec) {
    // Two passes, and their order matters: the escapes of the entry file are undone first, and
    // only the result is split by the quoting rules. The text "/opt/a\sb/run" %U, quotes included,
    // first becomes "/opt/a b/run" %U and then gives /opt/a b/run. Without the quotes the word
    // would end at the space, after /opt/a.
    std::string unescaped;
    for (size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            // A backslash before any other character leaves just that character, so a doubled one
            // becomes single. A lone backslash at the very end is kept.
            char c = exec[++i];
            unescaped += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            unescaped += exec[i];
        }
    }
    std::string word;
    size_t i = unescaped.find_first_not_of(" \t");
    // A blank line gives an empty word, which resolve_program turns into "not found".
    if (i == std::string::npos) return word;
    if (unescaped[i] == '"') {
        for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
            // Inside quotes a backslash makes the next character literal, so an escaped quote does
            // not end the word. A quote that is never closed runs to the end of the line.
            if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
            word += unescaped[i];
        }
        return word;
    }
    for (; i < unescaped.size() && unescaped[i] != ' ' && unescaped[i] != '\t'; ++i) word += unescaped[i];
    return word;
}

// The executable behind the desktop entry "<id>.desktop": the entry in the
// most important folder decides (a hidden one hides the ones below it).
std::optional<std::string> desktop_entry_program(const std::string& id) {
    for (const auto& dir : application_dirs()) {
        fs::path file = dir / (id + ".desktop");
        std::error_code ec;
        // Only a folder without the entry leads on to the next one. Once a file is found the
        // answer is final: an unreadable or unparsable file, a missing Exec line or a program that
        // cannot be resolved all end the search.
        if (!fs::is_regular_file(file, ec)) continue;
        auto text = read_text(file, nullptr);
        if (!text) return std::nullopt;
        // Values are taken raw because exec_program undoes the escapes itself; undoing them twice
        // would eat backslashes that belong to the quoting.
        auto sections = ini::parse(*text, ini::Values::Raw);
        if (!sections.ok()) return std::nullopt;
        for (const auto& s : *sections) {
            if (s.top || s.name != "Desktop Entry") continue;
            if (s.get("Hidden") == "true") return std::nullopt;
            auto exec = s.get("Exec");
            if (!exec) return std::nullopt;
            return resolve_program(exec_program(*exec));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Every name is tried on PATH before any desktop entry is read. For Chrome, a google-chrome on
// PATH therefore wins over an entry called google-chrome-stable.desktop.
std::optional<std::string> find_executable(const BrowserDef& def) {
    for (const auto& e : def.executables)
        if (auto p = resolve_program(e)) return p;
    for (const auto& e : def.executables)
        if (auto p = desktop_entry_program(e)) return p;
    return std::nullopt;
}

// The pointer leads into the static table and stays valid for the life of the program. An id that
// is not in the table gives null, which callers have to check.
const BrowserDef* find_def(std::string_view id) {
    for (const auto& d : browser_table())
        if (d.id == id) return &d;
    return nullptr;
}

// The address as the browser gets it: re-serialised, and only when it is
// http or https, so nothing a page or feed sends can make a browser (or
// xdg-open) treat it as an option, a file or a script.
util::Result<std::string> openable_href(std::string_view url) {
    // The parsed address is what gets checked and returned, so the browser receives exactly the
    // form that passed. A refusal logs the scheme alone, not the address.
    auto parsed = url::parse(url);
    if (!parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
        logging::warn(kTarget, "Refused to open a URL that is not http or https",
                      {logging::str("scheme", parsed.ok() ? parsed->scheme() : std::string("none"))});
        return util::err("Failed to open URL: unsupported URL scheme");
    }
    return parsed->href();
}

logging::Field profile_field(std::string_view name, const std::optional<std::string>& profile) {
    return logging::disp(name, debug_profile(profile));
}

}  // namespace

// The order of rows is the order in which installed browsers are listed. Within a row the order
// counts too: executables and profile paths are tried from the left, and the first executable is
// also the fallback for a browser that was not found, so that list must not be empty.
const std::vector<BrowserDef>& browser_table() {
    static const std::vector<BrowserDef> table = {
        {"chrome", "Google Chrome", {"google-chrome-stable", "google-chrome"}, {".config/google-chrome/Local State"},
         ProfileFormat::ChromiumLocalState, true},
        {"edge", "Microsoft Edge", {"microsoft-edge-stable", "microsoft-edge"}, {".config/microsoft-edge/Local State"},
         ProfileFormat::ChromiumLocalState, true},
        {"brave", "Brave", {"brave-browser"}, {".config/BraveSoftware/Brave-Browser/Local State"},
         ProfileFormat::ChromiumLocalState, true},
        {"opera", "Opera", {"opera"}, {".config/opera/Local State"}, ProfileFormat::ChromiumLocalState, true},
        // Firefox keeps its profiles in ~/.mozilla when that exists and in the
        // XDG configuration folder otherwise (fresh installs of current
        // releases, Debian's firefox-esr among them).
        {"firefox", "Firefox", {"firefox", "firefox-esr"},
         {".mozilla/firefox/profiles.ini", ".config/mozilla/firefox/profiles.ini"}, ProfileFormat::FirefoxIni, true},
        {"chromium", "Chromium", {"chromium", "chromium-browser"}, {".config/chromium/Local State"},
         ProfileFormat::ChromiumLocalState, true},
    };
    return table;
}

std::vector<InstalledBrowser> get_installed_browsers() {
    std::vector<InstalledBrowser> out;
    for (const auto& def : browser_table()) {
        if (auto path = find_executable(def)) out.push_back({def.id, def.name, *path, def.supports_profiles});
    }
    return out;
}

// Returns an empty list for an unknown id, a missing HOME or a file that gives no profiles; the
// caller cannot tell these apart.
std::vector<BrowserProfile> get_browser_profiles(std::string_view browser_id) {
    const BrowserDef* def = find_def(browser_id);
    if (!def || def->profile_paths.empty()) return {};
    auto home = env_text("HOME");
    if (!home) return {};
    // Starts out as the first path, so that when no candidate exists the parser still gets a file
    // name to report in its log line.
    fs::path file = fs::path(*home) / def->profile_paths.front();
    for (const auto& candidate : def->profile_paths) {
        std::error_code ec;
        // The first existing file is the only one read; profiles are not merged. If both Firefox
        // files exist, the one under .mozilla decides. The error_code form makes a path that
        // cannot be examined count as absent instead of throwing.
        if (fs::exists(fs::path(*home) / candidate, ec)) {
            file = fs::path(*home) / candidate;
            break;
        }
    }
    if (def->profile_format == ProfileFormat::FirefoxIni) return parse_firefox_profiles(file.string());
    return parse_chromium_profiles(file.string());
}

std::vector<BrowserProfile> parse_firefox_profiles(const std::string& path) {
    std::string error;
    auto text = read_text(path, &error);
    // Begins as the read error and is replaced only when there is text to parse, so the single
    // check below covers a failed read and a failed parse.
    util::Result<std::vector<ini::Section>> sections = util::err(error);
    if (text) sections = ini::parse(*text, ini::Values::Interpreted);
    if (!sections.ok()) {
        logging::debug(kTarget, "Could not read Firefox profiles.ini",
                       {logging::str("path", path), logging::str("error", sections.error())});
        return {};
    }
    std::vector<BrowserProfile> out;
    for (const auto& s : *sections) {
        // Matches at the start of the name only: "Profile0" is taken, "General" is passed over.
        if (s.top || s.name.rfind("Profile", 0) != 0) continue;
        // The name serves as both id and label, because it is what the -P argument is given later.
        // A section without a name is left out.
        if (auto name = s.get("Name")) out.push_back({*name, *name});
    }
    return out;
}

// The id of a profile is its key in info_cache, which later goes into --profile-directory, and the
// label is the "name" stored under that key. A file that cannot be read is logged at debug level,
// one that is not valid JSON as a warning.
std::vector<BrowserProfile> parse_chromium_profiles(const std::string& path) {
    std::string error;
    auto text = read_text(path, &error);
    if (!text) {
        logging::debug(kTarget, "Could not read Chromium Local State",
                       {logging::str("path", path), logging::str("error", error)});
        return {};
    }
    nlohmann::json state;
    try {
        state = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        logging::warn(kTarget, "Failed to parse Chromium Local State JSON",
                      {logging::str("path", path), logging::str("error", e.what())});
        return {};
    }
    // The file belongs to another program, so the type of each level is tested before going
    // deeper. A level that is missing or of another type means no profiles.
    if (!state.is_object()) return {};
    auto profile = state.find("profile");
    if (profile == state.end() || !profile->is_object()) return {};
    auto cache = profile->find("info_cache");
    if (cache == profile->end() || !cache->is_object()) return {};
    // nlohmann's object keeps its members in ascending byte order of the keys.
    std::vector<BrowserProfile> out;
    for (const auto& [key, info] : cache->items()) {
        // The key stands in when there is no usable name. "Profile 1" with the name "Work" gives
        // the id "Profile 1" and the label "Work"; if the name is a number, both are "Profile 1".
        // The string test matters because get would throw on another type.
        std::string name = key;
        if (info.is_object()) {
            auto n = info.find("name");
            if (n != info.end() && n->is_string()) name = n->get<std::string>();
        }
        out.push_back({key, name});
    }
    return out;
}

// Loads the settings on every call, so a changed browser or profile takes effect with the next
// link.
util::Status open_url_in_browser(lib::App& app, const std::string& url) {
    config::AppConfig cfg = config::load_app_config(app);
    logging::debug(kTarget, "open_url_in_browser: config loaded",
                   {logging::str("browser_selection", cfg.browser_selection),
                    profile_field("browser_profile", cfg.browser_profile), logging::str("url", redact_url(url))});
    return open_url_with_browser(cfg.browser_selection, cfg.browser_profile, url);
}

util::Status open_url_with_browser(std::string_view selection, const std::optional<std::string>& profile,
                                   std::string_view url) {
    logging::debug(kTarget, "open_url_with_browser called",
                   {logging::str("browser_selection", selection), profile_field("browser_profile", profile),
                    logging::str("url", redact_url(url))});
    // Checked before the selection is looked at, so a refused address fails the same way for every
    // browser. open_url_default checks again because it can also be called directly.
    TRY_ASSIGN(std::string href, openable_href(url));

    if (selection == "default") {
        logging::debug(kTarget, "Using system default browser");
        return open_url_default(href);
    }
    const BrowserDef* def = find_def(selection);
    if (!def) {
        logging::warn(kTarget, "Unknown browser, falling back to default", {logging::str("browser_selection", selection)});
        return open_url_default(href);
    }
    // A browser that is not installed is still tried by its first name: the
    // failed start then says why.
    std::string binary = find_executable(*def).value_or(def->executables.front());
    logging::debug(kTarget, "Found browser definition",
                   {logging::str("browser_id", def->id), logging::str("browser_name", def->name),
                    logging::str("browser_path", binary)});
    bool chromium_family = def->profile_format == ProfileFormat::ChromiumLocalState;

    // Stays empty unless the wanted profile is confirmed below. A profile that has since been
    // removed does not stop the link from opening; it only opens without one.
    std::optional<std::string> use_profile;
    if (profile && !profile->empty() && def->supports_profiles) {
        // Only a profile the browser itself lists is passed on: anything else
        // is not a profile of that browser.
        for (const auto& p : get_browser_profiles(def->id))
            if (p.id == *profile) use_profile = *profile;
        if (!use_profile)
            logging::warn(kTarget, "Browser profile not found, opening without a profile",
                          {logging::str("browser_id", def->id), logging::str("profile", *profile)});
    }

    // For Chrome with the profile "Profile 1" the arguments are the binary,
    // --profile-directory=Profile 1, -- and the URL; for Firefox with "Work" they are the binary,
    // -P, Work and the URL. A space in a profile name stays inside its one argument.
    std::vector<std::string> argv{binary};
    if (use_profile) {
        if (chromium_family) argv.push_back("--profile-directory=" + *use_profile);
        else argv.insert(argv.end(), {"-P", *use_profile});
    }
    // Firefox gets no "--": Debian's firefox-esr then ignores the URL when
    // started with a profile. A re-serialised http(s) URL never begins with "-".
    if (chromium_family) argv.push_back("--");
    argv.push_back(href);

    // Both branches start the same argument list; they differ only in the log line and in whether
    // the error text mentions the profile.
    if (use_profile) {
        logging::debug(kTarget, "Executing browser binary with profile",
                       {logging::str("browser", def->name), logging::str("profile", *use_profile),
                        logging::str("binary", binary), logging::str("url", redact_url(href))});
        auto started = util::spawn_detached(argv);
        if (!started.ok()) return util::err("Failed to open URL with " + def->name + " profile: " + started.error());
        return util::ok();
    }
    logging::debug(kTarget, "Executing open command (no profile)",
                   {logging::str("browser", def->name), logging::str("url", redact_url(href))});
    auto started = util::spawn_detached(argv);
    if (!started.ok()) return util::err("Failed to open URL with " + def->name + ": " + started.error());
    return util::ok();
}

util::Status open_url_default(std::string_view url) {
    TRY_ASSIGN(std::string href, openable_href(url));
    // The wait is bounded because xdg-open may stay until the browser closes. An exit within the
    // limit shows its code, so a failed hand-over can still be reported.
    auto waited = util::spawn_and_wait({"xdg-open", href}, kDefaultOpenWait);
    if (!waited.ok()) return util::err("Failed to open URL: " + waited.error());
    switch (waited->kind) {
        case util::SpawnWait::Kind::Exited:
            if (waited->code != 0) return util::err("Failed to open URL: xdg-open exited with " + std::to_string(waited->code));
            return util::ok();
        case util::SpawnWait::Kind::Signalled:
            return util::err("Failed to open URL: xdg-open was ended by signal " + std::to_string(waited->code));
        case util::SpawnWait::Kind::StillRunning:
            // Handed over and still busy (some handlers stay until the browser
            // ends): counted as started.
            return util::ok();
    }
    return util::ok();
}

// Cuts at whichever of "?" and "#" comes first: host/a?q=1#top becomes host/a. With neither,
// find_first_of gives npos and the whole text is kept. The result is for log lines; the browser
// gets the full address.
std::string redact_url(std::string_view url) {
    size_t cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

std::string debug_profile(const std::optional<std::string>& profile) {
    if (!profile) return "None";
    // Dumping the text as JSON adds quotes and escapes control characters, so a profile called
    // None reads Some("None") and differs from no profile at all. The replace handler swaps
    // invalid UTF-8 for a substitute character, where the default one would throw.
    return "Some(" + nlohmann::json(*profile).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

}  // namespace browser
