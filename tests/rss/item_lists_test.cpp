// The item list commands over a real library file: keyset paging against an
// independently sorted copy of the rows, grouped lists, the statements'
// query plans and the record readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "rss/items.h"
#include "rss/feed_library.h"

namespace {

using feed_library::ids_of;
using feed_library::Item;
using nlohmann::json;

// What the tests know of each stored row, to sort it themselves.
struct Row {
    int64_t id;
    int64_t feed_id;
    std::optional<int64_t> published;
    int64_t fetched;
    bool read;
    std::optional<double> score;  // the item's own stored score
    bool clipped;
    int64_t time_key() const { return published.value_or(fetched); }
    double score_key() const { return score.value_or(-1.0); }
};

struct Fixture {
    feed_library::Library lib;
    std::vector<Row> rows;
    int64_t folder_x = 0, folder_y = 0;
    std::vector<int64_t> feeds;  // a, b, c, d, e
};

// 1000 items over five feeds in two folders (one feed at the root, one in
// each folder with two): many equal time keys, fetch times out of id order,
// scores that are no 32-bit float, some items clipped (the clip's score
// differs), some undated.
std::unique_ptr<Fixture> build_fixture() {
    auto f = std::make_unique<Fixture>();
    f->folder_x = f->lib.folder("Xylophones");
    f->folder_y = f->lib.folder("alpha");
    f->feeds = {f->lib.feed("Beta", f->folder_x), f->lib.feed("alpha feed", f->folder_y), f->lib.feed("Gamma"),
                f->lib.feed("delta", f->folder_x), f->lib.feed("Alpha feed", f->folder_y)};
    f->lib.begin_batch();
    for (int i = 0; i < 1000; ++i) {
        Item it;
        it.feed_id = f->feeds[i % 5];
        it.title = "item " + std::to_string(i);
        it.summary = i % 6 == 0 ? std::nullopt : std::optional<std::string>("summary " + std::to_string(i));
        it.fetched_at = 1'700'000'000 + (static_cast<int64_t>(i) * 7919 % 1000) / 4;
        if (i % 11 != 0) it.published_at = 1'700'000'000 + (i / 9) * 3;
        it.is_read = i % 3 == 0;
        if (i % 4 != 0) it.interest_score = 0.1 + (i % 37) * 0.0123456789;
        bool clipped = i % 13 == 0;
        if (clipped) it.clip_id = f->lib.clip("https://clips.example/" + std::to_string(i), 0.9 - i * 0.0001);
        int64_t id = f->lib.item(it);
        f->rows.push_back({id, it.feed_id, it.published_at, it.fetched_at, it.is_read, it.interest_score, clipped});
    }
    f->lib.commit_batch();
    return f;
}

bool before(const Row& a, const Row& b, bool score, bool asc) {
    auto key = [&](const Row& r) {
        return score ? std::make_tuple(r.score_key(), static_cast<double>(r.fetched), r.id)
                     : std::make_tuple(static_cast<double>(r.time_key()), static_cast<double>(r.fetched), r.id);
    };
    return asc ? key(a) < key(b) : key(b) < key(a);
}

std::vector<int64_t> expected_flat(const std::vector<Row>& rows, const std::function<bool(const Row&)>& in_scope,
                                   bool score, bool asc, bool unread) {
    std::vector<Row> sel;
    for (const auto& r : rows)
        if (in_scope(r) && (!unread || !r.read)) sel.push_back(r);
    std::sort(sel.begin(), sel.end(), [&](const Row& a, const Row& b) { return before(a, b, score, asc); });
    std::vector<int64_t> out;
    for (const auto& r : sel) out.push_back(r.id);
    return out;
}

// The next page's cursor as the front end builds it from the last item.
void set_cursor(json& args, const json& last, bool score) {
    args["cursorId"] = last["id"];
    if (score) {
        args["cursorTs"] = last["fetchedAt"];
        if (last.contains("interestScore")) args["cursorScore"] = last["interestScore"];
        else args.erase("cursorScore");
    } else {
        args["cursorTs"] = last["publishedAt"].is_null() ? last["fetchedAt"] : last["publishedAt"];
    }
}

struct Scope {
    const char* command;
    json base;  // scope keys of the record
    std::function<bool(const Row&)> in_scope;
};

std::vector<Scope> scopes(const Fixture& f) {
    int64_t feed_a = f.feeds[0], folder = f.folder_x;
    std::set<int64_t> in_folder = {f.feeds[0], f.feeds[3]};
    return {
        {"get_feed_items", json{{"feedId", feed_a}}, [feed_a](const Row& r) { return r.feed_id == feed_a; }},
        {"get_folder_feed_items", json{{"folderId", folder}},
         [in_folder](const Row& r) { return in_folder.count(r.feed_id) > 0; }},
        {"get_all_feed_items", json::object(), [](const Row&) { return true; }},
    };
}

// Pages a flat list by cursor with pages of 7 until a short page. When
// `delete_at_unique` is set, the first cursor row whose leading key no other
// row shares is deleted before its next page is asked for (the fallback
// keyset is then still exact); its id is returned in *deleted.
std::vector<int64_t> page_through(feed_library::Commands& cmd, Fixture& f, const Scope& s, bool score, bool asc,
                                  bool unread, bool delete_at_unique = false, int64_t* deleted = nullptr) {
    json args = s.base;
    args["limit"] = 7;
    args["sort"] = score ? "score" : "time";
    args["sortDirection"] = asc ? "asc" : "desc";
    args["unreadOnly"] = unread;
    std::vector<int64_t> seen;
    for (int page = 0; page < 400; ++page) {
        json items = cmd.ok(s.command, {{"args", args}});
        for (const auto& i : items) seen.push_back(i["id"].get<int64_t>());
        if (items.size() < 7) return seen;
        const json& last = items.back();
        set_cursor(args, last, score);
        if (delete_at_unique && deleted && *deleted == 0) {
            int64_t id = last["id"].get<int64_t>();
            auto row = std::find_if(f.rows.begin(), f.rows.end(), [&](const Row& r) { return r.id == id; });
            bool unique = std::count_if(f.rows.begin(), f.rows.end(), [&](const Row& r) {
                              return score ? r.score_key() == row->score_key() : r.time_key() == row->time_key();
                          }) == 1;
            // Exact without the row: a unique time; a unique score of an
            // unclipped row (a clipped row's cursor carries no score of its
            // own); or no score at all, which the fallback -1.0 stands for.
            bool exact = score ? !row->score || (unique && !row->clipped) : unique;
            if (exact && page > 3) {
                f.lib.insert("DELETE FROM feed_items WHERE id = ?1", id);
                *deleted = id;
            }
        }
    }
    ADD_FAILURE() << "paging did not end";
    return seen;
}

class ItemLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture = build_fixture().release(); }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }
    static Fixture* fixture;
};
Fixture* ItemLists::fixture = nullptr;

