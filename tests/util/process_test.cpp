// Starting external programs: what they inherit, how their end is reported,
// and that none of them is left as a zombie of ours.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "util/process.h"

namespace {

using util::SpawnWait;

// Zombie children of this process, from /proc.
int zombie_children() {
    int count = 0;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == getpid()) ++count;
    }
    closedir(d);
    return count;
}

// A pipe whose write end is inheritable, as a careless caller's would be:
// the started program must not keep it open.
TEST(Process, StartedProgramsInheritNoDescriptorOfOurs) {
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "spawn_and_wait" : "spawn_detached");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        if (wait) {
            auto r = util::spawn_and_wait({"sleep", "3"}, std::chrono::milliseconds(50));
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->kind, SpawnWait::Kind::StillRunning);
        } else {
            auto r = util::spawn_detached({"sleep", "3"});
            ASSERT_TRUE(r.ok()) << r.error();
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the program holds the pipe open";
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 0);
        close(fds[0]);
    }
}

TEST(Process, SpawnAndWaitReportsHowTheProgramEnded) {
    int zombies_before = zombie_children();
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        SpawnWait::Kind kind;
        int code;
    } cases[] = {
        {"exit 0", {"sh", "-c", "exit 0"}, SpawnWait::Kind::Exited, 0},
        {"exit 3", {"sh", "-c", "exit 3"}, SpawnWait::Kind::Exited, 3},
        {"a signal", {"sh", "-c", "kill -TERM $$"}, SpawnWait::Kind::Signalled, 15},
        {"still running", {"sleep", "1"}, SpawnWait::Kind::StillRunning, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = util::spawn_and_wait(c.argv, std::chrono::milliseconds(300));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->code, c.code);
    }
    auto missing = util::spawn_and_wait({"/nonexistent/program"}, std::chrono::milliseconds(2000));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto detached = util::spawn_detached({"/nonexistent/program"});
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), "No such file or directory");

    // The program left running above ends after we stopped waiting; it is
    // somebody else's to reap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(zombie_children(), zombies_before);
}

}  // namespace
