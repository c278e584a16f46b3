// The tag commands through the real command table over a real library file:
// names under NOCASE, attach and detach with their events (sent after the
// lock is released), the listing of tags in use, a tag's clips, and the
// counting of tags over a search with a stand-in library search installed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>

#include "clip_fixture.h"
#include "clips/tags.h"
#include "config/app_config.h"
#include "util/text.h"

namespace {

using clip_test::Library;
using nlohmann::json;
using Counts = std::vector<std::pair<std::string, int64_t>>;

// gtest builds a new fixture object for every TEST_F, so each test has its own library and command
// table. Tests lean on that when they use literal tag ids: the first tag created gets 1, the next
// 2.
class Tags : public ::testing::Test {
protected:
    // Unwraps the "ok" value of a command that should succeed. A reply without it is recorded as a
    // non-fatal failure and a null json is returned, so the test runs on; tag() would then throw
    // when it reads a number from null.
    json ok(const std::string& name, json args = json::object()) {
        json r = commands.call(name, std::move(args));
        EXPECT_TRUE(r.contains("ok")) << name << ": " << r.dump();
        return r.value("ok", json());
    }
    json create(const std::string& name) { return commands.call("create_tag", {{"name", name}}); }
    // Creating a name that already exists also succeeds and yields the existing id, so this helper
    // does not prove that a row was added.
    int64_t tag(const std::string& name) { return ok("create_tag", {{"name", name}})["id"].get<int64_t>(); }
    void attach(int64_t clip, int64_t tag) { ok("add_tag_to_clip", {{"clipId", clip}, {"tagId", tag}}); }
    // Hands back the whole reply, not the unwrapped value, so callers can check for "err" as well
    // as "ok".
    json all_tags(json args = json::object()) { return commands.call("get_all_tags", std::move(args)); }
    // (name, usageCount) pairs of a listing reply.
    static Counts counts(const json& reply) {
        // Keeps the order of the reply, so comparing the result with a Counts list checks the
        // sorting as well as the numbers. An error reply has no "ok", and at() then throws, which
        // gtest reports as a failure.
        Counts out;
        for (const auto& t : reply.at("ok")) out.emplace_back(t["name"], t["usageCount"]);
        return out;
    }