TEST_F(ItemLists, CursorPagesConcatenateToTheWholeOrder) {
    feed_library::Commands cmd(fixture->lib);
    for (const auto& s : scopes(*fixture)) {
        for (bool score : {false, true}) {
            for (bool asc : {false, true}) {
                for (bool unread : {false, true}) {
                    SCOPED_TRACE(std::string(s.command) + (score ? " score" : " time") + (asc ? " asc" : " desc") +
                                 (unread ? " unread" : " all"));
                    std::vector<int64_t> expected = expected_flat(fixture->rows, s.in_scope, score, asc, unread);
                    json full_args = s.base;
                    full_args["limit"] = 100000;
                    full_args["sort"] = score ? "score" : "time";
                    full_args["sortDirection"] = asc ? "asc" : "desc";
                    full_args["unreadOnly"] = unread;
                    EXPECT_EQ(ids_of(cmd.ok(s.command, {{"args", full_args}})), expected);
                    std::vector<int64_t> paged = page_through(cmd, *fixture, s, score, asc, unread);
                    EXPECT_EQ(paged, expected);
                    EXPECT_EQ(std::set<int64_t>(paged.begin(), paged.end()).size(), paged.size());
                }
            }
        }
    }
}

// Without a cursor every flat list skips `offset` rows, the folder list in
// time order too; a one-feed list is flat whatever its grouping.
TEST_F(ItemLists, PagesWithoutACursorSkipTheirOffset) {
    feed_library::Commands cmd(fixture->lib);
    for (const auto& s : scopes(*fixture)) {
        for (bool score : {false, true}) {
            SCOPED_TRACE(std::string(s.command) + (score ? " score" : " time"));
            std::vector<int64_t> expected = expected_flat(fixture->rows, s.in_scope, score, false, false);
            json args = s.base;
            args["sort"] = score ? "score" : "time";
            args["limit"] = 9;
            args["offset"] = 40;
            EXPECT_EQ(ids_of(cmd.ok(s.command, {{"args", args}})),
                      std::vector<int64_t>(expected.begin() + 40, expected.begin() + 49));
            // Only one of the two cursor fields: no cursor.
            args["cursorTs"] = 1'700'000'100;
            EXPECT_EQ(ids_of(cmd.ok(s.command, {{"args", args}})),
                      std::vector<int64_t>(expected.begin() + 40, expected.begin() + 49));
        }
    }
    json flat = {{"feedId", fixture->feeds[0]}, {"limit", 20}};
    json grouped = flat;
    grouped["grouping"] = "category";
    EXPECT_EQ(cmd.ok("get_feed_items", {{"args", grouped}}), cmd.ok("get_feed_items", {{"args", flat}}));
    // Defaults: 100 items of one feed or folder, 200 of all feeds; a
    // negative limit bounds nothing.
    EXPECT_EQ(cmd.ok("get_feed_items", {{"args", {{"feedId", fixture->feeds[0]}}}}).size(), 100u);
    EXPECT_EQ(cmd.ok("get_folder_feed_items", {{"args", {{"folderId", fixture->folder_x}}}}).size(), 100u);
    EXPECT_EQ(cmd.ok("get_all_feed_items", {{"args", json::object()}}).size(), 200u);
    EXPECT_EQ(cmd.ok("get_all_feed_items", {{"args", {{"limit", -1}}}}).size(), 1000u);
    EXPECT_EQ(cmd.ok("get_all_feed_items", {{"args", {{"limit", 0}}}}), json::array());
}

