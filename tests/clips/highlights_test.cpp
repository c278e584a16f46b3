// Highlights through the real command table over a real library file: the
// add rules, the listings and their order, deletion with its event (and its
// retry after a disk error in the final count), pending clips, and the
// context cut out of the article.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "clip_fixture.h"
#include "clips/db/fault_vfs.h"
#include "clips/highlights.h"
#include "support/log_capture.h"

namespace {

using clip_test::Library;
using nlohmann::json;

// The tests share one shape: commands do the work, and lib prepares rows or looks at the tables
// behind them. commands refers to lib.state, so lib must stay declared first.
class Highlights : public ::testing::Test {
protected:
    // Unwraps a reply that should succeed. On an error it records a failure and returns null, so
    // the test goes on; the fatal ASSERT macros cannot be used in a function that returns a value.
    json ok(const std::string& name, json args = json::object()) {
        json r = commands.call(name, std::move(args));
        EXPECT_TRUE(r.contains("ok")) << name << ": " << r.dump();
        return r.value("ok", json());
    }
    // Returns the reply as it came, so tests can check error texts too. The default offsets serve
    // tests that do not care about position.
    json add(int64_t clip, const std::string& text, int64_t start = 0, int64_t end = 1) {
        return commands.call("add_highlight",
                             {{"clipId", clip}, {"text", text}, {"startOffset", start}, {"endOffset", end}});
    }
    // For highlights that must be stored. If the add failed, the reply is reported first and then
    // converting the missing id to a number throws, which ends the test.
    int64_t added(int64_t clip, const std::string& text, int64_t start = 0, int64_t end = 1) {
        json r = add(clip, text, start, end);
        EXPECT_TRUE(r.contains("ok")) << r.dump();
        return r["ok"]["id"];
    }
    // Keeps the order of the list, since order is what most callers compare.
    static std::vector<int64_t> ids(const json& list) {
        std::vector<int64_t> out;
        for (const auto& h : list) out.push_back(h["id"]);
        return out;
    }

