// The status flags through the real command table over a real library file:
// the three toggles over every kind of prior state, the batch archive, the
// starred and Read Later lists, and a toggle whose read-back meets a disk
// I/O error (the retry must not flip the flag back).
#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "clips/db/fault_vfs.h"
#include "score_persistence/score_persistence.h"
#include "support/log_capture.h"

namespace {

using clip_test::Library;
using clips::db::ClipsState;
using clips::db::Connection;
using db_test::FaultVfs;
using nlohmann::json;

// Differs from the times the fixtures store (1 to 9, 50 to 100), so a 5000 in a result must have
// been written by the call under test.
constexpr int64_t kNow = 5000;

// Fixes the clock for the test's lifetime.
struct FixedNow {
    FixedNow() { clips::db::testing::set_fixed_now(kNow); }
    // The fixed time is global state, so it has to be cleared or it would leak into later tests in
    // the same process.
    ~FixedNow() { clips::db::testing::set_fixed_now(std::nullopt); }
};

// Flag times: starred, Read Later, archived (null: off).
struct Flags {
    // Held as json so that one value, null included, serves for the inserted row, the expected
    // record and the expected event.
    json starred, read_later, archived;
};

// The result is pasted into SQL text, so null must become the keyword NULL.
std::string sql_value(const json& v) { return v.is_null() ? "NULL" : std::to_string(v.get<int64_t>()); }

// Member order matters: the clock is fixed before the library is created, and commands refers to
// lib.state, so lib must be built before it and destroyed after it.
class ClipFlags : public ::testing::Test {
protected:
    // Writes the row directly, so a test can start from states such as a clip that is both in Read
    // Later and archived. Both created_at and updated_at are 100.
    void put(int64_t id, const Flags& f) {
        lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at, starred_at, read_later_at, archived_at) "
                 "VALUES (" + std::to_string(id) + ", 'https://news.example/" + std::to_string(id) + "', 't', 100, 100, " +
                 sql_value(f.starred) + ", " + sql_value(f.read_later) + ", " + sql_value(f.archived) + ")");
    }
    // Reads the times through get_clip, so the comparison covers the record a caller receives as
    // well as the stored row.
    json stored(int64_t id) {
        json c = commands.call("get_clip", {{"clipId", id}})["ok"];
        return json{{"starredAt", c["starredAt"]}, {"readLaterAt", c["readLaterAt"]}, {"archivedAt", c["archivedAt"]}};
    }

    FixedNow now;
    Library lib;
    clip_test::Commands commands{lib.state};
};

