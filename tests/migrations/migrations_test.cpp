// Older files reach version 13 with their data carried the way each step
// says; files that cannot be migrated are left exactly as they were.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "clips/db/log_capture.h"
#include "hashing/hashing.h"
#include "migrations/migrations.h"
#include "schema_support.h"
#include "support/test_env.h"

namespace {

using namespace schema_support;
using db_test::LogCapture;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Hashes the bytes as stored, so equal values before and after a run show that the file was not
// changed. A path that cannot be opened hashes like empty input, so callers pass an existing file.
std::string file_sha(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return hashing::sha256_hex(ss.str());
}

// A file laid out as release `version` left it: the first `version` steps.
void build_fixture(Connection& c, int version) {
    // The steps and the version number are committed together. For version 0 the loop runs no step
    // and the file stays without tables.
    exec(c, "BEGIN");
    for (int i = 0; i < version; ++i) exec(c, migrations::MIGRATIONS()[static_cast<size_t>(i)]);
    exec(c, "PRAGMA user_version = " + std::to_string(version));
    exec(c, "COMMIT");
}

// Runs init on a new file and returns its signature as the reference for migrated files. The name
// fresh.db keeps it apart from the old file in the same directory.
std::map<std::string, std::vector<std::string>> fresh_signature(const fs::path& dir) {
    auto c = open_plain((dir / "fresh.db").string());
    EXPECT_FALSE(migrations::init(c).has_value());
    return signature(c);
}

TEST(MigrationLayouts, Version1IsTheBaseSchema) {
    TempDir dir;
    auto c = open_plain((dir.path() / "v1.db").string());
    build_fixture(c, 1);
    EXPECT_EQ(columns(c, "feed_folders"), (std::vector<std::string>{"id", "name", "parent_id", "position", "created_at"}));
    EXPECT_EQ(columns(c, "feeds").back(), "position");
    EXPECT_EQ(columns(c, "clips").back(), "total_paragraphs");
    EXPECT_EQ(columns(c, "feed_items").back(), "favicon_domain");
    EXPECT_EQ(columns(c, "blocked_domains"), (std::vector<std::string>{"id", "domain", "created_at"}));
    auto view = columns(c, "clips_view");
    // The current view has 21 columns; published_at, media_url and media_type, which now stand
    // between summary and starred_at, are absent here, so the two are neighbours.
    EXPECT_EQ(view.size(), 18u);
    EXPECT_EQ(view[6], "summary");
    EXPECT_EQ(view[7], "starred_at");
    EXPECT_EQ(strings(c, "SELECT \"from\" FROM pragma_foreign_key_list('feed_folders')").size(), 1u);
    // Later steps create these objects, so a base layout that already held one would make the
    // fixture wrong.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('article_perspectives', 'ai_jobs', "
                        "'pending_clip_deletions', 'library_saved_searches', 'idx_feed_items_time_order')"),
              0);
}