TEST_F(ItemLists, PagingGoesOnWhenTheCursorRowIsDeleted) {
    for (bool score : {false, true}) {
        for (bool asc : {false, true}) {
            SCOPED_TRACE(std::string(score ? "score" : "time") + (asc ? " asc" : " desc"));
            auto f = build_fixture();
            feed_library::Commands cmd(f->lib);
            Scope all = scopes(*f)[2];
            std::vector<int64_t> expected = expected_flat(f->rows, all.in_scope, score, asc, false);
            int64_t deleted = 0;
            std::vector<int64_t> paged = page_through(cmd, *f, all, score, asc, false, true, &deleted);
            ASSERT_NE(deleted, 0) << "no cursor row with a unique key";
            expected.erase(std::find(expected.begin(), expected.end(), deleted));
            EXPECT_EQ(paged.size() - 1, expected.size());
            // The deleted row was already shown; the rest continues without a gap.
            paged.erase(std::find(paged.begin(), paged.end(), deleted));
            EXPECT_EQ(paged, expected);
        }
    }
}

TEST_F(ItemLists, TheCursorScoreIsTheStoredOneWhileItsRowExists) {
    feed_library::Commands cmd(fixture->lib);
    std::vector<int64_t> expected = expected_flat(fixture->rows, [](const Row&) { return true; }, true, false, false);
    // A sent score that disagrees with the row's is not used.
    const Row& r = *std::find_if(fixture->rows.begin(), fixture->rows.end(),
                                 [](const Row& x) { return x.score && !x.clipped && x.id > 100; });
    size_t at = std::find(expected.begin(), expected.end(), r.id) - expected.begin();
    json args = {{"limit", 5},
                 {"sort", "score"},
                 {"cursorId", r.id},
                 {"cursorTs", r.fetched},
                 {"cursorScore", static_cast<float>(*r.score) + 0.25f}};
    std::vector<int64_t> want(expected.begin() + at + 1, expected.begin() + at + 6);
    EXPECT_EQ(ids_of(cmd.ok("get_all_feed_items", {{"args", args}})), want);

    // A cursor id that names no row and no sent score: the cursor score is
    // -1.0, so the page holds unscored items only.
    std::vector<int64_t> unscored;
    for (int64_t id : expected) {
        auto row = std::find_if(fixture->rows.begin(), fixture->rows.end(), [&](const Row& x) { return x.id == id; });
        if (!row->score) unscored.push_back(id);
    }
    json gone = {{"limit", 3}, {"sort", "score"}, {"cursorId", 999999}, {"cursorTs", 2'000'000'000}};
    EXPECT_EQ(ids_of(cmd.ok("get_all_feed_items", {{"args", gone}})),
              std::vector<int64_t>(unscored.begin(), unscored.begin() + 3));
}

// In score order the offset is skipped after the cursor, also past all the
// rows that share the cursor's score.
TEST_F(ItemLists, ScoreCursorPagesSkipTheirOffsetAfterTheCursor) {
    feed_library::Commands cmd(fixture->lib);
    auto all = [](const Row&) { return true; };
    for (bool asc : {false, true}) {
        std::vector<int64_t> expected = expected_flat(fixture->rows, all, true, asc, false);
        for (bool scored : {true, false}) {
            const Row& r = *std::find_if(fixture->rows.begin() + 300, fixture->rows.end(),
                                         [&](const Row& x) { return x.score.has_value() == scored && !x.clipped; });
            size_t at = std::find(expected.begin(), expected.end(), r.id) - expected.begin();
            for (int offset : {0, 3, 40, 400, 5000}) {
                SCOPED_TRACE(std::string(asc ? "asc" : "desc") + (scored ? " scored" : " unscored") + " offset " +
                             std::to_string(offset));
                json args = {{"limit", 7},  {"sort", "score"},         {"sortDirection", asc ? "asc" : "desc"},
                             {"offset", offset}, {"cursorId", r.id}, {"cursorTs", r.fetched}};
                size_t from = std::min(expected.size(), at + 1 + offset);
                size_t to = std::min(expected.size(), from + 7);
                EXPECT_EQ(ids_of(cmd.ok("get_all_feed_items", {{"args", args}})),
                          std::vector<int64_t>(expected.begin() + from, expected.begin() + to));
            }
        }
    }
}

// Grouped by feed in an explicit order, and by folder, paged by offset with
// the records sent as arrays.
TEST_F(ItemLists, GroupedListsPageByOffsetInGroupOrder) {
    feed_library::Commands cmd(fixture->lib);
    const auto& fe = fixture->feeds;
    int64_t a = fe[0], b = fe[1];
    // Feed order: b, a, then the rest by lower(title), id.
    std::map<int64_t, std::string> title = {{fe[0], "beta"}, {fe[1], "alpha feed"}, {fe[2], "gamma"},
                                            {fe[3], "delta"}, {fe[4], "alpha feed"}};
    auto rank_feed = [&](int64_t id) {
        if (id == b) return std::make_tuple(0, std::string(), int64_t{0});
        if (id == a) return std::make_tuple(1, std::string(), int64_t{0});
        return std::make_tuple(2, title[id], id);
    };
    // Category: feeds in folders first by lower(name):id ("alpha" before
    // "xylophones"), then the root; inside, by title and id.
    std::map<int64_t, int> folder_rank = {{fe[1], 0}, {fe[4], 0}, {fe[0], 1}, {fe[3], 1}, {fe[2], 2}};
    auto rank_category = [&](int64_t id) { return std::make_tuple(folder_rank[id], title[id], id); };

    struct Case {
        const char* grouping;
        json order;
        std::function<std::tuple<int, std::string, int64_t>(int64_t)> rank;
    } cases[] = {
        {"feed", json::array({b, a, b, 0}), rank_feed},
        {"category", nullptr, rank_category},
    };
    for (const auto& c : cases) {
        for (bool score : {false, true}) {
            SCOPED_TRACE(std::string(c.grouping) + (score ? " score" : " time"));
            std::vector<Row> rows = fixture->rows;
            std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
                auto rx = c.rank(x.feed_id), ry = c.rank(y.feed_id);
                if (rx != ry) return rx < ry;
                return before(x, y, score, false);
            });
            std::vector<int64_t> expected;
            for (const auto& r : rows) expected.push_back(r.id);

            std::vector<int64_t> paged;
            for (int offset = 0;; offset += 7) {
                // unreadOnly .. grouping, then feedOrderIds; a cursor that
                // must be ignored.
                json record = json::array({false, 7, offset, 1'700'000'500, 10, nullptr, nullptr,
                                           score ? "score" : "time", "desc", true, c.grouping, c.order});
                json page = cmd.ok("get_all_feed_items", {{"args", record}});
                for (const auto& i : page) paged.push_back(i["id"].get<int64_t>());
                if (page.size() < 7) break;
                ASSERT_LT(offset, 2000);
            }
            EXPECT_EQ(paged, expected);
        }
    }
}

}  // namespace