    // Must stay above commands: members are built in declaration order, and commands is
    // constructed from lib.state.
    Library lib;
    clip_test::Commands commands{lib.state};
};

// The steps run in order over one library, so the ids in later rows depend on earlier ones. "
// Cooking  " makes id 1; "cooking" then finds that row and the reply keeps the stored spelling.
// SQLite's NOCASE folds just the ASCII letters, so "äpfel" and "Äpfel" become two tags, 3 and 4.
TEST_F(Tags, NamesFoldAsciiCaseOnlyAndAreTrimmed) {
    // The two rows with the missing id 99 fix the order of the checks in rename_tag: with a free
    // name the error is "Tag not found", but with "travel" the name clash is reported first.
    // Renaming tag 1 to "COOKING" must not clash with itself.
    struct Step {
        const char* what;
        std::string command;
        json args;
        json expected;  // {"ok": {id, name}} or {"err": text}
        // False for refused steps and for a create that merely finds an existing tag; true when a
        // row is added or renamed, even if the rename changes nothing but the case.
        bool event;
    } steps[] = {
        {"trimmed on create",
         "create_tag",
         {{"name", "  Cooking  "}},
         {{"ok", {{"id", 1}, {"name", "Cooking"}}}},
         true},
        {"same tag in another case",
         "create_tag",
         {{"name", "cooking"}},
         {{"ok", {{"id", 1}, {"name", "Cooking"}}}},
         false},
        {"first Travel", "create_tag", {{"name", "Travel"}}, {{"ok", {{"id", 2}, {"name", "Travel"}}}}, true},
        {"travel", "create_tag", {{"name", "travel"}}, {{"ok", {{"id", 2}, {"name", "Travel"}}}}, false},
        {"TRAVEL with blanks", "create_tag", {{"name", " TRAVEL "}}, {{"ok", {{"id", 2}, {"name", "Travel"}}}}, false},
        {"äpfel", "create_tag", {{"name", "äpfel"}}, {{"ok", {{"id", 3}, {"name", "äpfel"}}}}, true},
        {"Äpfel is not folded", "create_tag", {{"name", "Äpfel"}}, {{"ok", {{"id", 4}, {"name", "Äpfel"}}}}, true},
        {"tabs and an ideographic space",
         "create_tag",
         {{"name", " \t\u3000\n"}},
         {{"err", "Tag name cannot be empty"}},
         false},
        {"rename to blanks",
         "rename_tag",
         {{"tagId", 1}, {"newName", "   "}},
         {{"err", "Tag name cannot be empty"}},
         false},
        {"rename onto another tag",
         "rename_tag",
         {{"tagId", 2}, {"newName", "COOKING"}},
         {{"err", "Tag 'COOKING' already exists"}},
         false},
        {"rename to its own name in capitals",
         "rename_tag",
         {{"tagId", 1}, {"newName", " COOKING "}},
         {{"ok", {{"id", 1}, {"name", "COOKING"}}}},
         true},
        {"missing id, free name",
         "rename_tag",
         {{"tagId", 99}, {"newName", "Free"}},
         {{"err", "Tag not found"}},
         false},
        {"missing id, taken name",
         "rename_tag",
         {{"tagId", 99}, {"newName", "travel"}},
         {{"err", "Tag 'travel' already exists"}},
         false},
    };
    // -1 means no reply for tag 1 has been seen yet; the first one sets the value and later ones,
    // the rename included, are compared with it.
    int64_t cooking_created = -1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Without this, events left by an earlier step would be counted against the current one.
        commands.clear_events();
        json r = commands.call(s.command, s.args);
        const std::string event = s.command == "create_tag" ? "tag-created" : "tag-renamed";
        if (s.expected.contains("err")) {
            // Compares the entire reply, so an error may carry nothing besides its text.
            EXPECT_EQ(r, s.expected);
        } else {
            ASSERT_TRUE(r.contains("ok")) << r.dump();
            // Compared field by field because the reply also holds createdAt, which the table
            // cannot know in advance.
            EXPECT_EQ(r["ok"]["id"], s.expected["ok"]["id"]);
            EXPECT_EQ(r["ok"]["name"], s.expected["ok"]["name"]);
            // The stored creation time never changes.
            if (r["ok"]["id"] == 1) {
                if (cooking_created < 0) cooking_created = r["ok"]["createdAt"];
                EXPECT_EQ(r["ok"]["createdAt"], cooking_created);
            }
            if (s.event) {
                // Exactly one event, and its payload is the same object as the reply, createdAt
                // included.
                EXPECT_EQ(commands.events(event), std::vector<json>{r["ok"]});
            }
        }
        if (!s.event) {
            EXPECT_TRUE(commands.events(event).empty());
        }
    }
    // The last successful rename must have changed the stored spelling, not just the reply.
    EXPECT_EQ(lib.scalar<std::string>("SELECT name FROM tags WHERE id = 1"), "COOKING");
    // Cooking, Travel, äpfel and Äpfel: the refused and repeated steps added no rows.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM tags"), 4);
}