    Library lib;
    clip_test::Commands commands{lib.state};
};

TEST_F(Highlights, AddStoresTextAndOffsetsAsGiven) {
    lib.insert_clip(1, "https://a.example/");
    // The second text ends in an ideographic space (U+3000), so the emptiness rule covers more
    // than ASCII blanks.
    for (const char* blank : {"   ", " \n\t\u3000"}) {
        EXPECT_EQ(add(1, blank), json({{"err", "Highlight text cannot be empty"}}));
    }
    // No clip 9 exists. The database's foreign key refuses the row and its message reaches the
    // caller unchanged.
    EXPECT_EQ(add(9, "text"), json({{"err", "FOREIGN KEY constraint failed"}}));
    EXPECT_TRUE(commands.events("clip-updated").empty());
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM highlights"), 0);

    // Offsets are stored without a range or order check: an end before the start and negative
    // values are both accepted. The text keeps its outer spaces, although a text of blanks alone
    // is refused.
    struct Case {
        std::string text;
        int64_t start, end;
    } cases[] = {{"  a passage  ", 3, 14}, {"backwards", 50, 10}, {"negative", -7, -2}, {"backwards", 50, 10}};
    std::vector<int64_t> seen;
    for (const auto& c : cases) {
        json r = add(1, c.text, c.start, c.end);
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        const json& h = r["ok"];
        EXPECT_EQ(h["clipId"], 1);
        EXPECT_EQ(h["text"], c.text);
        EXPECT_EQ(h["startOffset"], c.start);
        EXPECT_EQ(h["endOffset"], c.end);
        // Checks the row itself as well as the reply, which could otherwise echo the arguments
        // without storing them.
        EXPECT_EQ(lib.scalar<std::string>("SELECT text FROM highlights WHERE id = ?1", h["id"].get<int64_t>()), c.text);
        EXPECT_EQ(lib.scalar<int64_t>("SELECT start_offset FROM highlights WHERE id = ?1", h["id"].get<int64_t>()),
                  c.start);
        seen.push_back(h["id"]);
    }
    EXPECT_NE(seen[1], seen[3]);  // the same passage twice: two rows
    // The four accepted adds send one event each, the repeated passage included.
    EXPECT_EQ(commands.events("clip-updated"), std::vector<json>(4, json{{"hasHighlight", true}, {"id", 1}}));
}

TEST_F(Highlights, ListsOrderByClipThenStartThenId) {
    for (int id = 1; id <= 3; ++id) lib.insert_clip(id, "https://a.example/" + std::to_string(id));
    // The later passage is added first, so its id is lower; a listing ordered by id alone would
    // put 120 before 40.
    const int64_t late = added(3, "late", 120), early = added(3, "early", 40);
    // Both start at 0, which leaves the id to decide their order.
    const int64_t api1 = added(3, "from the extension", 0, 0), api2 = added(3, "again", 0, 0);
    const int64_t one = added(1, "one", 500);

    EXPECT_EQ(ids(ok("get_highlights_for_clip", {{"clipId", 3}})), (std::vector<int64_t>{api1, api2, early, late}));
    // Clip 3 is asked for twice but listed once, and clip 1 comes first although it was asked for
    // second: the order is by clip id, not by request.
    EXPECT_EQ(ids(ok("get_highlights_for_clips", {{"clipIds", {3, 1, 3}}})),
              (std::vector<int64_t>{one, api1, api2, early, late}));
    EXPECT_EQ(ok("get_highlights_for_clips", {{"clipIds", json::array()}}), json::array());
    // A clip without highlights gives an empty list, not an error.
    EXPECT_EQ(ok("get_highlights_for_clip", {{"clipId", 2}}), json::array());
}

// Counts the statements of the many-clip listing the connection runs.
int count_listing_statements(unsigned, void* ctx, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    // The trace reports other statements too, so the start of the SQL picks out the listing. The
    // text is checked for null before a string_view is made from it.
    if (sql && std::string_view(sql).starts_with("SELECT id, clip_id, text")) ++*static_cast<int*>(ctx);
    return 0;
}

TEST_F(Highlights, ManyClipsAreReadInChunksInOneOrder) {
    lib.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1801) "
        "INSERT INTO clips (id, url, title, created_at, updated_at) SELECT i, 'https://a.example/' || i, 't', 1, 1 "
        "FROM n;"
        // Clips on both sides of each chunk border, several highlights each.
        "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) SELECT id, 'h', "
        "(id * 7) % 5, 0, 1 FROM clips WHERE id IN (1, 2, 899, 900, 901, 1799, 1800, 1801);"
        "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) SELECT id, 'h', 0, 0, 1 "
        "FROM clips WHERE id IN (900, 901, 1801)");
    // The ids are asked for in descending order, so the ascending result cannot come from the
    // order of the request.
    std::vector<int64_t> asked;
    for (int64_t id = 1801; id >= 1; --id) asked.push_back(id);
    // Clip 900 sits on a chunk border. If repeats were kept, its two occurrences would fall into
    // different chunks and its highlights would be listed twice.
    asked.push_back(900);  // a repeat
    // One query over the whole table gives the reference order, which the joined chunks must
    // reproduce. Clip 901 shows why the offset matters: its first highlight starts at (901 * 7) %
    // 5 = 2 and its second at 0, so the second is listed first.
    std::vector<int64_t> expected = lib.state.lock()
                                        ->query_all("SELECT id FROM highlights ORDER BY clip_id, start_offset, id",
                                                    [](const clips::db::Statement& st) { return st.column_int64(0); })
                                        .value();

    int statements = 0;
    // Traces the connection the commands use. The lock is a temporary that ends with this
    // statement, so the call below can take it.
    sqlite3_trace_v2(lib.state.db->lock()->raw(), SQLITE_TRACE_STMT, count_listing_statements, &statements);
    json r = ok("get_highlights_for_clips", {{"clipIds", asked}});
    // The trace holds a pointer to the local counter, so it must be removed before that goes out
    // of scope.
    sqlite3_trace_v2(lib.state.db->lock()->raw(), 0, nullptr, nullptr);
    // The 1801 different clips are read as 900, 900 and 1.
    EXPECT_EQ(statements, 3);
    EXPECT_EQ(ids(r), expected);
    // Eight highlights from the first insert and three from the second; this guards against
    // comparing two empty lists.
    EXPECT_EQ(expected.size(), 11u);
}

TEST_F(Highlights, DeleteTellsWhetherTheClipStillHasOne) {
    lib.insert_clip(1, "https://a.example/");
    const int64_t a = added(1, "a"), b = added(1, "b");
    commands.clear_events();
    EXPECT_EQ(commands.call("delete_highlight", {{"highlightId", a}}), json({{"ok", nullptr}}));
    // Deleting the same highlight again is an error and sends no event, which is why two events
    // are expected for three calls.
    EXPECT_EQ(commands.call("delete_highlight", {{"highlightId", a}}), json({{"err", "Query returned no rows"}}));
    EXPECT_EQ(commands.call("delete_highlight", {{"highlightId", b}}), json({{"ok", nullptr}}));
    // After a is deleted b remains, so the flag is true; after b nothing is left and it turns
    // false.
    EXPECT_EQ(commands.events("clip-updated"),
              (std::vector<json>{{{"hasHighlight", true}, {"id", 1}}, {{"hasHighlight", false}, {"id", 1}}}));
    // The view that supplies the flag for clips must agree with the last event.
    EXPECT_FALSE(lib.scalar<bool>("SELECT has_highlight FROM clips_view WHERE id = 1"));
}