TEST_F(ClipFlags, TogglesOverEveryPriorState) {
    const json N = nullptr;
    const Flags none{N, N, N}, starred{1, N, N}, later{N, 2, N}, archived{N, N, 3}, all{1, 2, 3};
    struct Case {
        std::string cmd;
        Flags before;
        bool reply;
        Flags after;
    };
    // A star changes nothing else. Read Later and the archive exclude each other: switching one on
    // clears the other, and switching one off moves the clip to the other. For example {N, 2, N}
    // under toggle_read_later becomes {N, N, 5000}, and {N, N, 3} under toggle_archived becomes
    // {N, 5000, N}. The reply is the new state of the toggled flag.
    const std::vector<Case> cases = {
        {"toggle_starred", none, true, {kNow, N, N}},
        {"toggle_starred", starred, false, none},
        {"toggle_starred", later, true, {kNow, 2, N}},
        {"toggle_starred", archived, true, {kNow, N, 3}},
        {"toggle_starred", all, false, {N, 2, 3}},
        {"toggle_read_later", none, true, {N, kNow, N}},
        {"toggle_read_later", starred, true, {1, kNow, N}},
        {"toggle_read_later", later, false, {N, N, kNow}},
        {"toggle_read_later", archived, true, {N, kNow, N}},
        {"toggle_read_later", all, false, {1, N, kNow}},
        {"toggle_archived", none, true, {N, N, kNow}},
        {"toggle_archived", starred, true, {1, N, kNow}},
        {"toggle_archived", later, true, {N, N, kNow}},
        {"toggle_archived", archived, false, {N, kNow, N}},
        {"toggle_archived", all, false, {1, kNow, N}},
    };
    const std::map<std::string, std::string> state_key = {
        {"toggle_starred", "isStarred"}, {"toggle_read_later", "isReadLater"}, {"toggle_archived", "isArchived"}};
    // Each case gets a clip of its own, so no case starts from the result of another.
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " on clip " + std::to_string(id + 1));
        put(++id, c.before);
        commands.clear_events();
        // Read just before the call because the counter keeps growing across cases; the difference
        // is what counts.
        uint64_t epoch = score_persistence::profile_epoch();
        EXPECT_EQ(commands.call(c.cmd, {{"clipId", id}}), json({{"ok", c.reply}}));
        const json after{{"starredAt", c.after.starred}, {"readLaterAt", c.after.read_later}, {"archivedAt", c.after.archived}};
        EXPECT_EQ(stored(id), after);
        // The event carries the three times, the id and one state key chosen by the command. The
        // first case expects starredAt 5000, two nulls, id 1 and isStarred true.
        json expected = after;
        expected["id"] = id;
        expected[state_key.at(c.cmd)] = c.reply;
        // Comparing the whole vector also proves that the toggle sends exactly one event.
        EXPECT_EQ(commands.events("clip-updated"), std::vector<json>{expected});
        EXPECT_EQ(score_persistence::profile_epoch(), epoch + 1);
        // A toggle leaves updated_at at the inserted 100, so changing a flag does not count as
        // editing the clip.
        EXPECT_EQ(lib.scalar<int64_t>("SELECT updated_at FROM clips WHERE id = ?1", id), 100);
    }
    // Two toggles of one clip: the second sees the first.
    EXPECT_EQ(commands.call("toggle_starred", {{"clipId", 1}}), json({{"ok", false}}));

    commands.clear_events();
    // A missing clip is an error for this toggle and sends no event, whereas toggle_clip_pin below
    // answers the same id with a plain false.
    EXPECT_EQ(commands.call("toggle_archived", {{"clipId", 404}}), json({{"err", "Query returned no rows"}}));
    EXPECT_TRUE(commands.events("clip-updated").empty());
    EXPECT_EQ(commands.call("toggle_clip_pin", {{"clipId", 404}}), json({{"ok", false}}));
}

TEST_F(ClipFlags, TheToggleLogLinesShowTheTimesInDebugForm) {
    // Leaving Read Later archives the clip at 5000, so the toggle_archived that follows finds it
    // archived and switches that off, which puts it back in Read Later at 5000. That is why both
    // replies are false.
    put(1, {nullptr, 7, nullptr});
    testing_support::LogCapture logs;
    ASSERT_EQ(commands.call("toggle_read_later", {{"clipId", 1}}), json({{"ok", false}}));
    ASSERT_EQ(commands.call("toggle_archived", {{"clipId", 1}}), json({{"ok", false}}));
    EXPECT_EQ(logs.count("🔖 toggle_read_later called clip_id=1"), 1u);
    EXPECT_EQ(logs.count("🔖 toggle_read_later: done is_read_later=false, read_later_at=None"), 1u);
    EXPECT_EQ(logs.count("📦 toggle_archived called clip_id=1"), 1u);
    EXPECT_EQ(logs.count("📦 toggle_archived: done is_archived=false, archived_at=None, read_later_at=Some(5000)"), 1u);
}