namespace {

// The plan of a built statement, one detail line per step.
std::vector<std::string> plan_of(clips::db::Connection& conn, const rss::FeedItemsQuery& q) {
    auto st = conn.prepare("EXPLAIN QUERY PLAN " + q.sql);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error()) << "\n" << q.sql;
    std::vector<std::string> out;
    if (!st.ok()) return out;
    EXPECT_TRUE(rss::bind_params(*st, q.params).ok());
    for (;;) {
        auto row = st->step();
        if (!row.ok() || !*row) break;
        out.push_back(st->column_text(3));
    }
    return out;
}

// Without rules, every flat order of all feeds is read from an index in
// order (the schema indexes these orders for all feeds, not per feed), and
// a cursor page seeks into it.
TEST_F(ItemLists, FlatListsOfAllFeedsReadTheirOrderFromAnIndex) {
    auto db = fixture->lib.state.lock();
    for (bool score : {false, true}) {
        for (bool asc : {false, true}) {
            for (bool unread : {false, true}) {
                for (bool cursor : {false, true}) {
                    rss::GetAllFeedItemsArgs a;
                    a.page.sort = score ? rss::TimelineSortOrder::Score : rss::TimelineSortOrder::Time;
                    a.page.sort_direction = asc ? rss::SortDirection::Asc : rss::SortDirection::Desc;
                    a.page.unread_only = unread;
                    a.page.limit = 30;
                    if (cursor) {
                        a.page.cursor_ts = 1'700'000'100;
                        a.page.cursor_id = fixture->rows[500].id;
                    }
                    rss::FeedItemsPlan plan = rss::build_all_feed_items_query(*db, a);
                    std::vector<rss::FeedItemsQuery> statements = {plan.page};
                    if (plan.past_cursor_key) statements.push_back(rss::with_page_bound(*plan.past_cursor_key, 30, 0));
                    EXPECT_EQ(statements.size(), cursor && score ? 2u : 1u);
                    std::string index = std::string("idx_feed_items_") + (unread ? "unread_" : "") +
                                        (score ? "score" : "time") + "_order";
                    for (size_t i = 0; i < statements.size(); ++i) {
                        std::string text;
                        for (const auto& l : plan_of(*db, statements[i])) text += l + "\n";
                        SCOPED_TRACE(statements[i].sql + "\n" + text);
                        EXPECT_EQ(text.find("USE TEMP B-TREE"), std::string::npos);
                        std::string how = cursor || unread ? "SEARCH f USING INDEX " : "SCAN f USING INDEX ";
                        EXPECT_NE(text.find(how + index), std::string::npos);
                        // After a cursor: in time order a seek to its time; in
                        // score order the rows sharing its score by the rest of
                        // the key, then those past it.
                        std::string seek = !cursor            ? ""
                                           : !score           ? std::string("<expr>") + (asc ? ">" : "<") + "?"
                                           : i == 0           ? std::string("<expr>=? AND fetched_at") + (asc ? ">" : "<") + "?"
                                                              : std::string("<expr>") + (asc ? ">" : "<") + "?";
                        EXPECT_NE(text.find(seek), std::string::npos);
                    }
                }
            }
        }
    }
}

