// The library views and their counts: the condition builders, the argument
// records, every view and order over a real library file, paging without
// repeats or gaps, the counts against the lists, and the search path against
// a library search installed the way the search module installs it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>

#include "clip_fixture.h"
#include "clips/helpers.h"
#include "clips/tags.h"
#include "clips/timeline.h"
#include "config/app_config.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"

namespace {

using clips::helpers::build_scope_where_clause;
using clips::helpers::build_search_where_clause;
using clips::helpers::normalize_search_targets;
using nlohmann::json;
using Strings = std::vector<std::string>;

// The condition for one search word on alias c. It has four placeholders, for content, title,
// address and tag name, so each word binds its pattern four times.
const std::string G =
    "((c.content LIKE ? ESCAPE '\\' OR c.title LIKE ? ESCAPE '\\' OR c.url LIKE ? ESCAPE '\\') OR EXISTS (SELECT 1 "
    "FROM clip_tags ct JOIN tags t ON ct.tag_id = t.id WHERE ct.clip_id = c.id AND t.name LIKE ? ESCAPE '\\'))";

// Normalising trims, lowers the case, turns read_later into inbox, and drops blanks and duplicates
// while keeping the first position. Unknown names survive it, and the scope builder is what
// ignores them.
TEST(TimelineConditions, TargetsAndScopes) {
    EXPECT_EQ(normalize_search_targets({" Read_Later ", "inbox", "INBOX", "", "  ", "Starred", "bogus"}),
              (Strings{"inbox", "starred", "bogus"}));
    EXPECT_EQ(normalize_search_targets({}), Strings{});

    // The parts come out in a fixed order whatever the input order: the second case names inbox
    // first but starred leads. "all" among the targets lifts the restriction, while an empty or
    // wholly unknown list gives 1=0 and selects nothing.
    struct Case {
        Strings targets;
        std::string expected;
    } cases[] = {
        {{"highlighted", "starred"},
         "((c.starred_at IS NOT NULL) OR EXISTS (SELECT 1 FROM highlights h WHERE h.clip_id = c.id))"},
        {{"inbox", "archived", "starred"},
         "((c.starred_at IS NOT NULL) OR (c.read_later_at IS NULL) OR (c.read_later_at IS NOT NULL))"},
        {{"all", "starred"}, "1=1"},
        {{}, "1=0"},
        {{"bogus", "read_later"}, "1=0"},  // not normalised here: a raw synonym selects nothing
    };
    for (const auto& c : cases) EXPECT_EQ(build_scope_where_clause("c", c.targets), c.expected);

    // A clip counts as archived when it is not in Read Later; archived_at plays no part in this
    // condition.
    EXPECT_EQ(clips::helpers::clip_cond_archived("c"), "(c.read_later_at IS NULL)");
    // An empty alias must also drop the dot, or the SQL would not parse.
    EXPECT_EQ(clips::helpers::clip_cond_archived(""), "(read_later_at IS NULL)");
    EXPECT_EQ(clips::helpers::clip_cond_inbox("c"), "(c.read_later_at IS NOT NULL)");
    EXPECT_EQ(clips::helpers::clip_cond_starred("c"), "(c.starred_at IS NOT NULL)");
}

TEST(TimelineConditions, SearchConditionTexts) {
    // A run of blanks and tabs separates two words, which must both match. Here read_later does
    // select the inbox, unlike in the raw scope builder above.
    auto two = build_search_where_clause("solar \t panels", "c", {"read_later", "starred"});
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two.value().sql,
              "(((" + G + " AND " + G + ")) AND (((c.starred_at IS NOT NULL) OR (c.read_later_at IS NOT NULL))))");
    // The values follow the placeholders: four for the first word, then four for the second.
    EXPECT_EQ(two.value().values, (Strings{"%solar%", "%solar%", "%solar%", "%solar%", "%panels%", "%panels%",
                                           "%panels%", "%panels%"}));

    // A blank query puts 1=1 in place of the word conditions and keeps the scope. For "50%" the
    // pattern is %50\%%: the outer signs are wildcards and the escaped one is a literal.
    // Underscore and backslash are escaped the same way.
    struct Case {
        std::string query;
        Strings targets;
        std::string sql;
        Strings values;
    } cases[] = {
        {"   ", {"archived"}, "((1=1) AND (((c.read_later_at IS NULL))))", {}},
        {"", {"all"}, "1=1", {}},
        {"anything", {}, "1=0", {}},
        {"x", {"nope"}, "1=0", {}},
        {"50%", {"all"}, "(" + G + ")", {"%50\\%%", "%50\\%%", "%50\\%%", "%50\\%%"}},
        {"a_b\\c", {"ALL"}, "(" + G + ")", {"%a\\_b\\\\c%", "%a\\_b\\\\c%", "%a\\_b\\\\c%", "%a\\_b\\\\c%"}},
    };
    for (const auto& c : cases) {
        auto r = build_search_where_clause(c.query, "c", c.targets);
        ASSERT_TRUE(r.ok()) << c.query;
        EXPECT_EQ(r.value().sql, c.sql) << c.query;
        // Where the SQL is 1=0 or 1=1 there are no placeholders, so the list of values has to be
        // empty too.
        EXPECT_EQ(r.value().values, c.values) << c.query;
    }

