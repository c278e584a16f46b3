// Whole-file replacement: permission bits by who the file is for, and a link
// at the target replaced rather than written through.
#include "util/atomic_file.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The lstat call describes a link at the path itself instead of following it. The mask 07777 drops
// the file-type bits, and a failed call is recorded and gives 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The umask belongs to the whole process, so it must be put back on scope exit, also when an
// ASSERT leaves the test early.
struct ScopedUmask {
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

TEST(AtomicFile, PermissionsFollowWhoTheFileIsFor) {
    testing_support::TempDir dir;
    // With a fixed umask a new shared file has one right answer: 0666 & ~027 = 0640.
    ScopedUmask mask(027);
    using util::FileAccess;
    struct Case {
        const char* name;
        FileAccess access;
        std::optional<mode_t> existing;  // the mode of a file already there
        mode_t expected;
    };
    for (const auto& c : std::vector<Case>{
             {"new private file", FileAccess::Private, std::nullopt, 0600},
             {"private file made readable by others", FileAccess::Private, 0644, 0600},
             {"new shared file: 0666 less the umask", FileAccess::Shared, std::nullopt, 0640},
             {"shared file keeps its bits", FileAccess::Shared, 0604, 0604},
         }) {
        fs::path p = dir.path() / c.name;
        // The stream creates the old file under the umask, as 0640; chmod ignores the umask and
        // sets the mode of the case.
        if (c.existing) {
            std::ofstream(p) << "old";
            ::chmod(p.c_str(), *c.existing);
        }
        ASSERT_TRUE(util::write_file_atomically(p, "new", c.access).ok()) << c.name;
        EXPECT_EQ(mode_of(p), c.expected) << c.name;
        EXPECT_EQ(read(p), "new") << c.name;
    }
}

TEST(AtomicFile, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
    testing_support::TempDir dir;
    fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep me";
    ::chmod(victim.c_str(), 0644);
    for (auto access : {util::FileAccess::Private, util::FileAccess::Shared}) {
        fs::path link = dir.path() / "export.opml";
        // This removes the directory entry, not what it points to. On the second pass it clears
        // the file the first one left, without which create_symlink would throw.
        fs::remove(link);
        fs::create_symlink(victim, link);
        ASSERT_TRUE(util::write_file_atomically(link, "exported", access).ok());
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(read(link), "exported");
        EXPECT_EQ(read(victim), "keep me");
        EXPECT_EQ(mode_of(victim), 0644u);
    }
}

}  // namespace