TEST_F(ClipFlags, ArchiveClips) {
    put(1, {nullptr, nullptr, nullptr});
    put(2, {9, 2, nullptr});
    put(3, {nullptr, nullptr, 3});
    put(4, {nullptr, 4, 4});  // in both lists: repaired
    put(5, {nullptr, 5, nullptr});
    uint64_t epoch = score_persistence::profile_epoch();
    // Clip 3 is already archived and 404 does not exist; both are skipped without an error. Clip 4
    // is archived too, but because it still has a Read Later time it counts as changed. The reply
    // keeps the order of the request.
    EXPECT_EQ(commands.call("archive_clips", {{"clipIds", {1, 2, 3, 404, 4}}}), json({{"ok", {1, 2, 4}}}));
    // One event per changed clip, in reply order. Clip 2 keeps its star time of 9, and clip 4 gets
    // a new archive time, 5000 in place of 4.
    EXPECT_EQ(commands.events("clip-updated"),
              (std::vector<json>{
                  {{"id", 1}, {"isArchived", true}, {"starredAt", nullptr}, {"readLaterAt", nullptr}, {"archivedAt", kNow}},
                  {{"id", 2}, {"isArchived", true}, {"starredAt", 9}, {"readLaterAt", nullptr}, {"archivedAt", kNow}},
                  {{"id", 4}, {"isArchived", true}, {"starredAt", nullptr}, {"readLaterAt", nullptr}, {"archivedAt", kNow}}}));
    EXPECT_EQ(lib.scalar<int64_t>("SELECT archived_at FROM clips WHERE id = 3"), 3);
    // The counter moves once for the batch, not once for each of the three changed clips.
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 1);

    commands.clear_events();
    // A repeated id is archived and reported once.
    EXPECT_EQ(commands.call("archive_clips", {{"clipIds", {5, 5}}}), json({{"ok", {5}}}));
    // Clips 3 and 5 are both archived by now, so nothing changes. This call and the empty one add
    // neither an event nor an epoch step, which leaves one event and epoch + 2 below.
    EXPECT_EQ(commands.call("archive_clips", {{"clipIds", {3, 5}}}), json({{"ok", json::array()}}));
    EXPECT_EQ(commands.call("archive_clips", {{"clipIds", json::array()}}), json({{"ok", json::array()}}));
    EXPECT_EQ(commands.events("clip-updated").size(), 1u);
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 2);

    // The limit counts the ids as sent.
    EXPECT_EQ(commands.call("archive_clips", {{"clipIds", std::vector<int64_t>(101, 1)}}),
              json({{"err", "Cannot archive more than 100 clips at once"}}));
    // One hundred ids are still accepted. Clip 1 was archived earlier, so the reply is empty.
    EXPECT_EQ(commands.call("archive_clips", {{"clipIds", std::vector<int64_t>(100, 1)}}), json({{"ok", json::array()}}));

    // A failure part-way leaves the whole batch as it was.
    lib.exec("UPDATE clips SET archived_at = NULL, read_later_at = 8 WHERE id IN (1, 2);"
             "CREATE TRIGGER refuse_archive BEFORE UPDATE OF archived_at ON clips WHEN OLD.id = 2 "
             "BEGIN SELECT RAISE(ABORT, 'archive refused'); END;");
    commands.clear_events();
    EXPECT_EQ(commands.call("archive_clips", {{"clipIds", {1, 2}}}), json({{"err", "archive refused"}}));
    // The trigger refuses clip 2 alone, so a count of 2 shows that clip 1, listed before it, was
    // not left archived either.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE id IN (1, 2) AND archived_at IS NULL"), 2);
    EXPECT_TRUE(commands.events("clip-updated").empty());
}