TEST_F(Highlights, ADiskErrorInTheFinalCountRetriesTheWholeDeletion) {
    using db_test::FaultVfs;
    lib.insert_clip(1, "https://a.example/");
    // Added through the undisturbed connection before the bulk insert, so exactly one highlight is
    // the target and 5000 others stay.
    const int64_t a = added(1, "a");
    // Enough highlights that the count reads index pages the deletion did
    // not touch, so it meets the failing read.
    lib.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) SELECT 1, 'b', i, i, 1 FROM n");
    // As with any named VFS, it must be registered before a URI can refer to it.
    FaultVfs::instance();
    const std::string uri = "file:" + lib.path().string() + "?vfs=" + FaultVfs::name();
    auto conn = clips::db::Connection::open(uri, clips::db::Connection::default_open_flags());
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(clips::db::configure_sqlite_connection(*conn, uri).ok());
    auto state = clips::db::ClipsState::from_connection(std::move(conn).value(), uri);
    clip_test::Commands faulty(state);
    // The count runs after the row has been deleted, so the failure arrives when the operation is
    // nearly done.
    FaultVfs::instance().fail_first_read_of(state.db->lock()->raw(), "SELECT COUNT(*) FROM highlights");

    testing_support::LogCapture logs;
    // Success here shows that the first attempt was undone: had its deletion stayed, the second
    // would have found no row and replied with an error.
    EXPECT_EQ(faulty.call("delete_highlight", {{"highlightId", a}}), json({{"ok", nullptr}}));
    FaultVfs::instance().fail_next_data_reads(0);
    // Confirms that the failure occurred and led to a single retry.
    EXPECT_EQ(logs.count("SQLite disk I/O error. Reopening DB and retrying once."), 1u);
    // One event for two attempts, and true because the other highlights remain.
    EXPECT_EQ(faulty.events("clip-updated"), std::vector<json>{json({{"hasHighlight", true}, {"id", 1}})});
    // Of 5001 highlights just one is gone, and the next check shows that it is the one asked for.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM highlights"), 5000);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM highlights WHERE id = ?1", a), 0);
}

TEST_F(Highlights, TimelineAndCountIncludePendingClipsAndPageNewestFirst) {
    lib.insert_clip(1, "https://a.example/one");
    lib.insert_clip(2, "https://a.example/two");
    // 45 highlights: ids 1-45, clip 2 holding every third; 40 share one second.
    lib.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45) "
        "INSERT INTO highlights (id, clip_id, text, start_offset, end_offset, created_at) "
        "SELECT i, CASE WHEN i % 3 = 0 THEN 2 ELSE 1 END, 'h' || i, 0, 0, CASE WHEN i > 40 THEN 1000 + i ELSE 500 END "
        "FROM n");
    // This makes clip 2 pending without removing it, so its highlights still exist for the checks
    // that follow.
    ok("request_clip_deletion", {{"clipId", 2}});
    auto page = [&](int64_t limit, int64_t offset) {
        return ids(ok("get_highlights_timeline", {{"limit", limit}, {"offset", offset}}));
    };
    std::vector<int64_t> all;
    // Three pages of 20, 20 and 5. The borders after 20 and 40 rows fall among highlights of the
    // same second, where an order without a tie-break could repeat or lose rows.
    for (int64_t offset = 0; offset < 60; offset += 20) {
        auto p = page(20, offset);
        all.insert(all.end(), p.begin(), p.end());
    }
    // Ids 41 to 45 have the times 1041 to 1045; the other forty share 500 and follow by descending
    // id.
    std::vector<int64_t> expected{45, 44, 43, 42, 41};
    for (int64_t id = 40; id >= 1; --id) expected.push_back(id);
    EXPECT_EQ(all, expected);  // each once, newest first, ties by id
    // A negative limit returns everything and a negative offset counts as 0.
    EXPECT_EQ(page(-1, -5).size(), 45u);

    // Offset 2 skips 45 and 44. Since 43 is not a multiple of 3, it belongs to clip 1, and its
    // time is 1000 + 43.
    const json first = ok("get_highlights_timeline", {{"limit", 1}, {"offset", 2}})[0];
    EXPECT_EQ(first, json({{"id", 43},
                           {"clipId", 1},
                           {"text", "h43"},
                           {"createdAt", 1043},
                           {"clipTitle", "Clip 1"},
                           {"clipUrl", "https://a.example/one"}}));
    EXPECT_EQ(ok("get_highlights_count"), 45);
    // The listing for one clip includes a pending clip as well: 45 / 3 = 15 highlights.
    EXPECT_EQ(ok("get_highlights_for_clip", {{"clipId", 2}}).size(), 15u);

    // Once the deletion is final, its highlights are gone from both.
    ok("delete_clip", {{"clipId", 2}});
    // The 15 highlights of clip 2 go with it, leaving 30.
    EXPECT_EQ(ok("get_highlights_count"), 30);
    EXPECT_EQ(page(100, 0).size(), 30u);
}

