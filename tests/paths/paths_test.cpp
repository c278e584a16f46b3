/*
 * Pins down where the application keeps its data and logs, what startup does when the data folder
 * can't be used, and how bytes and digests are written as hex. The path tests call the library in
 * this process and steer it through environment variables, so a ScopedHome has to exist before the
 * first call. The startup and command tests run the driver with home.env() and judge it by exit
 * code, replies and error output. The startup failures are rows of data: a prepare step spoils a
 * fresh home, then one shared test body checks the outcome.
 */
#include "paths/paths.h"

#include <fstream>
#include <gtest/gtest.h>

#include "hashing/hashing.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using testing_support::call;
using testing_support::run_driver;
using testing_support::ScopedHome;

namespace {

TEST(Paths, XdgLocationsAndDefaults) {
    ScopedHome home;
    EXPECT_EQ(paths::app_data_dir().value(), home.home() / ".local/share/Farrowlune");
    EXPECT_EQ(*paths::logs_dir(), home.home() / ".local/state/Farrowlune/logs");
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    // A relative value counts as unset, so the logs path still falls back to the one under the
    // home directory.
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(paths::app_data_dir().value(), fs::path("/srv/data/Farrowlune"));
    EXPECT_EQ(*paths::logs_dir(), home.home() / ".local/state/Farrowlune/logs");
    unsetenv("XDG_STATE_HOME");
    // With XDG_STATE_HOME and HOME both gone there is nothing to build a logs path from, and the
    // result is empty.
    unsetenv("HOME");
    EXPECT_FALSE(paths::logs_dir().has_value());
    EXPECT_TRUE(paths::app_data_dir().ok());  // XDG_DATA_HOME alone suffices
    unsetenv("XDG_DATA_HOME");
    // rfind from position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(paths::app_data_dir().error().rfind("Failed to get local data directory: ", 0), 0u);
}

TEST(Paths, EnsureDirsCases) {
    ScopedHome home;
    ASSERT_TRUE(paths::ensure_dirs().ok());
    EXPECT_TRUE(fs::is_directory(home.data_dir()));
    EXPECT_TRUE(paths::ensure_dirs().ok());  // already there

    // ensure_dirs takes no path, so this case depends on the newest ScopedHome being the one the
    // environment points at.
    ScopedHome file_home;
    fs::create_directories(file_home.data_dir().parent_path());
    std::ofstream(file_home.data_dir()) << "x";
    EXPECT_TRUE(paths::ensure_dirs().ok());  // any existing entry counts

    ScopedHome link_home;
    fs::create_directories(link_home.data_dir().parent_path());
    // A link can be made while its target is missing, but the folder that holds the link must
    // exist first.
    fs::create_directory_symlink(link_home.home() / "unmounted/drive", link_home.data_dir());
    auto r = paths::ensure_dirs();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "App data directory link is broken or target is missing: " + link_home.data_dir().string() +
                             ".\nPlease fix the symlink or Google Drive mount.");
    // The missing target must stay missing: ensure_dirs may not create it through the link.
    EXPECT_FALSE(fs::exists(link_home.home() / "unmounted"));
}

// prepare is a plain function pointer, so the lambdas given for it can't capture anything and get
// the home as their argument. PrintTo makes gtest show the row's name instead of its raw bytes.
struct StartupFailureCase {
    const char* name;
    void (*prepare)(const ScopedHome&);
    const char* error_start;
    friend void PrintTo(const StartupFailureCase& c, std::ostream* os) { *os << c.name; }
};

class UnusableDataFolder : public ::testing::TestWithParam<StartupFailureCase> {};

TEST_P(UnusableDataFolder, AlertAndExitStatusOne) {
    ScopedHome home;
    GetParam().prepare(home);
    auto before = fs::recursive_directory_iterator(home.home());
    // Has to be counted before the driver runs. Symlinks are not followed, so a dangling link
    // counts as one entry and doesn't stop the walk.
    size_t entries_before = std::distance(before, fs::recursive_directory_iterator());
    auto r = run_driver({call("is_dev_mode")}, home.env());
    EXPECT_EQ(r.exit_code, 1);
    // The request was sent, yet startup must end before any command is answered.
    EXPECT_TRUE(r.replies().empty());
    size_t error_lines = 0;
    for (size_t p = r.err.find("ERROR "); p != std::string::npos; p = r.err.find("ERROR ", p + 1)) ++error_lines;
    EXPECT_EQ(error_lines, 1u) << r.err;
    EXPECT_NE(r.err.find("CRITICAL: Failed to ensure app directories. Application will exit now. error=\"" +
                         std::string(GetParam().error_start)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Farrowlune - Startup Failed\nFailed to initialize app directories.\n\nError: " +
                         std::string(GetParam().error_start)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n\nPlease check file system permissions."), std::string::npos);
    // Only the logs folder is new: nothing under the data location.
    auto after = fs::recursive_directory_iterator(home.home());
    size_t logs_entries = 0;
    // The iterator throws if the folder is missing, so this also requires that the logs location
    // was created despite the failure.
    for (auto& e : fs::recursive_directory_iterator(home.home() / ".local/state")) (void)e, ++logs_entries;
    // The extra 1 is .local/state itself, which the walk inside it doesn't count. With 2 entries
    // before and 3 found below state, the home must hold 2 + 3 + 1 = 6.
    EXPECT_EQ(std::distance(after, fs::recursive_directory_iterator()),
              static_cast<long>(entries_before + logs_entries + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Startup, UnusableDataFolder,
    ::testing::Values(
        StartupFailureCase{"UnderRegularFile",
                           [](const ScopedHome& h) {
                               fs::create_directories(h.home() / ".local");
                               // A regular file where a parent folder is needed makes creation
                               // fail whatever the user's permissions are.
                               std::ofstream(h.home() / ".local/share") << "not a folder";
                           },
                           "Failed to create app data directory: "},
        StartupFailureCase{"DanglingSymlink",
                           [](const ScopedHome& h) {
                               fs::create_directories(h.home() / ".local/share");
                               fs::create_directory_symlink(h.home() / "gone", h.data_dir());
                           },
                           "App data directory link is broken or target is missing: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InformationalCommands, AnswerThroughTheDriver) {
    ScopedHome home;
    auto r = run_driver({call("get_app_data_dir"), call("is_dev_mode"), call("open_data_folder"),
                         call("get_startup_mode"), call("consume_pending_deep_link")},
                        home.env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], (nlohmann::json{{"ok", home.data_dir().string()}}));
    EXPECT_EQ(replies[1], (nlohmann::json{{"ok", false}}));
    EXPECT_EQ(replies[2], (nlohmann::json{{"ok", nullptr}}));
    EXPECT_EQ(replies[4], (nlohmann::json{{"ok", nullptr}}));
    bool opened = false;
    // The opened folder is reported on an output line of its own, apart from the command's null
    // reply, so the lines are searched for it.
    for (auto& l : r.lines())
        if (l.contains("opened")) opened = l["opened"] == home.data_dir().string();
    EXPECT_TRUE(opened);
}

TEST(Hashing, LowerHex) {
    std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(hashing::encode_lower_hex(zeros), std::string(64, '0'));
    // Every byte gives two digits, so 0x00 keeps its leading zero and three bytes make six
    // characters.
    std::vector<uint8_t> start{0x00, 0xAB, 0xFF};
    EXPECT_EQ(hashing::encode_lower_hex(start), "00abff");
    EXPECT_EQ(hashing::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