    // The trailing blank adds no word, so this is exactly at the limit and the extra w below is
    // one over.
    std::string words64;
    for (int i = 0; i < 64; ++i) words64 += "w ";
    EXPECT_TRUE(build_search_where_clause(words64, "c", {"all"}).ok());
    auto refused = build_search_where_clause(words64 + "w", "c", {"all"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Search query has too many words (at most 64)");
}

// Fixes the JSON form of a listed clip, including the order of its keys, since the record and the
// clip inside it both have an interest score.
TEST(TimelineRecords, ClipWithAccessTimeForm) {
    clips::ClipWithAccessTime r;
    r.clip.id = 7;
    r.clip.url = "https://a.example/";
    r.clip.title = "T";
    r.clip.interest_score = 0.35f;
    r.accessed_at = 99;
    // JSON has no NaN, so this must come out as null.
    r.similarity_score = std::numeric_limits<float>::quiet_NaN();
    // Differs from the clip's own 0.35 so the output shows which of the two is written: the
    // record's.
    r.interest_score = 0.1f;
    const auto j = clips::to_json(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    ASSERT_EQ(keys.size(), 26u) << j.dump();  // 19 of the clip, 7 of the record
    // Both scores share one key name, and a key written twice would be ambiguous to a reader.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "interestScore"), 1);
    // The record's seven keys come last, right after the final key of the clip.
    EXPECT_EQ(Strings(keys.end() - 8, keys.end()), (Strings{"totalParagraphs", "accessedAt", "tags", "snippet",
                                                            "similarityScore", "matchSource", "keywordRank",
                                                            "interestScore"}));
    // Compared as text because the score must read 0.1, not the longer decimal that a float shows
    // once widened to double.
    EXPECT_EQ(j.dump().substr(j.dump().find("\"accessedAt\"")),
              "\"accessedAt\":99,\"tags\":[],\"snippet\":null,\"similarityScore\":null,\"matchSource\":null,"
              "\"keywordRank\":null,\"interestScore\":0.1}");
    // Optional fields that were null above must now carry a value, the enum as a lower-case word.
    r.match_source = clips::MatchSource::Both;
    r.keyword_rank = 2;
    EXPECT_EQ(clips::to_json(r)["matchSource"], "both");
    EXPECT_EQ(clips::to_json(r)["keywordRank"], 2);
}

// A library of clips made directly in the file, with the command table over
// it. Times are small numbers so the orders are plain to read.
class Timeline : public ::testing::Test {
protected:
    // A clip with its update time and flags (NULL for off).
    void clip(int64_t id, int64_t updated, const std::string& read_later, const std::string& starred,
              const std::string& archived, const std::string& score = "NULL") {
        // The flags and the score are pasted in as SQL text, so callers pass "NULL" or a number in
        // quotes. created_at is 1 for every clip and therefore cannot influence an order.
        lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at, read_later_at, starred_at, archived_at, "
                 "interest_score, content) VALUES (" +
                 std::to_string(id) + ", 'https://a.example/" + std::to_string(id) + "', 'Clip " + std::to_string(id) +
                 "', 1, " + std::to_string(updated) + ", " + read_later + ", " + starred + ", " + archived + ", " +
                 score + ", '')");
    }
    // Writes the row directly, without create_tag, so the name must not contain a single quote;
    // the id is then read back by name.
    int64_t tag(const std::string& name) {
        lib.exec("INSERT INTO tags (name, created_at) VALUES ('" + name + "', 1)");
        return lib.scalar<int64_t>("SELECT id FROM tags WHERE name = ?1", name);
    }
    void attach(int64_t clip_id, int64_t tag_id) {
        lib.exec("INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (" + std::to_string(clip_id) + ", " +
                 std::to_string(tag_id) + ", 1)");
    }
    // The time is a parameter because the highlighted view sorts by it.
    void highlight(int64_t clip_id, int64_t at) {
        lib.exec("INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) VALUES (" +
                 std::to_string(clip_id) + ", 'x', 0, 1, " + std::to_string(at) + ")");
    }
    // Inserts the pending row itself instead of sending the deletion command, which lets a test
    // hide a clip in one step.
    void make_pending(int64_t clip_id) {
        lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (" +
                 std::to_string(clip_id) + ", 1, 4102444800)");
    }
    // The command takes its whole record under the single key "args".
    json timeline(json args) { return cmd.call("get_clips_timeline", {{"args", std::move(args)}}); }
    // The ids of a reply's page, in order (the test fails on an error).
    std::vector<int64_t> ids(json args) {
        // An error reply gives an empty list, which could look like an expected empty page; the
        // recorded failure keeps such a test from passing.
        json r = timeline(std::move(args));
        std::vector<int64_t> out;
        if (!r.contains("ok")) {
            ADD_FAILURE() << r.dump();
            return out;
        }
        for (const auto& e : r["ok"]) out.push_back(e["id"].get<int64_t>());
        return out;
    }
    json counts(json config) {
        json r = cmd.call("get_filter_counts", {{"config", std::move(config)}});
        // The test goes on with a null json after this failure, so the comparison at the caller
        // fails as well.
        if (!r.contains("ok")) ADD_FAILURE() << r.dump();
        return r.value("ok", json());
    }

    // Declared first so that the temporary home is in place before the library and the command
    // table are built, and is removed after them.
    testing_support::ScopedHome home;  // default settings
    clip_test::Library lib;
    clip_test::Commands cmd{lib.state};
};

// Covers what the argument record accepts: unknown keys and nulls pass, while a wrong type or an
// unlisted variant is refused with a text naming the field.
TEST_F(Timeline, ArgumentRecords) {
    clip(1, 10, "10", "NULL", "NULL");
    // sortOrder is strict, so "Score" and "score " are both refused. searchMode is lenient:
    // "Semantic" with a capital is accepted.
    struct Case {
        const char* what;
        json args;
        std::string error;  // empty: accepted
    } cases[] = {
        {"an array", json::array({"read_later"}),
         "invalid args `args` for command `get_clips_timeline`: invalid type: sequence, expected struct "
         "GetClipsTimelineArgs"},
        {"a number", 5,
         "invalid args `args` for command `get_clips_timeline`: invalid type: integer `5`, expected struct "
         "GetClipsTimelineArgs"},
        {"a capital", {{"sortOrder", "Score"}},
         "invalid args `args` for command `get_clips_timeline`: unknown variant for `sortOrder`, expected one of "
         "`time`, `score`, `progress`"},
        {"a trailing blank", {{"sortOrder", "score "}},
         "invalid args `args` for command `get_clips_timeline`: unknown variant for `sortOrder`, expected one of "
         "`time`, `score`, `progress`"},
        {"a wrong type", {{"limit", "30"}},
         "invalid args `args` for command `get_clips_timeline`: invalid type for `limit`: string, expected i32"},
        {"unknown key and nulls", {{"colour", 1}, {"filter", nullptr}, {"sortOrder", nullptr}, {"limit", nullptr}},
         ""},
        {"score", {{"sortOrder", "score"}, {"searchMode", "Semantic"}}, ""},
    };
    for (const auto& c : cases) {
        json r = timeline(c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(r.contains("ok")) << c.what << ": " << r.dump();
        } else {
            ASSERT_TRUE(r.contains("err")) << c.what << ": " << r.dump();
            // The dispatcher's own text for a scalar names its value kind.
            if (std::string(c.what) == "a number") EXPECT_NE(r["err"].get<std::string>().find("expected struct GetClipsTimelineArgs"), std::string::npos) << r.dump();
            else EXPECT_EQ(r["err"], c.error) << c.what;
        }
    }
    // The record as a whole is required, although each field within it may be left out.
    json missing = cmd.call("get_clips_timeline", json::object());
    EXPECT_TRUE(missing.contains("err"));
    json bad_counts = cmd.call("get_filter_counts", {{"config", json::array()}});
    ASSERT_TRUE(bad_counts.contains("err"));
    EXPECT_NE(bad_counts["err"].get<std::string>().find("expected struct FilterCountsConfig"), std::string::npos);
}

// One small library seen through every view. The update times, flags and scores are chosen so that
// ties occur and a wrong sort key would change the list.
TEST_F(Timeline, ViewsAndOrders) {
    // id, updated, read_later, starred, archived, score
    clip(1, 50, "NULL", "NULL", "40", "0.9");
    // Clips 2 and 3 share update time and score, and clips 2 and 5 share the Read Later time, so
    // the id has to settle both ties.
    clip(2, 60, "30", "35", "NULL", "0.5");
    clip(3, 60, "20", "NULL", "NULL", "0.5");
    clip(4, 70, "NULL", "25", "NULL");  // neither list flag: archive by update time
    clip(5, 10, "30", "NULL", "NULL", "0.2");
    // Clip 6 has the highest value in each of its columns; if pending clips leaked into a view, it
    // would stand at the top.
    clip(6, 80, "90", "90", "NULL", "0.99");
    make_pending(6);
    // Two highlights on one clip: it must be listed once, with the later time of 500.
    highlight(1, 5);
    highlight(1, 500);
    highlight(3, 100);
    highlight(6, 900);

    // {}: the whole library newest first by COALESCE(archived_at, updated_at), then id; sort ignored.
    EXPECT_EQ(ids(json::object()), (std::vector<int64_t>{4, 3, 2, 1, 5}));
    // With the filter "all", neither the sort order nor the direction has an effect: the reply
    // equals the one for no arguments.
    EXPECT_EQ(ids({{"filter", "all"}, {"sortOrder", "score"}, {"sortDirection", "asc"}}), ids(json::object()));
    json whole = timeline(json::object())["ok"];
    EXPECT_EQ(whole[0]["accessedAt"], 70);
    // Position 3 is clip 1: its archive time of 40 counts although its update time is 50.
    EXPECT_EQ(whole[3]["accessedAt"], 40);

    // Clips 5 and 2 were both put on the list at 30, so the higher id leads, and 3 follows with
    // 20.
    EXPECT_EQ(ids({{"filter", "read_later"}}), (std::vector<int64_t>{5, 2, 3}));
    EXPECT_EQ(ids({{"filter", "inbox"}}), ids({{"filter", "read_later"}}));
    // Ascending turns the id order around as well: 3, then 2 before 5.
    EXPECT_EQ(ids({{"filter", "read_later"}, {"sortDirection", "asc"}}), (std::vector<int64_t>{3, 2, 5}));
    // Sorted by the time of starring, 35 before 25; clip 6 with 90 is pending.
    EXPECT_EQ(ids({{"filter", "starred"}}), (std::vector<int64_t>{2, 4}));
    // The archive keeps clip 4, which holds neither flag, by its update time.
    EXPECT_EQ(ids({{"filter", "archived"}}), (std::vector<int64_t>{4, 1}));
    // Clip 1 is placed by its archive time 40 and clip 4 by its update time 70.
    EXPECT_EQ(ids({{"filter", "archived"}, {"sortDirection", "asc"}}), (std::vector<int64_t>{1, 4}));

    json highlighted = timeline({{"filter", "highlighted"}})["ok"];
    ASSERT_EQ(highlighted.size(), 2u);
    EXPECT_EQ(highlighted[0]["id"], 1);
    EXPECT_EQ(highlighted[0]["accessedAt"], 500);
    EXPECT_EQ(highlighted[1]["accessedAt"], 100);

    // Score: unscored as 0, ties by update time then id, every key in the direction.
    EXPECT_EQ(ids({{"filter", "archived"}, {"sortOrder", "score"}}), (std::vector<int64_t>{1, 4}));
    // Clips 3 and 2 tie at 0.5 and again on update time 60, so the id decides; clip 5 follows with
    // 0.2.
    EXPECT_EQ(ids({{"filter", "read_later"}, {"sortOrder", "score"}}), (std::vector<int64_t>{3, 2, 5}));
    EXPECT_EQ(ids({{"filter", "read_later"}, {"sortOrder", "score"}, {"sortDirection", "asc"}}),
              (std::vector<int64_t>{5, 2, 3}));

    json first = timeline({{"filter", "read_later"}, {"limit", 1}})["ok"][0];
    // Compared with the double 0.2, so a plainly widened float would fail.
    EXPECT_EQ(first["interestScore"], 0.2);
    EXPECT_EQ(first["tags"], json::array());
    EXPECT_EQ(first["snippet"], nullptr);
    EXPECT_EQ(first["matchSource"], nullptr);

    // A limit of 0 is an empty page, while -1 means no limit: offset 2 then skips clips 4 and 3
    // and returns the rest.
    EXPECT_EQ(ids({{"limit", 0}}), std::vector<int64_t>{});
    EXPECT_EQ(ids({{"limit", -1}, {"offset", 2}}), (std::vector<int64_t>{2, 1, 5}));
    // An empty target list selects nothing, with or without a query. No library search is
    // installed in this fixture, so the second call also shows that this case is settled before
    // one is needed.
    EXPECT_EQ(ids({{"searchTargets", json::array()}}), std::vector<int64_t>{});
    EXPECT_EQ(ids({{"searchQuery", "clip"}, {"searchTargets", json::array()}}), std::vector<int64_t>{});
    // A blank query together with explicit targets gives nothing, whereas a blank query on its
    // own, as in the next line, lists the whole library.
    EXPECT_EQ(ids({{"searchQuery", "  "}, {"searchTargets", {"all"}}}), std::vector<int64_t>{});
    EXPECT_EQ(ids({{"searchQuery", " \t"}}), ids(json::object()));
}

// Checks the view of one tag and the tags attached to each clip of a page. Clip 4 carries the tag
// but is pending, so it must not show.
TEST_F(Timeline, TagsOfThePageAndTagView) {
    clip(1, 10, "10", "NULL", "NULL", "0.9");
    clip(2, 30, "NULL", "NULL", "5");
    clip(3, 20, "NULL", "7", "NULL");
    clip(4, 40, "40", "NULL", "NULL");
    make_pending(4);
    const int64_t zebra = tag("zebra"), apple = tag("Apple"), mango = tag("mango");
    // Attached in a different order from the names, so the sorted result cannot come from
    // insertion order.
    attach(1, zebra);
    attach(1, apple);
    attach(1, mango);
    attach(2, mango);
    attach(3, mango);
    attach(4, mango);

    // The tag decides alone: every carrier by update time, filter and sort ignored.
    EXPECT_EQ(ids({{"tagId", mango}, {"filter", "starred"}, {"sortOrder", "score"}}),
              (std::vector<int64_t>{2, 3, 1}));
    // By update time the carriers are 1 at 10, 3 at 20 and 2 at 30. Clip 2's archive time of 5 is
    // not used here.
    EXPECT_EQ(ids({{"tagId", mango}, {"sortDirection", "asc"}}), (std::vector<int64_t>{1, 3, 2}));
    json page = timeline({{"tagId", mango}, {"sortDirection", "asc"}})["ok"];
    Strings names;
    for (const auto& t : page[0]["tags"]) names.push_back(t["name"]);
    EXPECT_EQ(names, (Strings{"Apple", "mango", "zebra"}));
    EXPECT_EQ(page[0]["accessedAt"], 10);
    EXPECT_EQ(page[2]["tags"].size(), 1u);

    // A large page with no limit still takes its tags in one statement.
    std::string rows = "BEGIN;";
    // Adds 1200 clips, each with exactly one tag, so a clip whose tags were lost on the big page
    // is easy to spot.
    for (int id = 100; id < 1300; ++id) {
        const std::string n = std::to_string(id);
        rows += "INSERT INTO clips (id, url, title, created_at, updated_at, archived_at) VALUES (" + n +
                ", 'https://b.example/" + n + "', 'B', 1, 1, 1);INSERT INTO clip_tags (clip_id, tag_id, created_at) "
                "VALUES (" + n + ", " + std::to_string(apple) + ", 1);";
    }
    // A single transaction spares a commit for each of the 2400 inserts.
    lib.exec(rows + "COMMIT;");
    json all = timeline({{"limit", -1}})["ok"];
    // The 1200 new clips plus 1, 2 and 3; the pending clip 4 is missing.
    ASSERT_EQ(all.size(), 1203u);
    for (const auto& e : all)
        if (e["id"].get<int64_t>() >= 100) {
            ASSERT_EQ(e["tags"].size(), 1u) << e["id"];
        }
}

// Sorts by the furthest paragraph reached, then by the current one, then by update time and id.
// Indexes start at 0, so the share is index / (total - 1): a maximum of 2 in 5 paragraphs gives
// 2/4 = 0.5.
TEST_F(Timeline, ProgressOrder) {
    auto progress = [&](int64_t id, const std::string& cur, const std::string& max, const std::string& total) {
        // The update time grows with the id, which makes it a usable tie-breaker, while the Read
        // Later time is the same for all.
        clip(id, 100 + id, "1", "NULL", "NULL");
        lib.exec("UPDATE clips SET reading_paragraph_index = " + cur + ", reading_max_index = " + max +
                 ", total_paragraphs = " + total + " WHERE id = " + std::to_string(id));
    };
    // With a single paragraph, total - 1 would be zero, so this clip needs the special value of
    // 1.0.
    progress(1, "1", "1", "1");        // one paragraph reached: 1.0
    progress(2, "2", "4", "5");        // 1.0 reached, current 0.5
    progress(3, "4", "4", "5");        // 1.0 reached, current 1.0
    progress(4, "0", "0", "0");        // zero paragraphs: 0
    progress(5, "NULL", "NULL", "NULL");  // nothing recorded: 0
    progress(6, "1", "2", "5");        // 0.5
    // Clips 1, 2 and 3 tie on the furthest point. Clip 2 drops behind on its current position of
    // 0.5, and 3 precedes 1 by its later update time. Clips 5 and 4 tie at 0 and are split the
    // same way.
    EXPECT_EQ(ids({{"filter", "read_later"}, {"sortOrder", "progress"}}), (std::vector<int64_t>{3, 1, 2, 6, 5, 4}));
    EXPECT_EQ(ids({{"filter", "read_later"}, {"sortOrder", "progress"}, {"sortDirection", "asc"}}),
              (std::vector<int64_t>{4, 5, 6, 2, 1, 3}));
}

// Many clips archived together share a time, so page borders fall within a run of equal keys. The
// test proves that the paging neither loses nor repeats any, and that the count agrees with the
// list.
TEST_F(Timeline, PagesOfOneArchiveSecondAndTheirCount) {
    for (int id = 1; id <= 75; ++id) clip(id, 10, "10", "NULL", "NULL");
    json to_archive = json::array();
    for (int id = 1; id <= 75; ++id) to_archive.push_back(id);
    // One command for the whole batch, so that the clips are archived together.
    ASSERT_TRUE(cmd.call("archive_clips", {{"clipIds", to_archive}}).contains("ok"));
    // Three clips that hold neither list flag (one of them starred).
    clip(80, 5, "NULL", "NULL", "NULL");
    clip(81, 5, "NULL", "3", "NULL");
    clip(82, 5000000000, "NULL", "NULL", "NULL");

    for (const char* dir : {"desc", "asc"}) {
        std::set<int64_t> seen;
        std::vector<size_t> sizes;
        // A page with fewer than 30 entries ends the loop: 30, 30, then 18.
        for (int offset = 0;; offset += 30) {
            auto page = ids({{"filter", "archived"}, {"limit", 30}, {"offset", offset}, {"sortDirection", dir}});
            sizes.push_back(page.size());
            seen.insert(page.begin(), page.end());
            if (page.size() < 30) break;
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 18})) << dir;
        // The sizes add up to 78; a clip repeated on two pages would make the set smaller than
        // that.
        EXPECT_EQ(seen.size(), 78u) << dir;
        // The figure beside the view must equal the number of clips that can be paged through,
        // including the three that hold no list flag.
        EXPECT_EQ(counts(json::object())["archived"], 78);
    }
    // The same for the Read Later list, all at one second before archiving.
    std::set<int64_t> seen;
    // Offsets 0, 30 and 60 are enough to cover 78 clips.
    for (int offset = 0; offset < 90; offset += 30)
        for (int64_t id : ids({{"filter", "all"}, {"limit", 30}, {"offset", offset}})) seen.insert(id);
    EXPECT_EQ(seen.size(), 78u);
}