TEST(HighlightContextText, CutsTwoHundredCharactersOfTheNormalisedArticle) {
    const std::string a200(200, 'a');
    // 100 characters of one kind, then 200 of another. Each takes three bytes in UTF-8, so
    // substr(100 * 3) leaves exactly the last 200, and a cut counted in bytes would not match.
    const std::string jp_before = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += i < 100 ? "前" : "後";
        return s;
    }();
    std::string jp_200_after;
    for (int i = 0; i < 200; ++i) jp_200_after += "続";
    // before and after hold at most 200 characters each and keep the space next to the passage, as
    // in "lead ". When the passage is not found, both are empty.
    struct Case {
        const char* what;
        std::string article, passage, before, after;
    } cases[] = {
        {"1,000 characters before", std::string(800, 'x') + a200 + "PASSAGE" + "tail", "PASSAGE", a200, "tail"},
        {"150 characters before", std::string(150, 'b') + "PASSAGE", "PASSAGE", std::string(150, 'b'), ""},
        {"at the start", "PASSAGE" + std::string(250, 'c'), "PASSAGE", "", std::string(200, 'c')},
        {"at the end", "lead PASSAGE", "PASSAGE", "lead ", ""},
        {"Japanese, counted in characters", jp_before + "印" + jp_200_after + "余り", "印", jp_before.substr(100 * 3),
         jp_200_after},
        {"split by a line break and indentation", "Before it.\n\n    the quick\n      brown fox\tjumps  after",
         "the quick brown fox", "Before it. ", " jumps after"},
        {"the first of two occurrences", "one X two X three", "X", "one ", " two X three"},
        {"a passage not in the text", "nothing here", "absent", "", ""},
        {"markup differs: not found", "some **bold** text", "some bold text", "", ""},
        {"an empty passage matches at the start", "  " + std::string(250, 'e'), "", "", std::string(200, 'e')},
        {"a passage of blanks is empty too", "ab", " \n ", "", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Article and passage are both normalised before the search, so a passage broken across
        // lines is still found. The search is literal and takes the first match; an empty passage
        // matches at position 0, which leaves before empty and fills after.
        auto [before, after] = clips::highlights::extract_context(c.article, c.passage);
        EXPECT_EQ(before, c.before);
        EXPECT_EQ(after, c.after);
    }
    // No-break and ideographic spaces count as whitespace. A run becomes one plain space, and
    // blanks at either end are dropped.
    EXPECT_EQ(clips::highlights::normalize_whitespace("\u00a0 a\u3000\u3000b\r\n"), "a b");
    EXPECT_EQ(clips::highlights::normalize_whitespace(" \t\n"), "");
}

TEST_F(Highlights, ContextReplyFindsThePassageByItsText) {
    lib.insert_clip(1, "https://a.example/");
    lib.insert_clip(2, "https://b.example/");
    lib.exec(
        "UPDATE clips SET content = 'An intro.\n\nThe  marked\npassage here. And more.' WHERE id = 1;"
        "UPDATE clips SET content = NULL WHERE id = 2");
    // Stored offsets that say nothing about where the text is.
    const int64_t h = added(1, " The marked passage ", 900, 3);
    // Clip 2 has no article at all, which must give empty context and not an error.
    const int64_t none = added(2, "anything");
    json r = ok("get_highlight_context", {{"highlightId", h}});
    // The article becomes "An intro. The marked passage here. And more." and the passage loses its
    // outer spaces, so it is found at character 10. The stored offsets 900 and 3 play no part.
    EXPECT_EQ(r["beforeText"], "An intro. ");
    EXPECT_EQ(r["afterText"], " here. And more.");
    // Normalising serves the search alone; the highlight comes back with the spaces it was saved
    // with.
    EXPECT_EQ(r["highlight"]["text"], " The marked passage ");
    EXPECT_EQ(r["highlight"]["clipUrl"], "https://a.example/");
    // The reply consists of beforeText, afterText and highlight, and nothing else.
    EXPECT_EQ(r.size(), 3u);
    json n = ok("get_highlight_context", {{"highlightId", none}});
    EXPECT_EQ(n["beforeText"], "");
    EXPECT_EQ(n["afterText"], "");
    EXPECT_EQ(commands.call("get_highlight_context", {{"highlightId", 77}}), json({{"err", "Query returned no rows"}}));
}

}  // namespace