TEST_F(Tags, AttachAndDetachAlwaysAnnounceAfterTheLockIsReleased) {
    lib.insert_clip(1, "https://a.example/");
    // This is tag 1, the id that the direct INSERT below writes as a literal.
    const int64_t news = tag("News");
    // The listeners are set up after "News" was created, so the one for tag-created later holds a
    // single result, from "Second".
    clip_test::DatabaseListener added("clip-tag-added", lib.state);
    clip_test::DatabaseListener removed("clip-tag-removed", lib.state);
    clip_test::DatabaseListener created("tag-created", lib.state);
    clip_test::DatabaseListener renamed("tag-renamed", lib.state);

    // An existing pair keeps its time; both calls announce.
    lib.exec("INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (1, 1, 5)");
    // The pair is already stored with created_at 5. Both calls have to succeed without adding a
    // row or replacing the time, as the next two checks show.
    attach(1, news);
    attach(1, news);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clip_tags"), 1);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT created_at FROM clip_tags"), 5);
    // The added event is expected to embed the tag in the same form as get_clip_tags returns it,
    // so the expected payload is built from this reply.
    const json news_tag = ok("get_clip_tags", {{"clipId", 1}})[0];
    EXPECT_EQ(commands.events("clip-tag-added"),
              std::vector<json>(2, json{{"clipId", 1}, {"tag", news_tag}, {"tagId", news}}));

    commands.clear_events();
    // Neither clip 42 nor tag 42 exists. The error is SQLite's own message, and it appears only if
    // foreign keys are enforced on the connection, which SQLite normally leaves off.
    EXPECT_EQ(commands.call("add_tag_to_clip", {{"clipId", 42}, {"tagId", news}}),
              json({{"err", "FOREIGN KEY constraint failed"}}));
    EXPECT_EQ(commands.call("add_tag_to_clip", {{"clipId", 1}, {"tagId", 42}}),
              json({{"err", "FOREIGN KEY constraint failed"}}));
    // A refused attachment must not be announced.
    EXPECT_TRUE(commands.events("clip-tag-added").empty());

    // The second call finds nothing to delete yet succeeds and is announced too. Unlike the added
    // event, this payload has the two ids but no tag object.
    ok("remove_tag_from_clip", {{"clipId", 1}, {"tagId", news}});
    ok("remove_tag_from_clip", {{"clipId", 1}, {"tagId", news}});  // no such pair any more
    EXPECT_EQ(commands.events("clip-tag-removed"), std::vector<json>(2, json{{"clipId", 1}, {"tagId", news}}));
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM tags"), 1);  // the tag stays

    tag("Second");
    ok("rename_tag", {{"tagId", news}, {"newName", "Newer"}});
    // One result per announced call: two attachments, two removals, one creation and one rename.
    // The two foreign key failures leave no entry here.
    EXPECT_EQ(added.results(), std::vector<bool>(2, true));
    EXPECT_EQ(removed.results(), std::vector<bool>(2, true));
    EXPECT_EQ(created.results(), std::vector<bool>{true});
    EXPECT_EQ(renamed.results(), std::vector<bool>{true});
}

// Clip 4 carries apple and only-pending. While its deletion is pending, apple drops from 2 to 1
// and only-pending vanishes from the listing; undoing the request brings both back.
TEST_F(Tags, ListingCountsClipsInUseNotPending) {
    for (int id = 1; id <= 4; ++id) lib.insert_clip(id, "https://a.example/" + std::to_string(id));
    lib.exec("UPDATE clips SET archived_at = 50 WHERE id = 2");
    // Created out of alphabetical order on purpose of the check below: the listing must sort by
    // name without regard to case, which puts Banana between apple and cherry.
    const int64_t cherry = tag("cherry"), apple = tag("apple"), banana = tag("Banana");
    // Attached to no clip, so it must be missing from both plain listings; a listing over a search
    // would show it with 0.
    tag("unused");
    const int64_t pending = tag("only-pending");
    attach(1, cherry);
    attach(2, cherry);  // archived clips count
    attach(1, apple);
    attach(3, banana);
    attach(4, pending);
    attach(4, apple);
    ok("request_clip_deletion", {{"clipId", 4}});

    EXPECT_EQ(counts(all_tags()), (Counts{{"apple", 1}, {"Banana", 1}, {"cherry", 2}}));
    ok("undo_clip_deletion", {{"clipId", 4}});
    EXPECT_EQ(counts(all_tags()), (Counts{{"apple", 2}, {"Banana", 1}, {"cherry", 2}, {"only-pending", 1}}));
}