// Follows the five counts from an empty library through plain, keyword and tag-restricted
// requests, and checks the plain ones against the lengths of the lists.
TEST_F(Timeline, PlainAndKeywordCounts) {
    EXPECT_EQ(counts(json::object()), json::parse(R"({"all":0,"starred":0,"read_later":0,"highlighted":0,"archived":0})"));

    clip(1, 10, "10", "NULL", "NULL");  // inbox, solar
    clip(2, 10, "10", "5", "NULL");     // inbox starred, solar
    clip(3, 10, "NULL", "5", "8");      // archived starred, solar
    clip(4, 10, "NULL", "5", "NULL");   // only starred
    clip(5, 10, "10", "NULL", "NULL");  // pending, solar
    clip(6, 10, "NULL", "NULL", "9");   // 50% off
    // Clip 4 gets "500 mile" as a trap: a search for 50% would hit it if the percent sign worked
    // as a wildcard.
    lib.exec("UPDATE clips SET title = 'Solar power' WHERE id IN (1, 2, 3, 5); UPDATE clips SET content = 'now 50% "
             "off' WHERE id = 6; UPDATE clips SET content = 'a 500 mile trip' WHERE id = 4");
    make_pending(5);
    highlight(2, 1);
    const int64_t t = tag("energy");
    attach(1, t);
    attach(3, t);
    attach(4, t);

    // Null settings have to behave like missing ones.
    json plain = counts({{"searchQuery", nullptr}, {"searchTargets", nullptr}});
    EXPECT_EQ(plain, json::parse(R"({"all":5,"starred":3,"read_later":2,"highlighted":1,"archived":3})"));
    // Each visible clip either is in Read Later or counts as archived, so the two add up to the
    // whole: 2 + 3 = 5.
    EXPECT_EQ(plain["read_later"].get<int>() + plain["archived"].get<int>(), plain["all"].get<int>());
    // The counts agree with the lists.
    EXPECT_EQ(ids({{"filter", "archived"}}).size(), 3u);
    EXPECT_EQ(ids({{"filter", "starred"}}).size(), 3u);
    EXPECT_EQ(ids({{"filter", "read_later"}}).size(), 2u);
    EXPECT_EQ(ids({{"filter", "highlighted"}}).size(), 1u);
    EXPECT_EQ(ids(json::object()).size(), 5u);

    EXPECT_EQ(counts({{"searchTargets", json::array()}}),
              json::parse(R"({"all":0,"starred":0,"read_later":0,"highlighted":0,"archived":0})"));
    // A target narrows the total to its own clips, here the starred 2, 3 and 4.
    EXPECT_EQ(counts({{"searchTargets", {"starred"}}})["all"], 3);

    // In the first case "solar" matches clips 1, 2 and 3. The total keeps to the inbox and gives
    // 2, but starred counts 2 and 3, and archived counts 3. The tag energy is on 1, 3 and 4, so a
    // search for its name and a restriction to its id give equal counts.
    struct Case {
        const char* what;
        json config;
        const char* expected;
    } cases[] = {
        {"solar in the inbox: the others count outside it",
         {{"searchQuery", "solar"}, {"searchMode", "keyword"}, {"searchTargets", {"inbox"}}},
         R"({"all":2,"starred":2,"read_later":2,"highlighted":1,"archived":1})"},
        {"a tag name matches", {{"searchQuery", "ENERGY"}, {"searchMode", "keyword"}},
         R"({"all":3,"starred":2,"read_later":1,"highlighted":0,"archived":2})"},
        {"a percent sign is no wildcard", {{"searchQuery", "50%"}, {"searchMode", "keyword"}},
         R"({"all":1,"starred":0,"read_later":0,"highlighted":0,"archived":1})"},
        {"a tag restriction", {{"tagId", t}},
         R"({"all":3,"starred":2,"read_later":1,"highlighted":0,"archived":2})"},
        {"a blank semantic query is plain", {{"searchQuery", "  "}, {"searchMode", "semantic"}},
         R"({"all":5,"starred":3,"read_later":2,"highlighted":1,"archived":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(counts(c.config), json::parse(c.expected)) << c.what;

    std::string words65;
    // The blank after each w separates the words; the last one adds none, so this makes exactly
    // 65.
    for (int i = 0; i < 65; ++i) words65 += "w ";
    // No library search is installed here, yet the error is about the words, so the limit is
    // checked before the search is looked up.
    for (const char* mode : {"keyword", "semantic"}) {
        json r = cmd.call("get_filter_counts", {{"config", {{"searchQuery", words65}, {"searchMode", mode}}}});
        EXPECT_EQ(r["err"], "Search query has too many words (at most 64)");
        r = timeline({{"searchQuery", words65}, {"searchMode", mode}});
        EXPECT_EQ(r["err"], "Search query has too many words (at most 64)");
    }
    // No library search installed: a search by meaning says so.
    EXPECT_EQ(cmd.call("get_filter_counts", {{"config", {{"searchQuery", "solar"}}}})["err"],
              "Library search is not available");
    // The list needs the library search even by keyword, unlike the keyword counts above, which
    // worked without it.
    EXPECT_EQ(timeline({{"searchQuery", "solar"}, {"searchMode", "keyword"}})["err"],
              "Library search is not available");
}

// A vector is used for scoring if its model key and its size are right. The other rows are left
// out without an error, so one bad row does not spoil the batch.
TEST_F(Timeline, EmbeddingsForScoring) {
    for (int id = 1; id <= 4; ++id) clip(id, 10, "1", "NULL", "NULL");
    std::vector<float> full(embeddings::EMBEDDING_DIM, 0.25f);
    // Returns nothing because ASSERT needs a void function. The guard is released on return, which
    // allows the lock to be taken again for the next row and for the read below.
    auto put = [&](int64_t id, const std::string& model, const std::string& bytes) {
        auto db = lib.state.lock();
        // The dim column says 384 for every row, so for clips 2 and 4 it is the length of the
        // stored bytes that gives them away.
        auto st = db->prepare("INSERT INTO clip_embeddings (clip_id, model, dim, vector, updated_at) VALUES (?1, ?2, "
                              "384, ?3, 1)");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st.value().bind_all(id, model).ok());
        ASSERT_TRUE(st.value().bind_blob(3, bytes.data(), bytes.size()).ok());
        ASSERT_TRUE(st.value().step().ok());
    };
    const std::vector<float> two{1.0f, 2.0f};
    put(1, embeddings::FEATURE_MODEL_KEY, embeddings::serialize_f32_le(full));
    // Ten bytes are no whole number of 4-byte floats.
    put(2, embeddings::FEATURE_MODEL_KEY, std::string(10, '\0'));
    // Right size, but stored under a different model key.
    put(3, "another-model", embeddings::serialize_f32_le(full));
    // Well-formed floats, but just two of them.
    put(4, embeddings::FEATURE_MODEL_KEY, embeddings::serialize_f32_le(two));

    auto db = lib.state.lock();
    // 99 has no row at all; it too must simply be absent from the result.
    std::vector<int64_t> wanted{1, 2, 3, 4, 99};
    auto got = clips::timeline::fetch_clip_embeddings_for_scoring(*db, wanted);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(1), full);
    // An empty request gives an empty result.
    EXPECT_TRUE(clips::timeline::fetch_clip_embeddings_for_scoring(*db, {}).empty());
}

