#include "paths/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/logging.h"

namespace fs = std::filesystem;

namespace paths {
namespace {

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback_under_home) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback_under_home;
}

}  // namespace

util::Result<fs::path> app_data_dir() {
    auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!base) return util::err("Failed to get local data directory: could not determine the home directory");
    return *base / "Farrowlune";
}

util::Status ensure_dirs() {
    TRY_ASSIGN(fs::path dir, app_data_dir());
    std::error_code ec;
    auto own = fs::symlink_status(dir, ec);
    if (!ec && fs::is_symlink(own)) {
        std::error_code target_ec;
        if (!fs::exists(fs::status(dir, target_ec)) || target_ec) {
            return util::err("App data directory link is broken or target is missing: " + dir.string() +
                             ".\nPlease fix the symlink or Google Drive mount.");
        }
        return util::ok();
    }
    std::error_code st_ec;
    if (fs::exists(fs::status(dir, st_ec)) && !st_ec) return util::ok();
    logging::debug("farrowlune::paths", "Creating app data directory", {logging::path("path", dir)});
    std::error_code mk;
    fs::create_directories(dir, mk);
    if (mk) {
        return util::err("Failed to create app data directory: " + mk.message() +
                         ". If this is a symlink, ensure the target exists.");
    }
    return util::ok();
}

std::optional<fs::path> logs_dir() {
    auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
    if (!base) return std::nullopt;
    return *base / "Farrowlune" / "logs";
}

util::Result<std::filesystem::path> beside_executable(std::string_view name) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::err("Failed to find the application's executable: " + ec.message());
    return self.parent_path() / std::string(name);
}

bool is_executable_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace paths