TEST(ItemListRecords, ReadAsObjectOrArray) {
    feed_library::Library lib;
    feed_library::Commands cmd(lib);
    const std::string p = "invalid args `args` for command `get_feed_items`: ";
    struct Case {
        const char* args;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"feedId": 1})", nullptr},
        {R"({"feedId": 1, "unknown": [1, 2], "limit": null, "sort": null})", nullptr},
        {R"({"feedId": 1, "sort": "progress", "grouping": "category", "cursorScore": 1e60})", nullptr},
        {R"([1, null, null, null, null, null, null, null, null, null, null, null])", nullptr},
        {R"([1, true, 5, 0, 10, 3, 0.5, "q", "score", "asc", false, "feed"])", nullptr},
        {R"({})", "missing field `feedId`"},
        {R"({"feedId": null})", "missing field `feedId`"},
        {R"([1, true])", "invalid length 2, expected struct GetFeedItemsArgs with 12 elements"},
        {R"({"feedId": 1, "grouping": "Feed"})", "unknown variant for `grouping`, expected one of `none`, `feed`, `category`"},
        {R"({"feedId": 1, "grouping": "tree"})", "unknown variant for `grouping`, expected one of `none`, `feed`, `category`"},
        {R"({"feedId": 1, "sort": "Score"})", "unknown variant for `sort`, expected one of `time`, `score`, `progress`"},
        {R"({"feedId": 1, "sortDirection": "down"})", "unknown variant for `sortDirection`, expected one of `desc`, `asc`"},
        {R"({"feedId": 1, "cursorScore": "0.5"})", "invalid type for `cursorScore`: string, expected f64"},
        {R"({"feedId": 1, "limit": 2147483648})", "invalid value for `limit`: integer out of range, expected i32"},
        {R"({"feedId": 1, "limit": 1.5})", "invalid type for `limit`: floating point, expected i32"},
        {R"({"feedId": "1"})", "invalid type for `feedId`: string, expected i64"},
        {R"({"feedId": 1, "unreadOnly": 1})", "invalid type for `unreadOnly`: integer, expected a boolean"},
    };
    for (const auto& c : cases) {
        lib::Reply r = cmd.call("get_feed_items", {{"args", json::parse(c.args)}});
        if (!c.error) {
            EXPECT_TRUE(r.ok) << c.args << " -> " << r.value.dump();
        } else {
            EXPECT_FALSE(r.ok) << c.args;
            EXPECT_EQ(r.value, p + c.error) << c.args;
        }
    }
    EXPECT_EQ(cmd.err("get_all_feed_items", {{"args", json::parse(R"({"feedOrderIds": [1, "2"]})")}}),
              "invalid args `args` for command `get_all_feed_items`: invalid type for `feedOrderIds`: string, expected i64");
    EXPECT_EQ(cmd.err("get_folder_feed_items", {{"args", json::parse(R"({"feedOrderIds": []})")}}),
              "invalid args `args` for command `get_folder_feed_items`: missing field `folderId`");
    EXPECT_EQ(cmd.err("get_all_feed_items", {{"args", 5}}),
              "invalid args `args` for command `get_all_feed_items`: invalid type: integer, expected struct GetAllFeedItemsArgs");
}

}  // namespace