// The library search as the search module installs it: the searches return
// set hits; the unified search replies with the errors a test lines up.
class TimelineSearch : public Timeline {
protected:
    // Clips 1 and 2 are in the inbox, 3 and 4 in the archive; 2 and 3 are starred, and 3 has the
    // one highlight. "solar" is the title of 1 and 3, which differs from the preset hits 1, 3 and
    // 4, so a count reveals which search produced it.
    void SetUp() override {
        clip(1, 10, "10", "NULL", "NULL");
        clip(2, 10, "10", "5", "NULL");
        clip(3, 10, "NULL", "5", "8");
        clip(4, 10, "NULL", "NULL", "9");
        highlight(3, 1);
        lib.exec("UPDATE clips SET title = 'solar' WHERE id IN (1, 3)");

        clips::tags::LibrarySearch s;
        s.is_semantic_query_eligible = [](std::string_view q) { return q.find("://") == std::string_view::npos; };
        s.assert_library_search_index_ready = [this](clips::db::Connection&) -> util::Status {
            ++index_checks;
            if (!index_ready) return util::err("LIBRARY_SEARCH_INDEX_NOT_READY: 1/4");
            return {};
        };
        // A fixed vector: these tests check whether an embedding was made, not what it holds.
        s.embed_search_query = [this](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
            ++embeds;
            co_return std::vector<float>{1.0f};
        };
        // Makes a search that records its own name and returns the preset hits. The name is kept
        // as a bare pointer, which is fine for the string literals passed in here.
        auto hits = [this](const char* which) {
            return [this, which](clips::db::Connection&,
                                 const clips::tags::SearchRequest& r) -> clips::tags::MatchedClipIds {
                std::lock_guard lk(mu);
                calls.push_back(which);
                last = r;
                return semantic_hits;
            };
        };
        s.keyword_search = hits("keyword");
        s.vector_search = hits("semantic");
        s.search_hybrid_matches = hits("hybrid");
        s.search_unified_with_options = [this](clips::db::Connection& conn, const clips::tags::UnifiedSearchRequest& r)
            -> util::Result<std::vector<clips::ClipWithAccessTime>> {
            std::lock_guard lk(mu);
            // Recorded before a failure is returned, so the number of entries includes failed
            // attempts and shows whether there was a retry.
            unified.push_back(r);
            if (!failures.empty()) {
                // Each call uses up one error from the front; once the list is empty, calls
                // succeed.
                std::string e = failures.front();
                failures.erase(failures.begin());
                return util::err(e);
            }
            (void)conn;
            // The same hit whatever was asked, so tests judge the request that arrived, not the
            // page that came back.
            clips::ClipWithAccessTime hit;
            hit.clip.id = 3;
            hit.clip.url = "https://a.example/3";
            hit.clip.title = "solar";
            hit.match_source = clips::MatchSource::Semantic;
            hit.similarity_score = 0.5f;
            return std::vector<clips::ClipWithAccessTime>{hit};
        };
        // Kept so that TearDown can put it back, since these lambdas point into this fixture.
        previous = clips::tags::set_library_search(std::move(s));
    }
    void TearDown() override { clips::tags::set_library_search(std::move(previous)); }
    // Through the settings store, as the settings window saves them.
    void semantic_setting(bool on) {
        // Starts from the defaults and saves into the fixture's temporary home, so the change does
        // not outlast the test.
        auto c = config::AppConfig::defaults();
        c.enable_semantic_search = on;
        ASSERT_TRUE(config::save_app_config(c).ok());
    }

