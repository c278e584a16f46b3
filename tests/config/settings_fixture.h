#pragma once
// Shared helpers of the settings tests: a temporary home with a settings file
// the test writes, in-process dispatch of commands, a file made immutable to
// force write failures (the tests run as root, so permissions do not stop a
// write), and the driver run.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/commands.h"
#include "lib/startup.h"
#include "platform/headless_platform.h"
#include "support/test_env.h"

namespace settings_test {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string host_name() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// Sets or clears the immutable flag; false when the file system refuses.
inline bool set_immutable(const fs::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Keeps a file immutable for its lifetime (so the temporary home can go).
class ImmutableFile {
public:
    explicit ImmutableFile(fs::path p) : m_path(std::move(p)) { m_on = set_immutable(m_path, true); }
    ~ImmutableFile() { release(); }
    bool active() const { return m_on; }
    void release() {
        if (m_on) set_immutable(m_path, false);
        m_on = false;
    }

private:
    fs::path m_path;
    bool m_on = false;
};

// A temporary home with the core's commands callable in this process.
class SettingsHome : public ::testing::Test {
protected:
    SettingsHome() : platform([](const json&) {}), app(platform) { lib::ipc_builder(); }

    fs::path settings_path() const { return home.data_dir() / "settings.json"; }
    void write_settings(const json& content) { write_file(settings_path(), content.dump(2)); }
    json file_json() const { return json::parse(read_file(settings_path())); }

    // Sync commands answer on the calling thread.
    lib::Reply call(const std::string& name, json args = json::object()) {
        std::optional<lib::Reply> got;
        bool handled = lib::CommandTable::instance().dispatch(app, name, std::move(args), "main",
                                                              [&](lib::Reply r) { got = std::move(r); });
        EXPECT_TRUE(handled) << name;
        EXPECT_TRUE(got.has_value()) << name;
        return got.value_or(lib::Reply{false, "no reply"});
    }

    testing_support::ScopedHome home;
    platform::HeadlessPlatform platform;
    lib::App app;
};

inline json patch_args(const json& entries) { return {{"patchJson", json{{"entries", entries}}.dump()}}; }

inline json entry(const json& value, const std::string& op, const std::string& attempt = "initial") {
    return {{"value", value}, {"operationId", op}, {"attempt", attempt}};
}

}  // namespace settings_test
