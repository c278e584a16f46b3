/*
 * Checks logging at two levels: the formatter, filter, pruning and log reader are called directly,
 * and the whole set-up is then run through the driver process. The direct tests use fixed times
 * and file names, so their results can be compared exactly. The driver tests look at both places a
 * line can go, the terminal output and the daily file, because colour and the fallback differ
 * between them. Tests that touch the log folder work in a scoped home.
 */
#include "logging/logging.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

#include "support/test_env.h"

namespace fs = std::filesystem;
using testing_support::call;
using testing_support::run_driver;
using testing_support::ScopedHome;

namespace {

// Creates the file or empties an existing one. It does not create parent folders, so callers make
// those first.
void touch(const fs::path& p, const std::string& text = "") {
    std::ofstream(p) << text;
}

TEST(LogLine, FormatAndLevelAlignment) {
    struct Case {
        logging::Level level;
        const char* text;
    } cases[] = {{logging::Level::Debug, "DEBUG"},
                 {logging::Level::Info, " INFO"},
                 {logging::Level::Warn, " WARN"},
                 {logging::Level::Error, "ERROR"}};
    // Level names are padded on the left to five characters so that targets line up. Text values
    // are quoted with inner quotes escaped, while numbers and paths are written bare, even a path
    // with a space in it.
    for (const auto& c : cases) {
        auto line = logging::format_line("2026-03-01T08:15:30.123456Z", c.level, "farrowlune::clips::db", "opened",
                                         {logging::str("name", "a \"b\""), logging::num("n", int64_t{3}),
                                          logging::path("path", "/tmp/x y")});
        EXPECT_EQ(line, std::string("2026-03-01T08:15:30.123456Z ") + c.text +
                            " farrowlune::clips::db: opened name=\"a \\\"b\\\"\" n=3 path=/tmp/x y\n");
    }
    EXPECT_TRUE(std::regex_match(logging::rfc3339_now(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
}

// Own targets pass from info upwards and all others from warn upwards. A target is own when it is
// the program's name or continues it with "::", so "farrowlunex" counts as foreign although it
// starts with the same letters.
TEST(LogFilter, OwnTargetsAtInfoOthersAtWarn) {
    using logging::Level;
    struct Case {
        Level level;
        const char* target;
        bool passes;
    } cases[] = {
        {Level::Info, "farrowlune", true},          {Level::Info, "farrowlune::rss", true},
        {Level::Debug, "farrowlune::rss", false},   {Level::Info, "ai", false},
        {Level::Warn, "ai", true},                  {Level::Error, "ai", true},
        {Level::Info, "farrowlunex", false},        {Level::Info, "hyper::client", false},
        {Level::Warn, "hyper::client", true},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::enabled(c.level, c.target), c.passes) << c.target;
}

TEST(LogRetention, KeepsSixBesideTheNewFile) {
    testing_support::TempDir dir;
    // With a limit of 7, pruning leaves six old files so that the file about to be opened makes
    // seven. Of days 1 to 9, the first three go.
    for (int d = 1; d <= 9; ++d) {
        char name[64];
        // The day is padded to two digits, so sorting the names also sorts the dates.
        std::snprintf(name, sizeof name, "farrowlune.2026-01-%02d.log", d);
        touch(dir.path() / name);
    }
    touch(dir.path() / "_notify_test.log");
    // A name whose middle part is not a date is neither counted nor deleted.
    touch(dir.path() / "farrowlune.notadate.log");
    logging::prune_log_files(dir.path(), 7);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"_notify_test.log", "farrowlune.2026-01-04.log",
                                               "farrowlune.2026-01-05.log", "farrowlune.2026-01-06.log",
                                               "farrowlune.2026-01-07.log", "farrowlune.2026-01-08.log",
                                               "farrowlune.2026-01-09.log", "farrowlune.notadate.log"}));
}

TEST(RecentLogs, FolderStatesAndLineCounts) {
    ScopedHome home;
    // A missing folder and an empty one are not errors; each gives a single line of explanation in
    // place of log text.
    EXPECT_EQ(logging::get_recent_logs(std::nullopt).value(),
              std::vector<std::string>{"Log directory does not exist yet."});
    fs::create_directories(home.logs_dir());
    EXPECT_EQ(logging::get_recent_logs(std::nullopt).value(), std::vector<std::string>{"No log files found."});
    touch(home.logs_dir() / "farrowlune.2026-01-01.log", "old\n");
    // The newest daily file is read, so "old" from the day before does not appear. Line ends
    // written as "\r\n" lose the "\r", and the final line break adds no empty line.
    touch(home.logs_dir() / "farrowlune.2026-01-02.log", "a\r\nb\nc\n");
    // A newer non-daily file is not the application log.
    touch(home.logs_dir() / "_notify_test.log", "test line\n");
    EXPECT_EQ(logging::get_recent_logs(std::nullopt).value(), (std::vector<std::string>{"a", "b", "c"}));
    // The limit counts from the end: 2 gives the last two lines in file order, 0 gives none, and a
    // limit above the length gives all three.
    EXPECT_EQ(logging::get_recent_logs(2).value(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(logging::get_recent_logs(0).value(), std::vector<std::string>{});
    EXPECT_EQ(logging::get_recent_logs(1000).value().size(), 3u);
}

TEST(LogFiles, DriverWritesDailyFileAndHonoursNoColor) {
    ScopedHome home;
    auto env = home.env();
    env["NO_COLOR"] = "";  // empty: still coloured
    auto r = run_driver({call("write_test_log")}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("\x1b["), std::string::npos);
    env["NO_COLOR"] = "1";
    r = run_driver({call("write_test_log")}, env);
    EXPECT_EQ(r.err.find("\x1b["), std::string::npos);

    std::vector<fs::path> daily;
    for (auto& e : fs::directory_iterator(home.logs_dir()))
        if (e.path().filename().string().rfind("farrowlune.", 0) == 0) daily.push_back(e.path());
    // Both runs write into the same daily file, so the second start appends and the text of both
    // is checked below.
    ASSERT_EQ(daily.size(), 1u);
    std::ifstream in(daily[0]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The first run coloured its terminal output, yet the file must hold plain text whatever the
    // terminal gets.
    EXPECT_EQ(text.find("\x1b["), std::string::npos);
    EXPECT_NE(text.find(" INFO farrowlune: Logging initialized (file + terminal) log_dir="), std::string::npos);
    EXPECT_NE(text.find("TEST LOG: This is a test log entry triggered from UI at "), std::string::npos);
    std::regex line_re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*)");
    std::istringstream lines(text);
    // Each line of the file must fit the format, so stray output or an entry broken over two lines
    // would fail here.
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line_re)) << l;
    EXPECT_TRUE(fs::exists(home.logs_dir() / "_notify_test.log"));
}

TEST(LogFiles, UnusableLogFolderFallsBackToTerminal) {
    ScopedHome home;
    fs::create_directories(home.home() / ".local");
    // A plain file in the path makes creating the folder below it fail whatever the user's rights,
    // which a permission change would not do for root.
    touch(home.home() / ".local/state");  // a file where the folder should be
    auto r = run_driver({call("is_dev_mode")}, home.env());
    // A log folder that cannot be made does not stop the program: the command is still answered
    // and the exit code stays 0, with the messages going to the terminal.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("Failed to create log directory: "), std::string::npos);
    EXPECT_NE(r.err.find("Logging initialized (terminal only - log directory unavailable)"), std::string::npos);
    ASSERT_EQ(r.replies().size(), 1u);
    EXPECT_EQ(r.replies()[0], (nlohmann::json{{"ok", false}}));
}

}  // namespace