    bool index_ready = true;
    std::atomic<int> index_checks{0}, embeds{0};
    // Clip 3 appears twice and must be counted once.
    std::vector<int64_t> semantic_hits{1, 3, 3, 4};
    std::vector<std::string> failures;
    std::mutex mu;
    std::vector<std::string> calls;
    clips::tags::SearchRequest last;
    std::vector<clips::tags::UnifiedSearchRequest> unified;
    clips::tags::LibrarySearch previous;
};

// Follows counts by meaning, with the targets handed on to the search, and then the cases in which
// the command falls back to its own keyword condition.
TEST_F(TimelineSearch, CountsByMeaningStayInsideTheTargets) {
    json r = counts({{"searchQuery", "solar"}, {"searchMode", "semantic"}, {"searchTargets", {"inbox"}},
                     {"semanticSearchThreshold", 0.5}});
    // The search keeps to its targets; the tally counts each distinct hit
    // (1, 3 and 4 here) by its own flags.
    EXPECT_EQ(r, json::parse(R"({"all":3,"starred":1,"read_later":1,"highlighted":1,"archived":2})"));
    EXPECT_EQ(calls, Strings{"semantic"});
    EXPECT_EQ(last.targets, Strings{"inbox"});
    // The threshold reaches the search as a float.
    EXPECT_EQ(last.min_score, 0.5f);
    // One index check and one embedding serve all five figures.
    EXPECT_EQ(index_checks, 1);
    EXPECT_EQ(embeds, 1);

    // Hybrid by default; a tag restricts the tally; a pending hit is left out.
    const int64_t t = tag("t");
    attach(3, t);
    attach(4, t);
    make_pending(4);
    // The hits are 1, 3 and 4. Clip 1 lacks the tag and 4 is pending, so 3 alone remains, and it
    // is starred, highlighted and archived.
    EXPECT_EQ(counts({{"searchQuery", "solar"}, {"tagId", t}}),
              json::parse(R"({"all":1,"starred":1,"read_later":0,"highlighted":1,"archived":1})"));
    EXPECT_EQ(calls.back(), "hybrid");

    // Keyword fallbacks: an address, the setting off; a blank query: no index.
    calls.clear();
    index_checks = 0;
    // The query is part of each clip's address, and with clip 4 pending that makes 3.
    EXPECT_EQ(counts({{"searchQuery", "https://a.example/"}, {"searchMode", "semantic"}})["all"], 3);
    semantic_setting(false);
    // By keyword "solar" finds the titles of 1 and 3, hence 2.
    EXPECT_EQ(counts({{"searchQuery", "solar"}, {"searchMode", "semantic"}})["all"], 2);
    EXPECT_EQ(counts({{"searchQuery", "   "}, {"searchMode", "semantic"}})["all"], 3);
    // The keyword counts come from the command's own SQL, so not even the installed keyword search
    // was called.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(index_checks, 0);
}