// Data in the layout of the fixture's version; later checks look for what
// the remaining steps make of it.
void insert_old_data(Connection& c, int version) {
    // Foreign keys are enforced on this connection, so clips and the feed must exist before the
    // items that refer to them.
    exec(c, "INSERT INTO clips (id, url, title, created_at, updated_at) VALUES "
            "(1, 'https://c1', 'one', 1, 1), (2, 'https://c2', 'two', 1, 1), (3, 'https://c3', 'three', 1, 1)");
    exec(c, "INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://feed', 1)");
    // The media columns are named only from version 10 on, and the column list and the value list
    // have to grow together.
    const bool media = version >= 10;
    std::string cols = "id, feed_id, guid, url, title, fetched_at, published_at, clip_id";
    if (media) cols += ", media_url, media_type";
    auto item = [&](int id, const char* published, int clip, const char* media_url, const char* media_type) {
        std::string v = std::to_string(id) + ", 1, 'g" + std::to_string(id) + "', 'https://i" + std::to_string(id) +
                        "', 't', 1, " + published + ", " + std::to_string(clip);
        if (media) v += std::string(", ") + media_url + ", " + media_type;
        exec(c, "INSERT INTO feed_items (" + cols + ") VALUES (" + v + ")");
    };
    // clip 1: the latest publication time is 300 (item 2); clip 2 only has
    // an item without one; clip 3 has no item.
    item(1, "100", 1, "'https://m/a.mp3'", "'audio/mpeg'");
    item(2, "300", 1, "NULL", "'video/mp4'");
    item(3, "NULL", 1, "'https://m/b.ogg'", "NULL");
    item(4, "NULL", 2, "NULL", "NULL");

    if (version >= 1) {
        // Categories with surrounding white space, ASCII case variants, a
        // blank one and a child of a duplicate that goes away.
        exec(c, "INSERT INTO feed_folders (id, name, parent_id, position, created_at) VALUES "
                "(1, ' Work ', NULL, 0, 1), (2, 'work', NULL, 1, 1), (3, 'WORK' || char(9), NULL, 2, 1), "
                "(4, char(160, 12288), NULL, 3, 1), (5, '\u00c9t\u00e9', NULL, 4, 1), (6, '\u00e9t\u00e9', NULL, 5, 1), "
                "(7, 'Child', 2, 6, 1)");
        // Feeds 2 and 3 sit in duplicates of folder 1, feed 4 in the blank one, feed 5 in the
        // non-ASCII variant, feed 6 in the child and feed 7 in none, so each outcome of the folder
        // merge has a feed to show it.
        exec(c, "INSERT INTO feeds (id, url, created_at, folder_id, position) VALUES "
                "(2, 'https://f2', 1, 2, 0), (3, 'https://f3', 1, 3, 0), (4, 'https://f4', 1, 4, 0), "
                "(5, 'https://f5', 1, 6, 0), (6, 'https://f6', 1, 7, 0), (7, 'https://f7', 1, NULL, 0)");
    }
    // A row in the table shows later that it goes away even when it holds data.
    if (version == 1) exec(c, "INSERT INTO blocked_domains (domain, created_at) VALUES ('ads.example', 1)");
}

class FromVersion : public ::testing::TestWithParam<int> {};

TEST_P(FromVersion, ReachesTheCurrentSchemaWithItsData) {
    const int version = GetParam();
    TempDir dir;
    auto expected = fresh_signature(dir.path());
    auto c = open_plain((dir.path() / "old.db").string());
    build_fixture(c, version);
    if (version > 0) insert_old_data(c, version);

    // Capture starts after fresh_signature has run init. With version 0 that run logs the same
    // lines, and the counts below would be 2.
    LogCapture logs;
    auto e = migrations::init(c);
    ASSERT_FALSE(e.has_value()) << e->message;
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), 13);
    // Comparing whole maps catches a missing or extra object as well as a changed column or index.
    EXPECT_EQ(signature(c), expected);
    EXPECT_EQ(logs.count("Checking database schema version current_version=" + std::to_string(version)), 1u);
    EXPECT_EQ(logs.count("Database migrated successfully from=" + std::to_string(version) + " to=13"), 1u);
    if (version == 0) return;

    // Step 6: publication time from the latest linked item (only for files
    // older than it).
    if (version < 6) {
        EXPECT_EQ(strings(c, "SELECT id, coalesce(published_at, 'NULL') FROM clips ORDER BY id"),
                  (std::vector<std::string>{"1|300", "2|NULL", "3|NULL"}));
    }
    // Step 11: both media columns from the newest item that has an address
    // (files of version 10, whose items already carry media).
    if (version == 10) {
        // Item 3 wins over item 1 although it has no publication time. Its missing type comes
        // along instead of item 1's audio/mpeg, so address and type stay from one item; item 2 has
        // no address and does not count.
        EXPECT_EQ(strings(c, "SELECT id, coalesce(media_url, 'NULL'), coalesce(media_type, 'NULL') FROM clips "
                             "ORDER BY id"),
                  (std::vector<std::string>{"1|https://m/b.ogg|NULL", "2|NULL|NULL", "3|NULL|NULL"}));
    }
    // Step 13: names trimmed, ASCII case variants merged into the oldest,
    // blank ones gone, every feed kept with the surviving folder.
    EXPECT_EQ(strings(c, "SELECT id, name FROM feed_folders ORDER BY id"),
              (std::vector<std::string>{"1|Work", "5|\u00c9t\u00e9", "6|\u00e9t\u00e9", "7|Child"}));
    EXPECT_EQ(strings(c, "SELECT id, coalesce(folder_id, 'NULL') FROM feeds ORDER BY id"),
              (std::vector<std::string>{"1|NULL", "2|1", "3|1", "4|NULL", "5|6", "6|7", "7|NULL"}));
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    if (version == 1) {
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE name = 'blocked_domains'"), 0);
    }
}

