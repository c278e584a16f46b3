// The older substring searches over a real library file: what each command
// finds and how it ranks and pages it, the early exits that leave the
// database alone, the row bounds it asks for, failures part-way, rows that
// do not map, and clips pending deletion.
#include "clips/like_search.h"

#include <future>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "clip_fixture.h"
#include "support/log_capture.h"
#include "util/json_util.h"

namespace {

using clips::db::ClipsState;
using clips::like_search::ClipSearchResult;
using clips::like_search::ClipSearchResultWithAccess;
namespace ls = clips::like_search;

// A clip row; a nonzero `pending` marks it waiting for deletion.
struct Row {
    // Besides identifying the row, the id settles ties: clips with the same update time are
    // expected highest id first, and one of the commands orders its whole answer by id.
    int64_t id;
    std::string url;
    std::string title;
    std::string content;
    int64_t updated_at;
    // The default lets most rows in a test leave this member out of their braces, so only clips
    // meant to stay hidden spell out a sixth value.
    bool pending = false;
};

// Every row is saved with a creation time of 1, so only the update time and the id can decide an
// order. The ASSERT macros need a void function and return only from this helper; a caller carries
// on after a failed insert, with fewer rows than it asked for.
void add_rows(clip_test::Library& lib, const std::vector<Row>& rows) {
    // The guard covers the whole loop and is released on return. It has to be gone before a test
    // calls a search, because a search that reaches the database waits for the same lock.
    auto db = lib.state.lock();
    for (const Row& r : rows) {
        auto added = db->execute("INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?)",
                                 r.id, r.url, r.title, r.content, r.updated_at);
        ASSERT_TRUE(added.ok()) << added.error();
        if (r.pending) {
            auto marked = db->execute(
                "INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (?, 1, 4000000000)", r.id);
            ASSERT_TRUE(marked.ok()) << marked.error();
        }
    }
}

// "id:matchType:score" per hit, blank-separated, the score in its wire form.
template <class Hit>
std::string summary(const util::Result<std::vector<Hit>>& r) {
    // A failed command becomes ordinary text, so a case can expect an error the same way it
    // expects hits, as in "error: interrupted". An empty string therefore means a successful
    // answer without hits.
    if (!r.ok()) return "error: " + r.error();
    std::string out;
    for (const Hit& h : r.value())
        out += (out.empty() ? "" : " ") + std::to_string(h.clip.id) + ":" + h.match_type + ":" + util::format_f32(h.score);
    return out;
}

// Leaves out match type and score, for tests where only the selection and order of clips matter
// and the commands under test would disagree on the other two.
template <class Hit>
std::string ids(const util::Result<std::vector<Hit>>& r) {
    if (!r.ok()) return "error: " + r.error();
    std::string out;
    for (const Hit& h : r.value()) out += (out.empty() ? "" : " ") + std::to_string(h.clip.id);
    return out;
}

// One call of a command over the state, answered as its summary (or ids).
using Search = std::function<std::string(const ClipsState&)>;
struct Case {
    std::string name;
    Search run;
    std::string expected;
};

// EXPECT_EQ rather than ASSERT_EQ keeps the loop going after a mismatch, so one run reports every
// case that differs, each under its name.
void run_cases(const ClipsState& state, const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(c.run(state), c.expected) << c.name;
}

const std::vector<int64_t> kNoIds;
constexpr auto none = std::nullopt;

// Title "Rust ownership" (1), content words only (2), both (3), a pending
// clip that matches everything (6), titles for the wildcards and a
// multi-byte text (5).
std::vector<Row> library_rows() {
    // Clip 6 has the latest update time, 999, so if the pending filter failed it would head the
    // lists ordered by time instead of hiding at the end. Clips 4 and 5 differ just after "100",
    // one with a percent sign and one with a digit, which shows whether a wildcard in the query is
    // escaped.
    return {
        {1, "https://a.example/1", "Rust ownership", "borrow checker basics", 100},
        {2, "https://a.example/2", "Garden notes", "rust on tools, ownership of sheds", 300},
        {3, "https://a.example/3", "rust", "rust ownership everywhere", 200},
        {4, "https://a.example/4", "100% juice", "", 50},
        {5, "https://a.example/5", "1000 ways", "ünï", 60},
        {6, "https://a.example/6", "Rust ownership pending", "rust ownership", 999, true},
    };
}

// The title pass looks for the whole trimmed query as one phrase, while the text pass wants each
// word somewhere. For "rust ownership" the title of clip 3, just "rust", fails the first pass, but
// its text satisfies the second. Higher scores come first and newer clips come first within a
// score, so clip 2, updated at 300, still follows the title hits.
TEST(LikeSearch, SearchClipsTitleFirstThenEveryWordInTheText) {
    clip_test::Library lib;
    add_rows(lib, library_rows());
    auto q = [](std::string query, std::optional<int32_t> limit, std::optional<bool> fts) -> Search {
        // The inner lambda must capture by value: it is stored in a Case and runs after q has
        // returned, when q's parameters no longer exist. The same holds for the q helpers of the
        // tests below.
        return [=](const ClipsState& s) { return summary(ls::search_clips(s, query, limit, fts)); };
    };
    // With limit 1 and "rust", clip 3 is the newer title hit, yet clip 1 is expected, because the
    // statement stops at its first row before anything is sorted. The text pass may bring one more
    // clip, so the merged list has to be cut to the limit again. That expectation leans on
    // SQLite's scan order, and a new index or a changed query plan could alter it.
    run_cases(lib.state, {
                             {"both passes", q(" rust ownership\t", none, none),
                              "1:title:1 2:content:0.5 3:content:0.5"},
                             {"useFts false: titles only", q("rust ownership", none, false), "1:title:1"},
                             // The text pass would add clip 2 ("rust on tools").
                             {"two characters: titles only", q("ru", none, true), "3:title:1 1:title:1"},
                             {"a title hit keeps title", q("rust", none, none), "3:title:1 1:title:1 2:content:0.5"},
                             {"percent keeps its wildcard meaning", q("100%", none, none), "5:title:1 4:title:1"},
                             // Each pass stops at L rows of the database's choosing before the merge.
                             {"limit", q("rust", 1, none), "1:title:1"},
                             {"limit 0", q("rust", 0, none), ""},
                             {"no match", q("nowhere", none, none), ""},
                         });
}

// Here the title is matched word by word, so "ownership RUST" finds "Rust ownership" although
// order and case differ. Clip 3 lacks the second word and drops out. With "100_" the underscore
// stands for any one character, which fits both the "0" in "1000 ways" and the "%" in "100%
// juice".
TEST(LikeSearch, SearchClipsLikeNeedsEveryWordInTheTitle) {
    clip_test::Library lib;
    add_rows(lib, library_rows());
    auto q = [](std::string query, std::optional<int32_t> limit, std::optional<int32_t> offset) -> Search {
        return [=](const ClipsState& s) { return summary(ls::search_clips_like(s, query, limit, offset)); };
    };
    run_cases(lib.state, {
                             {"every word, any order", q("ownership RUST", none, none), "1:title:1"},
                             {"one word", q("rust", none, none), "3:title:1 1:title:1"},
                             {"text is not searched", q("borrow", none, none), ""},
                             {"underscore is a wildcard", q("100_", none, none), "5:title:1 4:title:1"},
                             {"offset", q("rust", none, 1), "1:title:1"},
                         });
}

// The address alone decides whether a clip is found, and the title only changes the label. Clip 3
// has the word in its title but not in its address, so it never appears. Both labels score 0.95,
// which leaves the update time to order them: clip 2 at 200 comes before clip 1 at 100.
TEST(LikeSearch, SearchClipsByUrlSaysTitleWhenTheTitleHoldsTheQuery) {
    clip_test::Library lib;
    add_rows(lib, {
                      {1, "https://news.example/ünïcode-guide", "ÜNÏCODE explained", "", 100},
                      {2, "https://news.example/ünïcode-faq", "Questions", "", 200},
                      {3, "https://other.example/", "ünïcode elsewhere", "", 300},
                  });
    auto q = [](std::string query, std::optional<int32_t> limit, std::optional<int32_t> offset) -> Search {
        return [=](const ClipsState& s) { return summary(ls::search_clips_by_url(s, query, limit, offset)); };
    };
    // SQLite's built-in LIKE folds case for ASCII letters only, which is enough for "NEWS.example"
    // against the stored address. Matching "ÜNÏCODE explained" to "ünïcode" needs the wider
    // folding done outside the statement; with ASCII folding alone, clip 1 would be reported as
    // "url".
    run_cases(lib.state, {
                             // Full Unicode lower-casing decides "title"; the address test is SQLite's.
                             {"mixed case", q("  ünïcode ", none, none), "2:url:0.95 1:title:0.95"},
                             {"host part", q("NEWS.example", none, none), "2:url:0.95 1:url:0.95"},
                             {"offset and limit", q("news", 1, 1), "1:url:0.95"},
                             {"title alone is not enough", q("Questions", none, none), ""},
                         });
}

// The address query filters every hit, which is why clip 4 is missing despite the latest update
// time. Title hits then go ahead of text hits, whatever their age: clips 1 and 3 at 100 and 50
// precede clip 2 at 500.
TEST(LikeSearch, SearchClipsUrlAndTextPutsTitleHitsFirst) {
    clip_test::Library lib;
    add_rows(lib, {
                      {1, "https://docs.example/a", "Async runtime", "tasks and timers", 100},
                      // Newer, but found only in its text.
                      {2, "https://docs.example/b", "Notes", "the async runtime in depth", 500},
                      // Title and text both match: once, as url+title.
                      {3, "https://docs.example/c", "runtime async", "async runtime", 50},
                      {4, "https://elsewhere.example/d", "Async runtime", "async runtime", 900},
                  });
    auto q = [](std::string url, std::string text, std::optional<int32_t> limit,
                std::optional<int32_t> offset) -> Search {
        return [=](const ClipsState& s) {
            return summary(ls::search_clips_url_and_text(s, url, text, limit, offset));
        };
    };
    // Paging applies to the joined list 1, 3, 2, not to each kind of hit separately. Offset 2 with
    // limit 1 skips both title hits and lands on clip 2. A blank value on either side gives an
    // empty answer instead of dropping that condition.
    run_cases(lib.state, {
                             {"title before content", q("docs.example", "runtime async", none, none),
                              "1:url+title:1 3:url+title:1 2:url+content:0.9"},
                             {"paged", q("docs.example", "runtime async", 1, 2), "2:url+content:0.9"},
                             {"blank url query", q(" ", "async", none, none), ""},
                             {"blank text query", q("docs", "\n", none, none), ""},
                         });
}

// One word under three characters empties the whole answer; it is not just left out of the query.
// Clip 2 contains "rust on tools", so "rust on" would find it if short words were ignored or
// searched.
TEST(LikeSearch, SearchClipsFtsDropsExcludedIdsAndShortWords) {
    clip_test::Library lib;
    add_rows(lib, library_rows());
    auto q = [](std::string query, std::optional<int32_t> limit, std::optional<int32_t> offset,
                std::vector<int64_t> excluded) -> Search {
        return [=](const ClipsState& s) { return summary(ls::search_clips_fts(s, query, limit, offset, excluded)); };
    };
    // In UTF-8 "ünï" is three characters in five bytes, and "ün" is two characters in three bytes.
    // A length check on bytes would let the second one through and find clip 5, so the two cases
    // together pin down the unit.
    run_cases(lib.state, {
                             {"every word, newest first", q("ownership rust", none, none, {}),
                              "2:content:0.5 3:content:0.5"},
                             {"titles are not searched", q("garden", none, none, {}), ""},
                             {"excluded ids", q("rust", none, none, {2}), "3:content:0.5"},
                             {"every hit excluded", q("rust", none, none, {2, 3}), ""},
                             {"a two-character word", q("rust on", none, none, {}), ""},
                             // Characters count, not bytes.
                             {"three multi-byte characters", q("ünï", none, none, {}), "5:content:0.5"},
                             {"two multi-byte characters", q("ün", none, none, {}), ""},
                             {"offset", q("rust", none, 1, {}), "3:content:0.5"},
                         });
}

// Results run from the highest id down, regardless of score and update time. Clip 3 is the newest
// at 900 but comes last, and clip 9, a text hit at 0.5, comes before title hits at 1. Clip 11
// matches in title, address and text but is pending, so it would lead the list if any pass forgot
// the filter.
TEST(LikeSearch, WithAccessTimeOrdersByIdAndCarriesTags) {
    clip_test::Library lib;
    add_rows(lib, {
                      {3, "https://x.example/3", "solar power", "", 900},
                      {5, "https://x.example/5", "Solar roofs", "", 100},
                      {7, "https://x.example/roofs-7", "Roofs", "", 100},
                      {8, "https://x.example/sunny-8", "Garden", "", 100},
                      {9, "https://x.example/9", "Panels", "cheap solar panels", 100},
                      {11, "https://x.example/sunny-solar-11", "Solar roofs", "solar", 100, true},
                  });
    // Tag ids and names are set up in different orders: "beta" has id 1 and "Alpha" has id 2. A
    // list returned by tag id would start with "beta" and fail the name check further down.
    lib.exec(
        "INSERT INTO tags (id, name, created_at) VALUES (1, 'beta', 10), (2, 'Alpha', 20), (3, 'gamma', 30);"
        "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (5, 1, 1), (5, 2, 1), (5, 3, 1), (9, 1, 1);");
    auto q = [](std::string query, std::optional<int32_t> limit, std::optional<bool> fts) -> Search {
        return [=](const ClipsState& s) { return summary(ls::search_clips_with_access_time(s, query, limit, fts)); };
    };
    // The limit is applied after the passes are merged and ordered, so L = 2 keeps 9 and 5 and
    // drops 3. Turning the flag off removes only the text pass; addresses are still searched. For
    // "roofs", clip 7 matches in both title and address, and the title's label and score win.
    run_cases(lib.state, {
                             // A newer text hit before older title hits.
                             {"by id whatever the kind", q("solar", none, none), "9:content:0.5 5:title:1 3:title:1"},
                             {"L = 2", q("solar", 2, none), "9:content:0.5 5:title:1"},
                             {"limit 2147483647", q("solar", 2147483647, none), "9:content:0.5 5:title:1 3:title:1"},
                             {"enableFts false", q("solar", none, false), "5:title:1 3:title:1"},
                             // The text pass would add 9 ("cheap solar panels").
                             {"two characters: no text pass", q("so", none, true), "5:title:1 3:title:1"},
                             {"address", q("sunny", none, none), "8:url:0.95"},
                             {"title and address: title once", q("roofs", none, none), "7:title:1 5:title:1"},
                         });

    auto hits = ls::search_clips_with_access_time(lib.state, "roofs", none, none);
    ASSERT_TRUE(hits.ok()) << hits.error();
    // The size has to be confirmed before the indexed reads below, which would otherwise run past
    // the end of a shorter answer. The order is 7 then 5, so index 1 is the tagged clip and index
    // 0 is the one without tags.
    ASSERT_EQ(hits->size(), 2u);
    std::vector<std::string> names;
    for (const auto& t : (*hits)[1].tags) names.push_back(t.name);
    EXPECT_EQ((*hits)[1].clip.id, 5);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_TRUE((*hits)[0].tags.empty());
    EXPECT_EQ(util::to_json_array(*hits)[1]["tags"][0].dump(), R"({"id":2,"name":"Alpha","createdAt":20})");
}

// Eight clips every offset-paged command finds. With equal update times the
// highest id comes first: the order is 1, 4, 8, 6, 5, 3, 2, 7.
TEST(LikeSearch, OffsetPagedCommandsPageOneTotalOrder) {
    clip_test::Library lib;
    // Position i holds the update time of clip i + 1. Clips 1 and 4 lead with 50 and 40, then 8
    // and 6 share 30, then 5, 3 and 2 share 20, and clip 7 ends the list with 10. Changing a value
    // here changes each expected page below.
    const std::vector<int64_t> updated{50, 20, 20, 40, 20, 30, 10, 30};
    std::vector<Row> rows;
    for (int64_t id = 1; id <= 8; ++id)
        rows.push_back({id, "https://page.example/" + std::to_string(id), "page story " + std::to_string(id),
                        "page story body", updated[id - 1]});
    add_rows(lib, rows);

    using Paged = std::function<std::string(const ClipsState&, std::optional<int32_t>, std::optional<int32_t>)>;
    struct Command {
        std::string name;
        Paged run;
        // Whether the statement orders its rows (the others read L + O rows
        // of the database's choosing, so only pages reaching every match
        // are predictable).
        bool ordered;
    };
    const std::vector<Command> commands{
        {"like", [](auto& s, auto l, auto o) { return ids(ls::search_clips_like(s, "page story", l, o)); }, false},
        {"by_url", [](auto& s, auto l, auto o) { return ids(ls::search_clips_by_url(s, "page.example", l, o)); },
         true},
        {"url_and_text",
         [](auto& s, auto l, auto o) { return ids(ls::search_clips_url_and_text(s, "page.example", "story", l, o)); },
         true},
        {"fts", [](auto& s, auto l, auto o) { return ids(ls::search_clips_fts(s, "story body", l, o, kNoIds)); },
         false},
    };
    // The last member marks pages whose limit plus offset covers all eight clips, or whose answer
    // is empty whatever was read. Such a page is the same whichever rows an unordered statement
    // returns first, so it can be checked for every command.
    struct PageCase {
        std::optional<int32_t> limit, offset;
        std::string expected;
        bool reaches_every_match;
    };
    // Limit 5 with offset 3 reads 8 rows, so sorting afterwards gives the full order and the page
    // is certain. Limit 3 with offset 0 reads only 3 rows, or 6 where the bound is doubled, and an
    // unordered statement may miss clip 1 or 4. The lowest int32 is written as a subtraction
    // because 2147483648 does not fit an int, and its negation would be a narrowing conversion
    // inside the braces.
    const std::vector<PageCase> pages{
        {none, none, "1 4 8 6 5 3 2 7", true},
        {5, 3, "6 5 3 2 7", true},
        {3, 6, "2 7", true},
        {3, 8, "", true},
        {2147483647, 5, "3 2 7", true},
        {2147483647, 2147483647, "", true},
        {-1, 0, "", true},
        {-2147483647 - 1, 5, "", true},
        {3, 0, "1 4 8", false},
        {3, 3, "6 5 3", false},
        {3, -10, "1 4 8", false},
    };
    for (const Command& c : commands)
        for (const PageCase& p : pages)
            if (c.ordered || p.reaches_every_match) {
                // The -999 only stands for an absent value in the failure message; the command
                // itself still receives the empty optional.
                EXPECT_EQ(c.run(lib.state, p.limit, p.offset), p.expected)
                    << c.name << " limit " << p.limit.value_or(-999) << " offset " << p.offset.value_or(-999);
            }
}

// The LIMIT each statement is run with, read from the expanded text of every
// statement the connection starts while the capture lives.
class LimitTrace {
public:
    // SQLite keeps the pointer to this object, so it must stay at the same address until the
    // destructor removes the hook. The lock is a temporary that ends with the statement, leaving
    // the connection free for the commands being traced.
    explicit LimitTrace(const ClipsState& state) : m_state(state) {
        sqlite3_trace_v2(m_state.lock()->raw(), SQLITE_TRACE_STMT, &LimitTrace::on_trace, this);
    }
    // Passing a zero mask and a null callback switches tracing off while the connection is still
    // open. This needs the trace to be declared after the library in a test, so that it is
    // destroyed first.
    ~LimitTrace() { sqlite3_trace_v2(m_state.lock()->raw(), 0, nullptr, nullptr); }
    // Hands over the collected bounds and leaves the list empty, so each case is compared with its
    // own statements only.
    std::vector<std::string> take() { return std::exchange(m_limits, {}); }

private:
    // Runs inside the command's own call, at the start of a statement, while that command holds
    // the connection. It must not take the lock itself, so it works only from the statement
    // pointer and the context.
    static int on_trace(unsigned, void* ctx, void* stmt, void*) {
        // The expanded text has the bound values filled in, which turns a placeholder after LIMIT
        // into the actual number. The string belongs to the caller and must go back through
        // sqlite3_free. A null result leaves no entry, and the comparison then fails for having
        // too few bounds.
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
        if (!sql) return 0;
        std::string text(sql);
        sqlite3_free(sql);
        // The last LIMIT is taken, so one inside a subquery does not hide the outer one.
        // Everything after it is kept: text following the number would show up in the entry and
        // break the match. A statement with no LIMIT is recorded as "none", so it still counts.
        const size_t at = text.rfind("LIMIT ");
        static_cast<LimitTrace*>(ctx)->m_limits.push_back(at == std::string::npos ? "none" : text.substr(at + 6));
        return 0;
    }
    ClipsState m_state;
    std::vector<std::string> m_limits;
};

// Sums and doublings have to stop at 2147483647, because SQLite treats a negative LIMIT as no
// limit and a wrapped value would read the whole table. For example, 2147483647 + 5 does not fit
// in an int32, and 1073741824 doubled is 2147483648, one too many.
TEST(LikeSearch, RowBoundsAreWorkedOutWithoutWrapping) {
    clip_test::Library lib;
    add_rows(lib, library_rows());
    // Installed after the rows are added, so the inserts do not appear among the recorded
    // statements.
    LimitTrace trace(lib.state);
    struct BoundCase {
        std::string name;
        std::function<void(const ClipsState&)> run;
        std::vector<std::string> limits;
    };
    // The entries follow the order in which statements start, so they also fix how many a command
    // runs. The last case finds three clips but expects a single "none": the tags of all hits are
    // read by one statement, and a query per clip would fail here.
    const std::vector<BoundCase> cases{
        {"search_clips: L per pass", [](auto& s) { (void)ls::search_clips(s, "rust", 7, none); }, {"7", "7"}},
        {"like: L + O", [](auto& s) { (void)ls::search_clips_like(s, "rust", 10, 5); }, {"15"}},
        {"like: negative offset counts as 0", [](auto& s) { (void)ls::search_clips_like(s, "rust", 10, -5); }, {"10"}},
        {"like: clamped", [](auto& s) { (void)ls::search_clips_like(s, "rust", 2147483647, 5); }, {"2147483647"}},
        {"by_url: clamped", [](auto& s) { (void)ls::search_clips_by_url(s, "a.example", 2147483647, 2147483647); },
         {"2147483647"}},
        {"url_and_text: L + O twice",
         [](auto& s) { (void)ls::search_clips_url_and_text(s, "a.example", "rust", 4, 2); }, {"6", "6"}},
        {"fts: twice L + O", [](auto& s) { (void)ls::search_clips_fts(s, "rust", 10, 5, kNoIds); }, {"30"}},
        {"fts: clamped", [](auto& s) { (void)ls::search_clips_fts(s, "rust", 1073741824, 0, kNoIds); },
         {"2147483647"}},
        {"fts: defaults", [](auto& s) { (void)ls::search_clips_fts(s, "rust", none, none, kNoIds); }, {"60"}},
        {"with_access_time: L per pass, tags unbounded",
         [](auto& s) { (void)ls::search_clips_with_access_time(s, "rust", 2147483647, none); },
         {"2147483647", "2147483647", "2147483647", "none"}},
    };
    for (const BoundCase& c : cases) {
        c.run(lib.state);
        EXPECT_EQ(trace.take(), c.limits) << c.name;
    }
}

// Blank queries, short words and negative limits answer at once: the test
// holds the connection's lock, so a call that took it would hang.
TEST(LikeSearch, EarlyExitsLeaveTheDatabaseAlone) {
    clip_test::Library lib;
    add_rows(lib, library_rows());
    using Call = std::function<util::Result<size_t>(const ClipsState&)>;
    // The commands return two different hit types. Reducing each answer to its size, with errors
    // passed through, lets one table hold calls to all of them.
    auto count = [](const auto& r) -> util::Result<size_t> {
        if (!r.ok()) return util::err(r.error());
        return r->size();
    };
    // The ideographic space in the first query shows that blank means Unicode whitespace, not just
    // ASCII. In "rust ab" one short word is enough to end the call early, even though the other is
    // long enough.
    const std::vector<std::pair<std::string, Call>> calls{
        {"search_clips blank", [&](auto& s) { return count(ls::search_clips(s, " \t\u3000", none, none)); }},
        {"search_clips negative limit", [&](auto& s) { return count(ls::search_clips(s, "rust", -1, none)); }},
        {"like blank", [&](auto& s) { return count(ls::search_clips_like(s, "", 5, 0)); }},
        {"like negative limit", [&](auto& s) { return count(ls::search_clips_like(s, "rust", -3, 2)); }},
        {"by_url blank", [&](auto& s) { return count(ls::search_clips_by_url(s, "\n", none, none)); }},
        {"by_url negative limit", [&](auto& s) { return count(ls::search_clips_by_url(s, "a", -1, none)); }},
        {"url_and_text blank url",
         [&](auto& s) { return count(ls::search_clips_url_and_text(s, " ", "rust", none, none)); }},
        {"url_and_text blank text",
         [&](auto& s) { return count(ls::search_clips_url_and_text(s, "a.example", "", none, none)); }},
        {"url_and_text negative limit",
         [&](auto& s) { return count(ls::search_clips_url_and_text(s, "a", "rust", -1, none)); }},
        {"fts blank", [&](auto& s) { return count(ls::search_clips_fts(s, "  ", none, none, kNoIds)); }},
        {"fts short word", [&](auto& s) { return count(ls::search_clips_fts(s, "rust ab", none, none, kNoIds)); }},
        {"fts negative limit", [&](auto& s) { return count(ls::search_clips_fts(s, "rust", -1, none, kNoIds)); }},
        {"with_access_time blank",
         [&](auto& s) { return count(ls::search_clips_with_access_time(s, "\t", none, none)); }},
        {"with_access_time negative limit",
         [&](auto& s) { return count(ls::search_clips_with_access_time(s, "rust", -1, none)); }},
    };
    for (const auto& [name, call] : calls) {
        auto held = lib.state.lock();
        // The call needs its own thread because this one holds the lock. The async policy starts
        // it at once; a deferred call would not run during the wait below and would never count as
        // ready. The init capture gives the structured binding a plain name, since C++17 lambdas
        // cannot capture a binding directly.
        auto answer = std::async(std::launch::async, [run = call, state = lib.state] { return run(state); });
        // A call that wants the lock is still blocked after two seconds, which is recorded here
        // and reported later. The guard is then moved into an inner scope and released, so such a
        // call can finish.
        const bool quick = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        { auto release = std::move(held); }
        // This must come after the release: get() waits for the call to end, and with the lock
        // still held a blocked call would never return. In this order the case fails with a
        // message instead of stopping the run.
        auto got = answer.get();
        EXPECT_TRUE(quick) << name << " took the lock";
        ASSERT_TRUE(got.ok()) << name << ": " << got.error();
        EXPECT_EQ(got.value(), 0u) << name;
    }
}

// Interrupts the statement whose text holds `marker` while it steps, so one
// statement of a command fails part-way through the command.
class InterruptStatement {
public:
    // An interval of 1 asks SQLite to call the handler after every virtual machine instruction, so
    // even a statement over a few rows is caught while it runs. Longer intervals could let such a
    // short statement finish first.
    InterruptStatement(const ClipsState& state, std::string marker)
        : m_state(state), m_db(m_state.lock()->raw()), m_marker(std::move(marker)) {
        sqlite3_progress_handler(m_db, 1, &InterruptStatement::on_progress, this);
    }
    ~InterruptStatement() { sqlite3_progress_handler(m_state.lock()->raw(), 0, nullptr, nullptr); }

private:
    static int on_progress(void* ctx) {
        auto* self = static_cast<InterruptStatement*>(ctx);
        // Walks the connection's prepared statements and returns nonzero if one that is under way
        // contains the marker, which makes SQLite stop with "interrupted". The busy check passes
        // over statements that are prepared but not running. sqlite3_sql gives the text with its
        // placeholders, so a search word bound as a value cannot be mistaken for the marker.
        for (sqlite3_stmt* st = sqlite3_next_stmt(self->m_db, nullptr); st; st = sqlite3_next_stmt(self->m_db, st))
            if (sqlite3_stmt_busy(st) && std::string_view(sqlite3_sql(st)).find(self->m_marker) != std::string_view::npos)
                return 1;
        return 0;
    }
    // Must stay declared before m_db: members are initialised in declaration order, and the raw
    // handle is obtained through this one.
    ClipsState m_state;
    // Kept so the handler can reach the connection without locking; it runs during a step, when
    // the command already holds the lock.
    sqlite3* m_db;
    std::string m_marker;
};

TEST(LikeSearch, AStatementFailingPartWayFailsTheCommand) {
    clip_test::Library lib;
    add_rows(lib, library_rows());
    // Clip 3 is a title hit for "rust", so its tag gives the tag statement a row that belongs to
    // the answer.
    lib.exec("INSERT INTO tags (id, name, created_at) VALUES (1, 'lang', 1);"
             "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (3, 1, 1);");
    struct FailCase {
        std::string name;
        std::string marker;
        Search run;
    };
    // Each marker picks out one statement by a piece of its SQL, so rewording a query, or renaming
    // the alias in "c.url LIKE", means changing the marker too. Otherwise nothing is interrupted
    // and the case sees a normal answer.
    const std::vector<FailCase> cases{
        {"search_clips text pass", "content LIKE",
         [](auto& s) { return summary(ls::search_clips(s, "rust", none, none)); }},
        {"like", "title LIKE", [](auto& s) { return summary(ls::search_clips_like(s, "rust", none, none)); }},
        {"by_url", "url LIKE", [](auto& s) { return summary(ls::search_clips_by_url(s, "a.example", none, none)); }},
        // The title hits alone would look like a complete answer.
        {"url_and_text second statement", "content LIKE",
         [](auto& s) { return summary(ls::search_clips_url_and_text(s, "a.example", "rust", none, none)); }},
        {"fts", "content LIKE", [](auto& s) { return summary(ls::search_clips_fts(s, "rust", none, none, kNoIds)); }},
        {"with_access_time url pass", "c.url LIKE",
         [](auto& s) { return summary(ls::search_clips_with_access_time(s, "rust", none, none)); }},
        {"with_access_time text pass", "c.content LIKE",
         [](auto& s) { return summary(ls::search_clips_with_access_time(s, "rust", none, none)); }},
        {"with_access_time tag statement", "FROM clip_tags",
         [](auto& s) { return summary(ls::search_clips_with_access_time(s, "rust", none, none)); }},
    };
    for (const FailCase& c : cases) {
        // Lives for one pass of the loop, so the handler is gone before the next marker is
        // installed and before the calls after the loop.
        InterruptStatement interrupt(lib.state, c.marker);
        EXPECT_EQ(c.run(lib.state), "error: interrupted") << c.name;
    }
    // Nothing is left behind: the same calls answer again.
    EXPECT_EQ(summary(ls::search_clips_url_and_text(lib.state, "a.example", "rust", none, none)),
              "3:url+title:1 1:url+title:1 2:url+content:0.9");
}

// A clip whose save time is stored as text is left out of every answer, with
// a warning naming it; the rest of the answer stands.
TEST(LikeSearch, RowsThatDoNotMapAreSkippedWithAWarning) {
    clip_test::Library lib;
    add_rows(lib, {{1, "https://a.example/1", "solar", "solar", 100}});
    // SQLite stores 'yesterday' as text even in an integer column, because it cannot be converted.
    // The clip matches every search below and is the newest at 500, so it would come first if it
    // were not skipped.
    lib.exec("INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES "
             "(7, 'https://a.example/7', 'solar', 'solar', 'yesterday', 500)");
    const std::vector<std::pair<std::string, Search>> calls{
        {"search_clips", [](auto& s) { return ids(ls::search_clips(s, "solar", none, none)); }},
        {"like", [](auto& s) { return ids(ls::search_clips_like(s, "solar", none, none)); }},
        {"by_url", [](auto& s) { return ids(ls::search_clips_by_url(s, "a.example", none, none)); }},
        {"url_and_text", [](auto& s) { return ids(ls::search_clips_url_and_text(s, "a.example", "solar", none, none)); }},
        {"fts", [](auto& s) { return ids(ls::search_clips_fts(s, "solar", none, none, kNoIds)); }},
        {"with_access_time", [](auto& s) { return ids(ls::search_clips_with_access_time(s, "solar", none, none)); }},
    };
    for (const auto& [name, run] : calls) {
        // A new capture for each command keeps a warning from an earlier one from satisfying the
        // check.
        testing_support::LogCapture logs;
        EXPECT_EQ(run(lib.state), "1") << name;
        // Only a non-empty list is required, not one entry, since a command with several passes
        // can meet the same row more than once.
        auto warned = logs.matching("Skipped a clip row that could not be read");
        ASSERT_FALSE(warned.empty()) << name;
        EXPECT_NE(warned[0].find("clip_id=7"), std::string::npos) << warned[0];
    }

    // A tag whose name is stored as bytes: the clip keeps its other tags.
    lib.exec("INSERT INTO tags (id, name, created_at) VALUES (1, CAST('odd' AS BLOB), 1), (2, 'energy', 1);"
             "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (1, 1, 1), (1, 2, 1);");
    // Clip 7 is still in the library and can log its own warning during this call. Matching on the
    // tag message keeps the two apart, so exactly one entry can be expected.
    testing_support::LogCapture logs;
    auto hits = ls::search_clips_with_access_time(lib.state, "solar", none, none);
    ASSERT_TRUE(hits.ok()) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    ASSERT_EQ(hits->front().tags.size(), 1u);
    EXPECT_EQ(hits->front().tags[0].name, "energy");
    auto warned = logs.matching("Skipped a tag row that could not be read");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("clip_id=1"), std::string::npos) << warned[0];
}