// The list hands its arguments to the unified search; this test checks the request it builds and
// how errors from the search are treated.
TEST_F(TimelineSearch, SearchPathModesAndFailures) {
    json page = timeline({{"searchQuery", " solar "}, {"filter", "starred"}, {"limit", 30}, {"offset", -1},
                          {"semanticSearchThreshold", 0.25}, {"searchSortOrder", "score"}});
    ASSERT_TRUE(page.contains("ok")) << page.dump();
    EXPECT_EQ(page["ok"][0]["matchSource"], "semantic");
    ASSERT_EQ(unified.size(), 1u);
    // Passed on with its blanks, as received.
    EXPECT_EQ(unified[0].query, " solar ");
    // The filter of the view becomes the search target; without a filter, as further down, it is
    // "all".
    EXPECT_EQ(unified[0].targets, Strings{"starred"});
    EXPECT_EQ(unified[0].mode, clips::SearchMode::Hybrid);
    // A negative offset is handed on as it is, not corrected here.
    EXPECT_EQ(unified[0].offset, -1);
    EXPECT_EQ(unified[0].min_score, 0.25f);
    EXPECT_EQ(unified[0].sort, clips::SearchSortOrder::Score);
    // Hybrid needs a vector, so the command must have embedded the query.
    ASSERT_TRUE(unified[0].embedding.has_value());

    timeline({{"searchQuery", "https://a.example/"}, {"searchMode", "semantic"}});
    // The address overrules the semantic mode that was asked for, and no vector is made.
    EXPECT_EQ(unified.back().mode, clips::SearchMode::Keyword);
    EXPECT_EQ(unified.back().targets, Strings{"all"});
    EXPECT_FALSE(unified.back().embedding.has_value());

    index_ready = false;
    const std::string not_ready = "LIBRARY_SEARCH_INDEX_NOT_READY: 1/4";
    // List and counts report an unfinished index with the same text.
    EXPECT_EQ(timeline({{"searchQuery", "solar"}})["err"], not_ready);
    EXPECT_EQ(cmd.call("get_filter_counts", {{"config", {{"searchQuery", "solar"}}}})["err"], not_ready);
    index_ready = true;

    // A disk I/O error, in whatever case it is written, is retried once. If the second try fails,
    // its error is returned as it is, even when it mentions a malformed image. A malformed error
    // on the first try is not retried and is replaced by a fixed text.
    struct Case {
        const char* what;
        Strings failures;
        size_t calls;
        std::string reply_error;  // empty: the page
    } cases[] = {
        {"one disk failure: one retry", {"Disk I/O error"}, 2, ""},
        {"two: the second error unchanged", {"disk I/O error", "disk I/O error: database disk image is malformed"}, 2,
         "disk I/O error: database disk image is malformed"},
        {"malformed", {"database disk image is malformed"}, 1, clips::timeline::kDatabaseMalformed},
        {"other errors unchanged", {"no such table: x"}, 1, "no such table: x"},
    };
    for (const auto& c : cases) {
        // Clearing the record makes its size the number of attempts in this case alone.
        unified.clear();
        failures = c.failures;
        json r = timeline({{"searchQuery", "solar"}, {"searchMode", "keyword"}});
        EXPECT_EQ(unified.size(), c.calls) << c.what;
        if (c.reply_error.empty()) EXPECT_TRUE(r.contains("ok")) << c.what << r.dump();
        else EXPECT_EQ(r["err"], c.reply_error) << c.what;
    }
    // The reopened connection serves the library views.
    EXPECT_EQ(ids({{"filter", "read_later"}}).size(), 2u);
}

}  // namespace