// 0 is an empty file and 1 the base layout; 5, 10 and 12 stop just before steps 6, 11 and 13,
// whose effects are checked above.
INSTANTIATE_TEST_SUITE_P(Fixtures, FromVersion, ::testing::Values(0, 1, 5, 10, 12),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST(MigrationRefusals, FailedStepLeavesTheFileAtItsVersion) {
    TempDir dir;
    auto path = dir.path() / "v1.db";
    {
        auto c = open_plain(path.string());
        build_fixture(c, 1);
        // Occupies a name that a later step creates, which makes that step fail part-way through
        // the run.
        exec(c, "CREATE TABLE article_perspectives (id INTEGER PRIMARY KEY)");
    }
    auto before = file_sha(path);
    auto c = open_plain(path.string());
    auto e = migrations::init(c);
    ASSERT_TRUE(e.has_value());
    // True marks an error raised by SQLite; a refusal by init itself, as in the next test, has it
    // false.
    EXPECT_TRUE(e->from_engine);
    EXPECT_EQ(e->message, "table article_perspectives already exists");
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), 1);
    // Tables from the later steps are missing and the version 1 table is still there, so the run
    // is undone as a whole, not just its failing step.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('pending_clip_deletions', 'ai_jobs')"), 0);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE name = 'blocked_domains'"), 1);
    // Autocommit is back on, so init has not left a transaction open on the caller's connection.
    EXPECT_TRUE(c.autocommit());
    // Closed before hashing, so the hash covers the file as the connection finally leaves it.
    c.close();
    EXPECT_EQ(file_sha(path), before);
}

TEST(MigrationRefusals, NewerAndCurrentFilesAreNotWritten) {
    struct Case {
        int version;
        bool refused;
    } cases[] = {{20, true}, {13, false}};
    for (const auto& k : cases) {
        TempDir dir;
        auto path = dir.path() / "f.db";
        {
            auto c = open_plain(path.string());
            // The file has none of the application's tables, so user_version alone decides: 20
            // lies above 13 and is refused, 13 is accepted with nothing to do.
            exec(c, "CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = " +
                        std::to_string(k.version));
        }
        auto before = file_sha(path);
        LogCapture logs;
        auto c = open_plain(path.string());
        auto e = migrations::init(c);
        EXPECT_EQ(e.has_value(), k.refused) << k.version;
        if (e) {
            EXPECT_FALSE(e->from_engine);
            // Only the refused case gets here, and its message has to name the version found in
            // the file.
            EXPECT_NE(e->message.find("20"), std::string::npos) << e->message;
        }
        EXPECT_EQ(scalar(c, "PRAGMA user_version"), k.version);
        EXPECT_EQ(logs.count("Checking database schema version current_version=" + std::to_string(k.version)), 1u);
        EXPECT_EQ(logs.count("Database migrated successfully"), 0u);
        c.close();
        EXPECT_EQ(file_sha(path), before) << k.version;
    }
}

}  // namespace