TEST_F(ClipFlags, StarredAndReadLaterListsPageInAFullOrder) {
    // Starred at one second, so only the id orders them; 4 is archived, 5 pending.
    for (int64_t id = 1; id <= 5; ++id) put(id, {50, 60, id == 4 ? json(70) : json(nullptr)});
    // Clip 5 has the same flags as clips 1 to 3; this row alone keeps it out of the lists.
    lib.exec("INSERT INTO pending_clip_deletions VALUES (5, 1, 99999999999)");
    // The limit and offset are json so that null can be sent as well as a number. at("ok") throws
    // on an error reply, which could otherwise pass for an empty page.
    auto page = [&](const std::string& cmd, json limit, json offset) {
        std::vector<int64_t> ids;
        json reply = commands.call(cmd, {{"limit", limit}, {"offset", offset}});
        for (const auto& c : reply.at("ok")) ids.push_back(c["id"]);
        return ids;
    };
    // put gave each clip both a star and a Read Later time, so one set of expectations fits both
    // lists.
    for (const std::string cmd : {"get_starred_clips", "get_read_later_clips"}) {
        SCOPED_TRACE(cmd);
        // Null limit and offset return the whole list from its start, and equal times are ordered
        // by descending id.
        EXPECT_EQ(page(cmd, nullptr, nullptr), (std::vector<int64_t>{3, 2, 1}));
        EXPECT_EQ(page(cmd, 2, 0), (std::vector<int64_t>{3, 2}));
        EXPECT_EQ(page(cmd, 2, 2), (std::vector<int64_t>{1}));
        // A negative limit means no limit, as in SQLite; the offset of 1 still skips clip 3.
        EXPECT_EQ(page(cmd, -1, 1), (std::vector<int64_t>{2, 1}));
    }
    // Newest flag time first.
    lib.exec("UPDATE clips SET starred_at = 80 WHERE id = 1");
    // Clip 1 now has the newest time, 80 against 50, and moves ahead of the higher ids; 3 and 2
    // still tie and keep their id order.
    EXPECT_EQ(page("get_starred_clips", nullptr, nullptr), (std::vector<int64_t>{1, 3, 2}));
}

// The toggle's read, change and read-back are one retried operation: when
// the read-back meets a disk I/O error, the retry starts again from the
// state before the call, so the flag flips once and the reply says so.
TEST(FlagsRetry, AReadBackDiskErrorDoesNotFlipTheFlagBack) {
    // This library's own connection prepares and checks the data. The toggle runs on a second
    // connection to the same file that goes through the fault VFS.
    Library lib;
    // Enough clips for the table to have an interior root page, which the
    // read-back must read again once the clean pages are dropped.
    std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                       "INSERT INTO clips (id, url, title, created_at, updated_at, content) "
                       "SELECT i, 'https://news.example/' || i, 't', 100, 100, printf('%.200c', 'x') FROM n;";
    lib.exec(rows);
    // SQLite cannot open a URI that names an unregistered VFS, so the instance has to exist before
    // the open below.
    FaultVfs::instance();
    const std::string uri = "file:" + lib.path().string() + "?vfs=" + FaultVfs::name();
    auto conn = Connection::open(uri, Connection::default_open_flags());
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(clips::db::configure_sqlite_connection(*conn, uri).ok());
    ClipsState state = ClipsState::from_connection(std::move(conn).value(), uri);
    clip_test::Commands commands(state);
    // The fault is tied to the statement that reads the flags. Dropping the clean pages matters
    // because a page still in the cache would be served without a file read, and the fault would
    // never be met.
    FaultVfs::instance().fail_first_read_of(state.db->lock()->raw(), "SELECT starred_at, read_later_at, archived_at",
                                            /*drop_clean_pages=*/true);
    testing_support::LogCapture logs;
    json reply = commands.call("toggle_starred", {{"clipId", 150}});
    // Disarms any failure still pending, so the checks below are not disturbed.
    FaultVfs::instance().fail_next_data_reads(0);
    // True means the star is on. A retry that started from an already flipped flag would switch it
    // off again and reply false.
    EXPECT_EQ(reply, json({{"ok", true}}));
    // Proves that the fault was really met and retried once; without this the test could pass on
    // an undisturbed toggle.
    EXPECT_EQ(logs.count("SQLite disk I/O error. Reopening DB and retrying once."), 1u);
    // Counted over the whole table, in which no clip was starred at the start.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE starred_at IS NOT NULL"), 1);
    // The failed attempt must not announce anything, so one event is expected for the two
    // attempts.
    ASSERT_EQ(commands.events("clip-updated").size(), 1u);
    EXPECT_EQ(commands.events("clip-updated")[0]["isStarred"], true);
    EXPECT_FALSE(commands.events("clip-updated")[0]["starredAt"].is_null());
}

}  // namespace