// Covers both directions of the relation: the tags of one clip sorted by name, and the clips of
// one tag sorted by saving time and then by id, newest first.
TEST_F(Tags, AClipsTagsAndATagsClips) {
    // Clips 1-4 share one saving second; 5 is newer, 6 archived, 7 pending.
    for (int id = 1; id <= 7; ++id) lib.insert_clip(id, "https://a.example/" + std::to_string(id));
    // Clip 7's pending row must hide it although its expires_at of 2 is a tiny value; clip 6 is to
    // be left out because it is archived.
    lib.exec(
        "UPDATE clips SET created_at = 200 WHERE id = 5; UPDATE clips SET archived_at = 1 WHERE id = 6;"
        "INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (7, 1, 2)");
    // Reading, b and A get the ids 1, 2 and 3; the attach calls further down use 2 and 3 as
    // literals.
    const int64_t t = tag("Reading");
    tag("b");
    tag("A");
    for (int id = 1; id <= 7; ++id) attach(id, t);
    attach(1, 2);
    attach(1, 3);

    std::vector<std::string> names;
    for (const auto& x : ok("get_clip_tags", {{"clipId", 1}})) names.push_back(x["name"]);
    // Case is ignored in the order: a plain byte comparison would give A, Reading, b.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "Reading"}));
    // An unknown clip yields an empty list, not an error.
    EXPECT_EQ(ok("get_clip_tags", {{"clipId", 99}}), json::array());

    // Takes json values, not integers, so that null can be passed for either argument.
    auto ids = [&](json limit, json offset) {
        std::vector<int64_t> out;
        for (const auto& c : ok("get_clips_by_tag", {{"tagId", t}, {"limit", limit}, {"offset", offset}}))
            out.push_back(c["id"]);
        return out;
    };
    // Null means no limit and no offset. Clip 5 leads with saving time 200, and 4 to 1 share one
    // time, so the id decides among them.
    EXPECT_EQ(ids(nullptr, nullptr), (std::vector<int64_t>{5, 4, 3, 2, 1}));
    // A negative limit also means no limit.
    EXPECT_EQ(ids(-1, 0), (std::vector<int64_t>{5, 4, 3, 2, 1}));
    // Pages over the shared second neither repeat nor skip.
    EXPECT_EQ(ids(2, 0), (std::vector<int64_t>{5, 4}));
    // The border between clips 4 and 3 falls inside the run of equal times; without the id as
    // second sort key the database would be free to order them differently for each page.
    EXPECT_EQ(ids(2, 2), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(ids(2, 4), (std::vector<int64_t>{1}));
    const json first = ok("get_clips_by_tag", {{"tagId", t}, {"limit", 1}, {"offset", 0}})[0];
    // Pins the number of keys in a listed clip, so a field added or lost shows up here.
    EXPECT_EQ(first.size(), 20u);
    EXPECT_EQ(first["createdAt"], 200);  // the clip's time, not the attachment's
}

// A library search over clip titles, standing in for the real one: keyword
// finds titles containing the query, the vector searches return set ids.
class SearchCounts : public Tags {
protected:
    // Builds data whose counts differ by search path. Titles with "rust" belong to clips 1 and 2,
    // giving rust 2 and go 1. The vector hits 2, 3, 3 reduce to clips 2 and 3, giving go 2 and
    // rust 1.
    void SetUp() override {
        for (int id = 1; id <= 4; ++id) lib.insert_clip(id, "https://a.example/" + std::to_string(id));
        lib.exec(
            "UPDATE clips SET title = 'rust and go' WHERE id IN (1, 2); UPDATE clips SET title = 'cooking' "
            "WHERE id = 3");
        rust = tag("rust");
        tag("Zebra");
        go = tag("go");
        attach(1, rust);
        attach(2, rust);
        attach(2, go);
        attach(3, go);

        clips::tags::LibrarySearch s;
        // Treats a query containing "://" as an address, which must then be searched by keyword.
        s.is_semantic_query_eligible = [](std::string_view q) { return q.find("://") == std::string_view::npos; };
        // Counts its calls so that tests can prove which paths skip the check; its error text is
        // expected to reach the reply unchanged.
        s.assert_library_search_index_ready = [this](clips::db::Connection&) -> util::Status {
            ++index_checks;
            if (!index_ready) return util::err("LIBRARY_SEARCH_INDEX_NOT_READY: 1/4");
            return {};
        };
        // This lambda is a coroutine and reaches the fixture through its closure object, so that
        // object must outlive the task. It does as long as the search stays installed.
        s.embed_search_query = [this](std::string q) -> runtime::Task<util::Result<std::vector<float>>> {
            ++embeds;
            // Awaited with the lock free: another thread gets it at once.
            auto done = std::make_shared<std::promise<void>>();
            auto got = done->get_future();
            // The detached thread owns copies of the state and the promise, so it can outlive this
            // function if the lock is not given up in time.
            std::thread([state = lib.state, done] {
                (void)state.lock();
                done->set_value();
            }).detach();
            // If the command still held the lock while embedding, the thread would be stuck and
            // the wait would end in a timeout after two seconds, leaving this false.
            lock_free_while_embedding = got.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
            // Encodes the length of the text received, so a test can tell from the vector whether
            // the query was trimmed before embedding.
            co_return std::vector<float>{static_cast<float>(q.size())};
        };
        // Captures this and is copied into the three searches below. The mutex guards calls and
        // last; searches() takes the same one.
        auto record = [this](const char* which, const clips::tags::SearchRequest& r) {
            std::lock_guard lk(mu);
            calls.push_back(which);
            last = r;
        };
        s.keyword_search = [record](clips::db::Connection& conn,
                                    const clips::tags::SearchRequest& r) -> clips::tags::MatchedClipIds {
            record("keyword", r);
            // instr() looks for a case-sensitive substring, with the blanks around the query
            // removed first.
            auto ids = conn.query_all(
                "SELECT id FROM clips WHERE instr(title, ?1) > 0",
                [](const clips::db::Statement& st) { return st.column_int64(0); },
                std::string(util::trim_white_space(r.query)));
            if (!ids.ok()) return util::err(ids.error());
            return std::move(ids).value();
        };
        // Ignores the query and returns the preset hits, duplicates included.
        s.vector_search = [this, record](clips::db::Connection&,
                                         const clips::tags::SearchRequest& r) -> clips::tags::MatchedClipIds {
            record("semantic", r);
            return semantic_hits;
        };
        s.search_hybrid_matches = [this, record](clips::db::Connection&,
                                                 const clips::tags::SearchRequest& r) -> clips::tags::MatchedClipIds {
            record("hybrid", r);
            return semantic_hits;
        };
        // The installed search is shared state outside the fixture, so the one it replaces is kept
        // for TearDown.
        previous = clips::tags::set_library_search(std::move(s));
    }
    // The lambdas hold a pointer to this fixture; left installed, they would point to a destroyed
    // object in the next test.
    void TearDown() override { clips::tags::set_library_search(std::move(previous)); }
    std::vector<std::string> searches() {
        std::lock_guard lk(mu);
        return calls;
    }

    int64_t rust = 0, go = 0;
    bool index_ready = true;
    std::atomic<int> index_checks{0}, embeds{0};
    std::atomic<bool> lock_free_while_embedding{false};
    // Clip 3 stands here twice to check that a repeated hit is counted once.
    std::vector<int64_t> semantic_hits{2, 3, 3};
    std::mutex mu;
    std::vector<std::string> calls;
    clips::tags::SearchRequest last;
    clips::tags::LibrarySearch previous;
};

// Walks the choice of search path. Besides the counts, each case checks which search ran and how
// often the index was asked for, so a right number reached by the wrong path fails too.
TEST_F(SearchCounts, ModesFallbacksAndCounts) {
    testing_support::ScopedHome home;  // default settings: search by meaning on
    std::string words64;
    for (int i = 0; i < 64; ++i) words64 += "w ";
    // words64 ends in a blank that adds no word, so the last w is the 65th.
    const std::string words65 = words64 + "\u3000w";
    // A search lists tags without a match as well, which is how Zebra appears here but not in the
    // plain listing.
    const Counts none{{"go", 0}, {"rust", 0}, {"Zebra", 0}};
    struct Case {
        const char* what;
        json args;
        bool index_ready;
        std::string error;  // empty: the counts are expected
        Counts expected;
        std::vector<std::string> searches;
        // The keyword cases with the index not ready expect 0, proving that this path does not
        // depend on it. The refused 65-word queries expect 0 as well: the limit comes before the
        // index check.
        int index_checks;
    } cases[] = {
        {"keyword",
         {{"searchQuery", "rust"}, {"searchMode", "keyword"}},
         false,
         "",
         {{"go", 1}, {"rust", 2}, {"Zebra", 0}},
         {"keyword"},
         0},
        {"nothing found: every tag with 0",
         {{"searchQuery", "absent"}, {"searchMode", "keyword"}},
         true,
         "",
         none,
         {"keyword"},
         0},
        {"an address in hybrid runs by keyword, no index needed",
         {{"searchQuery", "https://a.example/"}},
         false,
         "",
         none,
         {"keyword"},
         0},
        {"semantic with the index incomplete",
         {{"searchQuery", "rust"}, {"searchMode", "semantic"}},
         false,
         "LIBRARY_SEARCH_INDEX_NOT_READY: 1/4",
         {},
         {},
         1},
        {"semantic counts distinct matches",
         {{"searchQuery", "rust"}, {"searchMode", "semantic"}},
         true,
         "",
         {{"go", 2}, {"rust", 1}, {"Zebra", 0}},
         {"semantic"},
         1},
        {"an unknown mode is hybrid",
         {{"searchQuery", "rust"}, {"searchMode", "Semantic"}},
         true,
         "",
         {{"go", 2}, {"rust", 1}, {"Zebra", 0}},
         {"hybrid"},
         1},
        {"blanks only: the plain listing",
         {{"searchQuery", " \t "}, {"searchMode", "semantic"}},
         false,
         "",
         {{"go", 2}, {"rust", 2}},
         {},
         0},
        {"65 words are refused, keyword",
         {{"searchQuery", words65}, {"searchMode", "keyword"}},
         true,
         "Search query has too many words (at most 64)",
         {},
         {},
         0},
        {"65 words are refused, semantic",
         {{"searchQuery", words65}, {"searchMode", "semantic"}},
         true,
         "Search query has too many words (at most 64)",
         {},
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        index_ready = c.index_ready;
        // The counter and the recorded calls are shared by the whole fixture and must start empty
        // for each case.
        index_checks = 0;
        {
            std::lock_guard lk(mu);
            calls.clear();
        }
        json r = all_tags(c.args);
        if (!c.error.empty()) {
            EXPECT_EQ(r, json({{"err", c.error}}));
        } else {
            ASSERT_TRUE(r.contains("ok")) << r.dump();
            EXPECT_EQ(counts(r), c.expected);
        }
        EXPECT_EQ(searches(), c.searches);
        EXPECT_EQ(index_checks, c.index_checks);
    }
    // Starts as false, so it also shows that at least one case reached the embedding step.
    EXPECT_TRUE(lock_free_while_embedding);

    // 64 words pass the limit (and find nothing).
    EXPECT_TRUE(all_tags({{"searchQuery", words64}, {"searchMode", "semantic"}}).contains("ok"));
}

TEST_F(SearchCounts, TheRequestCarriesQueryTargetsThresholdAndVector) {
    testing_support::ScopedHome home;
    // No mode is given, so the request must arrive as hybrid.
    ASSERT_TRUE(all_tags({{"searchQuery", " rust "}, {"semanticSearchThreshold", 0.1}}).contains("ok"));
    EXPECT_EQ(last.query, " rust ");  // untrimmed, as received
    EXPECT_EQ(last.mode, clips::SearchMode::Hybrid);
    EXPECT_EQ(last.targets, std::vector<std::string>{"all"});
    // The threshold comes as a JSON double and is compared as the nearest float.
    EXPECT_EQ(last.min_score, 0.1f);
    // " rust " has six characters with its blanks, so the untrimmed text was embedded.
    EXPECT_EQ(last.embedding, std::vector<float>{6.0f});

    ASSERT_TRUE(all_tags({{"searchQuery", "rust"}, {"searchMode", "keyword"}, {"searchTargets", {"starred", "inbox"}}})
                    .contains("ok"));
    // Explicit targets arrive in the order given, whereas the call above without any received
    // "all".
    EXPECT_EQ(last.targets, (std::vector<std::string>{"starred", "inbox"}));
    // The first request filled both optionals; a keyword search without a threshold must leave
    // them empty.
    EXPECT_FALSE(last.min_score.has_value());
    EXPECT_FALSE(last.embedding.has_value());
}

TEST_F(SearchCounts, SemanticSearchSwitchedOffCountsByKeywordWithoutTheIndex) {
    // Needed before settings are saved, so that they are written to the temporary home.
    testing_support::ScopedHome home;
    config::AppConfig settings = config::AppConfig::defaults();
    settings.enable_semantic_search = false;
    ASSERT_TRUE(config::save_app_config(settings).ok());
    // If either mode still asked for the index, the reply would be an error and counts() would
    // throw.
    index_ready = false;
    for (const char* mode : {"semantic", "hybrid"}) {
        SCOPED_TRACE(mode);
        json r = all_tags({{"searchQuery", "rust"}, {"searchMode", mode}});
        EXPECT_EQ(counts(r), (Counts{{"go", 1}, {"rust", 2}, {"Zebra", 0}}));
    }
    EXPECT_EQ(searches(), (std::vector<std::string>{"keyword", "keyword"}));
    EXPECT_EQ(index_checks, 0);
    EXPECT_EQ(embeds, 0);
}

TEST_F(SearchCounts, MatchesBindAsOneValueAtAnySize) {
    // A connection that takes at most 10 bound values still counts 50 matches.
    sqlite3_limit(lib.state.db->lock()->raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 10);
    std::vector<int64_t> matched;
    // Cycles through 2, 3, 4, 1, so the 50 values name just four clips, many times over.
    for (int64_t id = 1; id <= 50; ++id) matched.push_back(id % 4 + 1);
    // The guard used to set the limit was a temporary and is gone by now, so the lock can be taken
    // again.
    auto db = lib.state.lock();
    auto r = clips::tags::count_tags_for_matches(*db, matched);
    ASSERT_TRUE(r.ok()) << r.error();
    Counts got;
    for (const auto& t : *r) got.emplace_back(t.name, t.usage_count);
    // Repeats do not inflate the numbers: go is on clips 2 and 3, rust on 1 and 2.
    EXPECT_EQ(got, (Counts{{"go", 2}, {"rust", 2}, {"Zebra", 0}}));
}

// Calls the counting directly with no embedding in the request, which the command path would have
// supplied. Each mode has its own error text.
TEST_F(SearchCounts, MissingVectorsAndAMissingSearch) {
    auto db = lib.state.lock();
    clips::tags::SearchRequest r;
    r.mode = clips::SearchMode::Semantic;
    auto search = clips::tags::library_search();
    EXPECT_EQ(clips::tags::get_all_tags_for_search(*db, r, search).error(), "Missing semantic query embedding");
    r.mode = clips::SearchMode::Hybrid;
    EXPECT_EQ(clips::tags::get_all_tags_for_search(*db, r, search).error(), "Missing hybrid query embedding");
}

TEST_F(Tags, WithoutALibrarySearchOnlyTheQueryPathRefuses) {
    // Installs an empty search, so no callback is set.
    auto previous = clips::tags::set_library_search({});
    tag("x");
    EXPECT_EQ(all_tags({{"searchQuery", "x"}}), json({{"err", clips::tags::kLibrarySearchUnavailable}}));
    // A blank query counts as no query and takes the plain listing, which needs no library search.
    EXPECT_TRUE(all_tags({{"searchQuery", "  "}}).contains("ok"));
    // Restored by hand because this fixture has no TearDown for it; the checks above are EXPECTs,
    // so a failed one still gets here.
    clips::tags::set_library_search(std::move(previous));
}

}  // namespace
