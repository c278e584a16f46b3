// libFuzzer target for the settings readers (scripts/fuzz settings): the
// input is a whole "settings.json". Its "appConfig" and "uiConfig" go
// through the strict readers, and a record they accept must come back
// unchanged through the writers; then the file goes the application's own
// way (store reload, load_app_config with the machine overrides, the stored
// interface settings), and the input is also tried as a patch envelope.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/kv_store.h"
#include "config/ui_config.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path g_settings;

[[noreturn]] void fail(const char* what, const json& record) {
    std::fprintf(stderr, "%s\n%s\n", what, record.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A data folder of its own; the log lines of refused records go nowhere.
    // In memory where possible: the file is written again on every run.
    char shm[] = "/dev/shm/farrowlune-fuzz-settings-XXXXXX";
    char tmp[] = "/tmp/farrowlune-fuzz-settings-XXXXXX";
    const char* dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir) std::abort();
    setenv("HOME", dir, 1);
    setenv("XDG_DATA_HOME", dir, 1);
    setenv("XDG_STATE_HOME", dir, 1);
    static const fs::path root = dir;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(root, ec);
    });
    g_settings = root / "Farrowlune" / "settings.json";
    fs::create_directories(g_settings.parent_path());
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    json file = json::parse(text, nullptr, false);
    if (file.is_object()) {
        if (auto it = file.find("appConfig"); it != file.end()) {
            if (auto c = config::app_config_from_json(*it); c.ok()) {
                auto back = config::app_config_from_json(json(config::app_config_to_json(*c)));
                if (!back.ok() || !(*back == *c)) fail("a written appConfig does not read back", *it);
            }
        }
        if (auto it = file.find("uiConfig"); it != file.end()) {
            if (auto c = config::ui_config_from_json(*it); c.ok()) {
                auto back = config::ui_config_from_json(json(config::ui_config_to_json(*c)));
                if (!back.ok() || !(*back == *c)) fail("a written uiConfig does not read back", *it);
            }
        }
    }

    { std::ofstream(g_settings, std::ios::binary | std::ios::trunc) << text; }
    auto store = config::open_settings_store();
    if (!store.ok()) std::abort();
    if ((*store)->reload().ok()) {
        (void)config::load_app_config();
        (void)config::get_ui_config();
    }
    (void)config::patch_ui_config(text);
    return 0;
}
