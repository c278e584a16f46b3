// Quarantine moves the database and its companions aside under one suffix,
// never deletes or overwrites a file, and puts everything back when a
// companion cannot move.

#include "clips/db/recovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Fixed clock value passed to each quarantine call, so the suffix in the expected file names and
// messages is known in advance: ".corrupt-1700000000".
constexpr int64_t kNow = 1700000000;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before any quarantine call looks at it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// An empty file and one that cannot be opened both give "", so whether a file exists has to be
// judged from the keys of listing(), not from this result.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every file of the folder with its contents.
std::map<std::string, std::string> listing(const fs::path& dir) {
    // Directory iteration order is unspecified; the sorted map makes two listings comparable with
    // a single ==.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read(e.path());
    return out;
}

// A suffix counts as free only if no name of the bundle is taken under it, even for a companion
// that is absent. In the last case the plain suffix is blocked by an old -shm copy although there
// is no -shm to move, "-1" is blocked by an older database, so database and -wal both get "-2".
TEST(Quarantine, MovesTheBundleUnderOneFreeSuffix) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;
        // The complete folder afterwards, not just the moved files: a name left out here must be
        // gone, as the derived files are in the third case.
        std::map<std::string, std::string> after;
        const char* db_destination;
    } cases[] = {
        {"database_only",
         {{"farrowlune.db", "DB"}, {"settings.json", "{}"}},
         {{"farrowlune.db.corrupt-1700000000", "DB"}, {"settings.json", "{}"}},
         "farrowlune.db.corrupt-1700000000"},
        {"with_companions",
         {{"farrowlune.db", "DB"}, {"farrowlune.db-wal", "WAL"}, {"farrowlune.db-shm", "SHM"}},
         {{"farrowlune.db.corrupt-1700000000", "DB"},
          {"farrowlune.db-wal.corrupt-1700000000", "WAL"},
          {"farrowlune.db-shm.corrupt-1700000000", "SHM"}},
         "farrowlune.db.corrupt-1700000000"},
        {"derived_files_go_with_the_old_library",
         {{"farrowlune.db", "DB"}, {"farrowlune.db.checked", "{}"}, {"farrowlune-search.db", "INDEX"},
          {"farrowlune-search.db-journal", "J"}},
         {{"farrowlune.db.corrupt-1700000000", "DB"}},
         "farrowlune.db.corrupt-1700000000"},
        {"same_second_as_an_earlier_reset",
         {{"farrowlune.db", "NEW"}, {"farrowlune.db.corrupt-1700000000", "OLD"}},
         {{"farrowlune.db.corrupt-1700000000", "OLD"}, {"farrowlune.db.corrupt-1700000000-1", "NEW"}},
         "farrowlune.db.corrupt-1700000000-1"},
        {"only_a_companion_name_taken",
         {{"farrowlune.db", "DB"}, {"farrowlune.db-wal", "WAL"}, {"farrowlune.db-shm.corrupt-1700000000", "OLDSHM"},
          {"farrowlune.db.corrupt-1700000000-1", "OLDER"}},
         {{"farrowlune.db-shm.corrupt-1700000000", "OLDSHM"},
          {"farrowlune.db.corrupt-1700000000-1", "OLDER"},
          {"farrowlune.db.corrupt-1700000000-2", "DB"},
          {"farrowlune.db-wal.corrupt-1700000000-2", "WAL"}},
         "farrowlune.db.corrupt-1700000000-2"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        for (const auto& [name, text] : k.before) write(dir.path() / name, text);
        auto r = clips::db::quarantine_and_reset_at(dir.path() / "farrowlune.db", kNow);
        // Must be an ASSERT, since *r is read next; a failure here also skips the remaining cases.
        ASSERT_TRUE(r.ok()) << k.name << ": " << r.error();
        EXPECT_EQ(*r, dir.path() / k.db_destination) << k.name;
        EXPECT_EQ(listing(dir.path()), k.after) << k.name;
    }
}

TEST(Quarantine, MissingDatabaseMovesNothing) {
    TempDir dir;
    write(dir.path() / "farrowlune.db-wal", "WAL");
    auto b = (dir.path() / "farrowlune.db").string();
    auto r = clips::db::quarantine_and_reset_at(b, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to quarantine database from " + b + " to " + b +
                             ".corrupt-1700000000: No such file or directory (os error 2)");
    // The orphaned -wal keeps its name: without a database, companions are not touched.
    EXPECT_EQ(listing(dir.path()), (std::map<std::string, std::string>{{"farrowlune.db-wal", "WAL"}}));
}

TEST(Quarantine, CompanionThatCannotMoveRestoresTheBundle) {
    // A name whose companion destination is one character too long for the
    // file system while the database's own destination still fits.
    TempDir dir;
    // The suffix has 19 characters, so the stem has 255 - 19 - 2 = 234. The database's destination
    // is then 253 long and fits a 255-byte name limit, while the -shm destination needs 234 + 4 +
    // 19 = 257.
    std::string stem(255 - std::string(".corrupt-1700000000").size() - 2, 'x');
    auto b = dir.path() / stem;
    write(b, "DB");
    write(b.string() + "-shm", "SHM");
    auto r = clips::db::quarantine_and_reset_at(b, kNow);
    ASSERT_FALSE(r.ok());
    // The number and text are Linux's ENAMETOOLONG, so this expectation is tied to that platform.
    EXPECT_EQ(r.error(), "Failed to quarantine database sidecar from " + b.string() + "-shm to " + b.string() +
                             "-shm.corrupt-1700000000: File name too long (os error 36); original database bundle "
                             "restored");
    EXPECT_EQ(listing(dir.path()), (std::map<std::string, std::string>{{stem, "DB"}, {stem + "-shm", "SHM"}}));
}

}  // namespace