// Every statement of every command leaves out a clip waiting for deletion,
// and finds it again once the deletion is undone.
TEST(LikeSearch, PendingDeletionsAreExcludedOnEveryPath) {
    clip_test::Library lib;
    add_rows(lib, {{4, "https://solar.example/4", "solar", "solar wind", 100, true}});
    // The expected text describes the second round, once the clip is visible. Each query is picked
    // to reach one path: "wind" occurs only in the text, "example" only in the address, and the
    // false flag keeps the text pass out.
    const std::vector<Case> paths{
        {"search_clips title", [](auto& s) { return summary(ls::search_clips(s, "solar", none, false)); }, "4:title:1"},
        {"search_clips text", [](auto& s) { return summary(ls::search_clips(s, "wind", none, none)); },
         "4:content:0.5"},
        {"like", [](auto& s) { return summary(ls::search_clips_like(s, "solar", none, none)); }, "4:title:1"},
        {"by_url", [](auto& s) { return summary(ls::search_clips_by_url(s, "solar", none, none)); }, "4:title:0.95"},
        {"url_and_text title",
         [](auto& s) { return summary(ls::search_clips_url_and_text(s, "solar.example", "solar", none, none)); },
         "4:url+title:1"},
        {"url_and_text text",
         [](auto& s) { return summary(ls::search_clips_url_and_text(s, "solar.example", "wind", none, none)); },
         "4:url+content:0.9"},
        {"fts", [](auto& s) { return summary(ls::search_clips_fts(s, "wind", none, none, kNoIds)); }, "4:content:0.5"},
        {"with_access_time title",
         [](auto& s) { return summary(ls::search_clips_with_access_time(s, "solar", none, false)); }, "4:title:1"},
        {"with_access_time url",
         [](auto& s) { return summary(ls::search_clips_with_access_time(s, "example", none, false)); }, "4:url:0.95"},
        {"with_access_time text",
         [](auto& s) { return summary(ls::search_clips_with_access_time(s, "wind", none, none)); }, "4:content:0.5"},
    };
    // The expected member is ignored here on purpose; while the clip is pending, every path must
    // answer with nothing.
    for (const Case& c : paths) EXPECT_EQ(c.run(lib.state), "") << c.name;

    lib.exec("DELETE FROM pending_clip_deletions");
    // Running the same list again shows that the empty answers came from the pending row and not
    // from queries that match nothing.
    run_cases(lib.state, paths);
}

}  // namespace
