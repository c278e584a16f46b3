// Saved searches and the confirmed deletion of a tag, through the real
// command table over real library files: one created fresh and one laid out
// as the release of schema version 11 left it and migrated on open, so the
// table, its unique definition index and its constraints are the ones the
// upgrade builds. Failing statements are forced with triggers the tests
// create.
#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "clips/saved_searches.h"

namespace {

using clip_test::Library;
using nlohmann::json;

// Sent without a useful payload, so the tests count these events and do not look inside them.
constexpr const char* kChanged = "library-saved-searches-changed";

struct LibraryKind {
    const char* name;
    // Empty for a library created with the current schema, otherwise the schema version to lay out
    // and migrate from.
    std::optional<int> from_version;
};
// Lets GoogleTest show the name of the kind in its messages instead of raw bytes.
void PrintTo(const LibraryKind& k, std::ostream* os) { *os << k.name; }

// Each test gets its own library and command table. The members are built before SetUp runs, so
// the library is already created or migrated when the clock is fixed.
class SavedSearches : public ::testing::TestWithParam<LibraryKind> {
protected:
    // With the clock held at 1000, createdAt and updatedAt can be compared exactly. A test that
    // moves it to 2000 can then tell a rewritten time from one left alone.
    void SetUp() override { clips::db::testing::set_fixed_now(1000); }
    // The fixed time lives outside the fixture, so it has to be released here or it would carry
    // over into tests that follow in the same process.
    void TearDown() override { clips::db::testing::set_fixed_now(std::nullopt); }

    // A create input; the name is left out unless given.
    static json def(const std::string& query, const std::string& mode = "keyword",
                    std::vector<std::string> targets = {"all"}, json tag = nullptr) {
        // The targets come in as a vector so that an empty list becomes the JSON array [] and not
        // null. The tagId key is present even without a tag, with the value null.
        return json{{"query", query}, {"searchMode", mode}, {"searchTargets", targets}, {"tagId", tag}};
    }
    // Works on a copy, so the input passed in stays without a name. Passing nullptr stores an
    // explicit null, which is a different input from leaving the key out.
    static json named(json input, json name) {
        input["name"] = std::move(name);
        return input;
    }
    json create(const json& input) { return commands.call("create_library_saved_search", {{"input", input}}); }
    json update(int64_t id, const json& input) {
        return commands.call("update_library_saved_search", {{"id", id}, {"input", input}});
    }
    json reorder(const std::vector<int64_t>& ids) {
        return commands.call("reorder_library_saved_searches", {{"orderedIds", ids}});
    }
    // Returns -1 after recording the failure, so a refused create does not throw while the id is
    // read and the test goes on to its own checks.
    int64_t create_id(const json& input) {
        json r = create(input);
        EXPECT_TRUE(r.contains("ok")) << r.dump();
        return r.contains("ok") ? r["ok"]["savedSearch"]["id"].get<int64_t>() : -1;
    }
    // Counts from the start of the test or from the last clear_events, so the creates made during
    // a test's preparation are included unless they were cleared.
    size_t changed_events() const { return commands.events(kChanged).size(); }
    // Both tables a failed command must leave alone, one text per row.
    std::vector<std::string> tables() {
        std::vector<std::string> rows;
        // Appends the rows of one query. The text literal selected first marks which table a row
        // came from, and the ORDER BY in each query makes two dumps comparable row by row.
        auto dump = [&](const std::string& sql) {
            // The lock is a temporary that ends with this statement, so the next query or command
            // can take it again.
            auto got = lib.state.lock()->query_all(sql, [](const clips::db::Statement& st) {
                std::string row;
                // Joins the columns with bars and writes NULL for a null, which keeps a missing
                // tag_id apart from an empty text.
                for (int i = 0; i < st.column_count(); ++i)
                    row += (i ? "|" : "") + (st.column_is_null(i) ? std::string("NULL") : st.column_text(i));
                return row;
            });
            EXPECT_TRUE(got.ok()) << sql;
            if (got.ok()) rows.insert(rows.end(), got->begin(), got->end());
        };
        // Selecting every column means that a change to a position or a time shows up as well as a
        // lost row.
        dump("SELECT 'ss', * FROM library_saved_searches ORDER BY id");
        dump("SELECT 'tag', * FROM tags ORDER BY id");
        dump("SELECT 'ct', * FROM clip_tags ORDER BY clip_id, tag_id");
        return rows;
    }

    // Must stay declared before commands, which is built from lib.state; members are constructed
    // in this order and destroyed in the reverse one.
    Library lib{GetParam().from_version};
    clip_test::Commands commands{lib.state};
};

// Runs each SavedSearches test once per kind, so expectations have to hold for the fresh and the
// migrated schema alike.
INSTANTIATE_TEST_SUITE_P(Libraries, SavedSearches,
                         ::testing::Values(LibraryKind{"Fresh", std::nullopt}, LibraryKind{"FromVersion11", 11}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case sends one input and expects either the stored form or a code text. The cases share one
// library, so every accepted case needs a definition of its own: a repeated one would come back
// with created false and no event.
TEST_P(SavedSearches, CreateStoresTheCanonicalDefinition) {
    struct Case {
        const char* what;
        json input;
        json expected;  // {name, query, searchMode, searchTargets} or the code text
        std::string stored_targets = "";
    } cases[] = {
        {"targets trimmed, lowered, read_later as inbox, as a set in fixed order",
         named(def("energy", "keyword", {" Starred ", "READ_LATER", "inbox"}), "Energy"),
         {{"name", "Energy"}, {"query", "energy"}, {"searchMode", "keyword"}, {"searchTargets", {"inbox", "starred"}}},
         R"(["inbox","starred"])"},
        {"all wins over the others",
         def("wind", "keyword", {"all", "starred"}),
         {{"name", "wind"}, {"query", "wind"}, {"searchMode", "keyword"}, {"searchTargets", {"all"}}},
         R"(["all"])"},
        {"every member in fixed order",
         def("tide", "semantic", {"highlighted", "archived", "starred", "inbox"}),
         {{"name", "tide"},
          {"query", "tide"},
          {"searchMode", "semantic"},
          {"searchTargets", {"inbox", "starred", "archived", "highlighted"}}},
         R"(["inbox","starred","archived","highlighted"])"},
        {"mode trimmed and lowered",
         def("rain", " Hybrid ", {"starred"}),
         {{"name", "rain"}, {"query", "rain"}, {"searchMode", "hybrid"}, {"searchTargets", {"starred"}}}},
        {"a null name is the trimmed query",
         named(def("  climate  "), nullptr),
         {{"name", "climate"}, {"query", "climate"}, {"searchMode", "keyword"}, {"searchTargets", {"all"}}}},
        {"a given name is trimmed of every White_Space",
         named(def("\u3000snow\u00a0"), "\tSnow days\u2003"),
         {{"name", "Snow days"}, {"query", "snow"}, {"searchMode", "keyword"}, {"searchTargets", {"all"}}}},
        {"only blank targets", def("a", "keyword", {"", "  "}), "SAVED_SEARCH_TARGETS_REQUIRED"},
        {"no targets", def("a", "keyword", {}), "SAVED_SEARCH_TARGETS_REQUIRED"},
        {"one unknown target among valid ones", def("a", "keyword", {"starred", "unread"}),
         "INVALID_SAVED_SEARCH_TARGET"},
        {"empty mode", def("a", ""), "INVALID_SAVED_SEARCH_MODE"},
        {"mode outside the three", def("a", "fuzzy"), "INVALID_SAVED_SEARCH_MODE"},
        {"blank query and blank name: the query first", named(def(" \n "), "  "), "SAVED_SEARCH_QUERY_REQUIRED"},
        {"a given blank name", named(def("a"), "\u3000"), "SAVED_SEARCH_NAME_REQUIRED"},
        // The order of the checks: each case fails two of them.
        {"name before mode", named(def("a", "fuzzy"), " "), "SAVED_SEARCH_NAME_REQUIRED"},
        {"mode before targets", def("a", "fuzzy", {"unread"}), "INVALID_SAVED_SEARCH_MODE"},
        {"targets before tag", def("a", "keyword", {"unread"}, 99999), "INVALID_SAVED_SEARCH_TARGET"},
    };
    // The tables and the event count are taken afresh for each case, because the accepted cases
    // before it have added rows and events.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = tables();
        const size_t events = changed_events();
        json r = create(c.input);
        // A text as the expected value marks a refusal: the code comes back as err, the tables are
        // as before and no event is sent.
        if (c.expected.is_string()) {
            // The extra parentheses are needed because the macro would otherwise split its
            // arguments at the commas inside the braces.
            EXPECT_EQ(r, (json{{"err", c.expected}}));
            EXPECT_EQ(tables(), before);
            EXPECT_EQ(changed_events(), events);
            continue;
        }
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        const json& saved = r["ok"]["savedSearch"];
        EXPECT_TRUE(r["ok"]["created"].get<bool>());
        // Compares just the keys listed in the case, which leaves the id and position free; these
        // depend on the cases before it.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(saved[key], value) << key;
        EXPECT_EQ(saved["tagId"], nullptr);
        EXPECT_EQ(saved["createdAt"], 1000);
        EXPECT_EQ(saved["updatedAt"], 1000);
        EXPECT_EQ(changed_events(), events + 1);
        if (!c.stored_targets.empty()) {
            // The reply shows the targets as parsed values, so the text in the column is read
            // directly to check its order and spelling as well. Cases that give no stored text
            // skip this.
            EXPECT_EQ(lib.scalar<std::string>("SELECT search_targets_json FROM library_saved_searches WHERE id = ?1",
                                              saved["id"].get<int64_t>()),
                      c.stored_targets);
        }
    }
}

// Two inputs are the same search when query, mode, targets and tag agree after normalising. The
// name takes no part, and the query keeps its letter case, so climate and Climate are two
// searches.
TEST_P(SavedSearches, TheDefinitionIsTheIdentityNotTheName) {
    // The tag has to exist before the tagged cases run, since a create naming an unknown tag is
    // refused.
    lib.exec("INSERT INTO tags (id, name, created_at) VALUES (5, 'Energy', 1)");
    const int64_t first = create_id(named(def("climate"), "Climate A"));
    struct Case {
        const char* what;
        json input;
        int64_t id;  // 0: a new row
        bool created;
    } cases[] = {
        {"same definition under another name", named(def("climate"), "Other"), first, false},
        {"blanks around the query", def(" climate\t"), first, false},
        {"targets in another case", def("climate", "keyword", {"ALL"}), first, false},
        {"letter case makes another query", def("Climate"), 0, true},
        {"another mode", def("climate", "semantic"), 0, true},
        {"with a tag", def("climate", "keyword", {"all"}, 5), 0, true},
        {"the tagged one again", named(def("climate", "keyword", {"all"}, 5), "again"), 0, false},
        {"no tag again", named(def("climate", "keyword", {"all"}, nullptr), "again"), first, false},
    };
    // Holds the id given to the tagged search, which is not known when the table of cases is
    // written; the later case that repeats the definition is compared with it.
    int64_t tagged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = tables();
        const size_t events = changed_events();
        json r = create(c.input);
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        const json& saved = r["ok"]["savedSearch"];
        EXPECT_EQ(r["ok"]["created"], c.created);
        // An id of 0 skips this check. That covers the new rows and also the repeated tagged
        // search, which is checked against tagged below.
        if (c.id) {
            EXPECT_EQ(saved["id"], c.id);
        }
        // The two tagged cases are picked out by their description, so rewording one of them in
        // the table means changing it here too.
        if (std::string(c.what) == "with a tag") tagged = saved["id"];
        if (std::string(c.what) == "the tagged one again") {
            EXPECT_EQ(saved["id"], tagged);
        }
        if (c.created) {
            EXPECT_EQ(changed_events(), events + 1);
        } else {
            // The stored one comes back untouched: its name, position, times.
            EXPECT_EQ(tables(), before);
            EXPECT_EQ(changed_events(), events);
            // The first case asks for the name Other, and the reply must still carry the name
            // stored at first.
            EXPECT_NE(saved["name"], "Other");
        }
    }
    // Four rows: the first search, the one with a capital letter, the semantic one and the tagged
    // one. The repeats added none.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM library_saved_searches"), 4);

    // The tag is checked before the duplicate: a stored row naming a tag
    // that is gone (written with the foreign keys off) is not returned.
    lib.exec("PRAGMA foreign_keys = OFF;"
             "INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, tag_id, created_at, "
             "updated_at, position) VALUES ('orphan', 'climate', 'keyword', '[\"all\"]', 99999, 1, 1, 9);"
             "PRAGMA foreign_keys = ON");
    // This input matches the orphan row exactly, so a duplicate lookup made first would answer
    // with that row and created false.
    EXPECT_EQ(create(def("climate", "keyword", {"all"}, 99999)), (json{{"err", "TAG_NOT_FOUND"}}));
}

// The order of checks differs from create: here a blank name is reported ahead of a blank query. A
// taken definition is reported ahead of a missing id, as the last two cases show.
TEST_P(SavedSearches, UpdateChecksNameFirstAndRefusesAnotherDefinition) {
    const int64_t climate = create_id(def("climate"));
    const int64_t solar = create_id(named(def("solar", "hybrid", {"starred"}), "Solar"));
    // Read before the refused updates, to be compared after the accepted one at the end of the
    // test.
    const int64_t climate_position =
        lib.scalar<int64_t>("SELECT position FROM library_saved_searches WHERE id = ?1", climate);
    // Each input is valid up to the fault it names, or holds two faults to show which is reported.
    // The one aimed at another search uses spaces and capitals, so it collides only once
    // normalised.
    struct Case {
        const char* what;
        int64_t id;
        json input;
        const char* error;
    } cases[] = {
        {"blank name and blank query: the name first", climate, named(def("  "), " "), "SAVED_SEARCH_NAME_REQUIRED"},
        {"blank query", climate, named(def("  "), "n"), "SAVED_SEARCH_QUERY_REQUIRED"},
        {"bad mode", climate, named(def("climate", "Fuzzy"), "n"), "INVALID_SAVED_SEARCH_MODE"},
        {"bad target", climate, named(def("climate", "keyword", {"later"}), "n"), "INVALID_SAVED_SEARCH_TARGET"},
        {"unknown tag", climate, named(def("climate", "keyword", {"all"}, 99999), "n"), "TAG_NOT_FOUND"},
        {"onto another search's definition", climate, named(def(" solar ", "HYBRID", {"STARRED"}), "n"),
         "SAVED_SEARCH_DEFINITION_EXISTS"},
        {"missing id, free definition", 999, named(def("nowhere"), "n"), "SAVED_SEARCH_NOT_FOUND"},
        {"missing id, taken definition", 999, named(def("climate"), "n"), "SAVED_SEARCH_DEFINITION_EXISTS"},
    };
    // Refusals leave no trace, so the cases can run in a row on the same two searches.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = tables();
        const size_t events = changed_events();
        EXPECT_EQ(update(c.id, c.input), (json{{"err", c.error}}));
        EXPECT_EQ(tables(), before);
        EXPECT_EQ(changed_events(), events);
    }

    // A rename keeps its own definition: only the name and updated_at move.
    clips::db::testing::set_fixed_now(2000);
    // The definition sent is the one this search already holds. It must not count as a collision
    // with itself, or no search could be renamed.
    json renamed = update(solar, named(def("solar", "hybrid", {"starred"}), "  Sun  "));
    ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
    // The whole record is compared: createdAt stays at 1000, updatedAt takes the new clock, and
    // the position remains -1 because this was the second search created.
    EXPECT_EQ(renamed["ok"], (json{{"id", solar},
                                   {"name", "Sun"},
                                   {"query", "solar"},
                                   {"searchMode", "hybrid"},
                                   {"searchTargets", {"starred"}},
                                   {"tagId", nullptr},
                                   {"createdAt", 1000},
                                   {"updatedAt", 2000},
                                   {"position", -1}}));
    // Two creates and one rename; the refused updates added no event.
    EXPECT_EQ(changed_events(), 3u);

    // A new definition is stored canonically; the position stays.
    json moved = update(climate, named(def("weather", "SEMANTIC", {"read_later", "highlighted"}), "Weather"));
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    // read_later is stored as inbox, and the list follows the fixed order and not the order sent.
    EXPECT_EQ(moved["ok"]["searchTargets"], (json{"inbox", "highlighted"}));
    EXPECT_EQ(moved["ok"]["searchMode"], "semantic");
    // Changing what a search looks for must not move it in the list.
    EXPECT_EQ(moved["ok"]["position"], climate_position);
    EXPECT_EQ(moved["ok"]["createdAt"], 1000);
}

// A new search is placed one below the lowest position, so it heads the list without rewriting the
// other rows. A reorder then numbers them from 0 in the order given.
TEST_P(SavedSearches, NewSearchesHeadTheListAndReorderRenumbers) {
    const int64_t a = create_id(def("a"));
    const int64_t b = create_id(def("b"));
    const int64_t c = create_id(def("c"));
    // Returns pairs of id and position in the order of the reply, so one comparison covers both
    // the sorting and the numbers.
    auto positions = [&] {
        std::vector<std::pair<int64_t, int64_t>> out;
        // Kept in a named variable because a loop over .at("ok") of a temporary reply would read
        // it after it was destroyed.
        const json list = commands.call("get_library_saved_searches");
        for (const auto& s : list.at("ok")) out.emplace_back(s["id"], s["position"]);
        return out;
    };
    using P = std::vector<std::pair<int64_t, int64_t>>;
    // a gets 0 in the empty list, b goes to -1 and c to -2.
    EXPECT_EQ(positions(), (P{{c, -2}, {b, -1}, {a, 0}}));

    // The order must name each stored id exactly once. {a, b, b} has the right length but lacks c,
    // and {a, b, c, c} holds every id but one twice, so neither a count nor a membership test
    // alone would refuse both.
    struct Bad {
        const char* what;
        std::vector<int64_t> ids;
    } bad[] = {
        {"an id missing", {b, c}},
        {"an unknown id", {a, b, 99}},
        {"a repeated id", {a, b, b}},
        {"a repeated id besides all", {a, b, c, c}},
        {"empty while searches exist", {}},
    };
    for (const auto& x : bad) {
        SCOPED_TRACE(x.what);
        const auto before = tables();
        EXPECT_EQ(reorder(x.ids), (json{{"err", "SAVED_SEARCH_ORDER_INVALID"}}));
        EXPECT_EQ(tables(), before);
    }
    // The three creates; a refused order sends nothing.
    EXPECT_EQ(changed_events(), 3u);

    // The clock moves on so that the check of updated_at below could show a write by the reorder.
    clips::db::testing::set_fixed_now(2000);
    EXPECT_EQ(reorder({b, c, a}), (json{{"ok", nullptr}}));
    EXPECT_EQ(changed_events(), 4u);
    EXPECT_EQ(positions(), (P{{b, 0}, {c, 1}, {a, 2}}));
    // Still 1000: moving a search is not an edit of it, so its time stays.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT MAX(updated_at) FROM library_saved_searches"), 1000);
    // The lowest position is 0 after the renumbering, so the new search gets -1 and the others
    // keep their numbers.
    const int64_t d = create_id(def("d"));
    EXPECT_EQ(positions(), (P{{d, -1}, {b, 0}, {c, 1}, {a, 2}}));

    // A write failing half-way undoes the writes before it.
    lib.exec("CREATE TRIGGER test_fail_position BEFORE UPDATE OF position ON library_saved_searches "
             "WHEN NEW.id = " + std::to_string(a) + " BEGIN SELECT RAISE(ABORT, 'forced'); END");
    // Taken after the trigger is in place, with d at -1, b at 0, c at 1 and a at 2.
    const auto before = tables();
    const size_t events = changed_events();
    // The trigger refuses the new position of a, which stands last here, so writes made in list
    // order have already moved the other three when it fires.
    EXPECT_EQ(reorder({d, c, b, a}), (json{{"err", "SAVED_SEARCH_STORAGE_ERROR"}}));
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(changed_events(), events);
    // Autocommit is on again when no transaction is left open. One left behind by the failure
    // would swallow the writes of later commands.
    EXPECT_TRUE(lib.state.lock()->autocommit());
}

// An empty order does name every search when there are none, so it is accepted, unlike the empty
// order while searches exist.
TEST_P(SavedSearches, EmptyReorderOfAnEmptyListSucceeds) {
    EXPECT_EQ(reorder({}), (json{{"ok", nullptr}}));
    // The event is sent for an accepted reorder even though no row changed.
    EXPECT_EQ(changed_events(), 1u);
    // The first search in an empty list starts at 0, not -1.
    EXPECT_EQ(create(def("first"))["ok"]["savedSearch"]["position"], 0);
}

TEST_P(SavedSearches, DeleteAndIdsThatAreNeverReused) {
    const int64_t a = create_id(def("a"));
    const int64_t b = create_id(def("b"));
    // Created after the two creates, so the deletion below is the first event it can hear.
    clip_test::DatabaseListener listener(kChanged, lib.state);
    EXPECT_EQ(commands.call("delete_library_saved_search", {{"id", b}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(commands.call("delete_library_saved_search", {{"id", b}}), (json{{"err", "SAVED_SEARCH_NOT_FOUND"}}));
    // Two creates and one successful deletion; the second attempt finds no row and sends nothing.
    EXPECT_EQ(changed_events(), 3u);
    // The event went out after the lock was released.
    EXPECT_EQ(listener.results(), std::vector<bool>{true});
    // The same definition again gets a new id.
    EXPECT_GT(create_id(def("b")), b);
    json ids;
    const json list = commands.call("get_library_saved_searches");
    for (const auto& s : list.at("ok")) ids.push_back(s["id"]);
    // The new row has the id after b and heads the list at position -1, in front of a at 0.
    EXPECT_EQ(ids, (json{b + 1, a}));
}

// The stored text is valid JSON but holds numbers. Reading it has to fail as a whole instead of
// skipping the row or dropping its targets.
TEST_P(SavedSearches, AStoredTargetListThatIsNoListOfTextsIsAStorageError) {
    lib.exec("INSERT INTO tags (id, name, created_at) VALUES (1, 'Energy', 1)");
    // A sound row stands beside the broken one, so the error from the list command shows that one
    // unreadable row fails the whole reply.
    create_id(def("fine"));
    // Written by SQL because a create would not produce such a list. It names tag 1, which brings
    // the row into that tag's impact as well.
    lib.exec("INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, tag_id, created_at, "
             "updated_at, position) VALUES ('broken', 'broken', 'keyword', '[1,2]', 1, 1, 1, 5)");
    const json storage{{"err", "SAVED_SEARCH_STORAGE_ERROR"}};
    EXPECT_EQ(commands.call("get_library_saved_searches"), storage);
    EXPECT_EQ(commands.call("get_tag_delete_impact_for_saved_searches", {{"tagId", 1}}), storage);
    const auto before = tables();
    // This impact leaves out the dependant, yet the reply is the storage error and not
    // impact_changed: the current impact cannot be read, so there is nothing to compare with.
    json impact{{"tagName", "Energy"}, {"clipUsageCount", 0}, {"dependentSavedSearches", json::array()}};
    EXPECT_EQ(commands.call("delete_tag_with_saved_searches", {{"tagId", 1}, {"expectedImpact", impact}}), storage);
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(commands.events("tag-deleted").empty());
}

// A tag on two clips (one pending deletion) with two dependent saved
// searches and one that names no tag.
class TagDeletion : public SavedSearches {
protected:
    // The base SetUp comes first because it fixes the clock that the creates below use. Clip 3
    // starts without a tag, so that a later case can add one.
    void SetUp() override {
        SavedSearches::SetUp();
        lib.insert_clip(1, "https://a.example/");
        lib.insert_clip(2, "https://b.example/");
        lib.insert_clip(3, "https://c.example/");
        lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (2, 1, 9999999999);"
                 "INSERT INTO tags (id, name, created_at) VALUES (7, 'Energy', 1), (8, 'Other', 1);"
                 "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (1, 7, 1), (2, 7, 1), (1, 8, 1)");
        // Created in this order, the searches get positions 0, -1 and -2, so the list reads s3,
        // s2, s1.
        s1 = create_id(named(def("solar", "keyword", {"all"}, 7), "Solar"));
        s2 = create_id(named(def("wind", "hybrid", {"starred", "inbox"}, 7), "Wind"));
        s3 = create_id(named(def("wind"), "Untagged"));
        // Drops the events of the three creates, so the tests count from zero.
        commands.clear_events();
    }
    // Reads the impact of tag 7 as a caller would before asking for confirmation. On an error it
    // records a failure and returns null.
    json impact() {
        json r = commands.call("get_tag_delete_impact_for_saved_searches", {{"tagId", 7}});
        EXPECT_TRUE(r.contains("ok")) << r.dump();
        return r.value("ok", json());
    }
    json delete_tag(const json& expected) {
        return commands.call("delete_tag_with_saved_searches", {{"tagId", 7}, {"expectedImpact", expected}});
    }
    // The ids of Solar, Wind and Untagged. The table of changes below replaces the rows after each
    // case and sets these anew.
    int64_t s1 = 0, s2 = 0, s3 = 0;
};

// A derived fixture is a suite of its own and needs its own instantiation. The tests written for
// SavedSearches are not run again under it.
INSTANTIATE_TEST_SUITE_P(Libraries, TagDeletion,
                         ::testing::Values(LibraryKind{"Fresh", std::nullopt}, LibraryKind{"FromVersion11", 11}),
                         [](const auto& info) { return std::string(info.param.name); });

// The count is 2 because clip 2 still holds the tag while its deletion is pending. s2 comes before
// s1, as in the list (-1 before 0), and s3 is left out since it names no tag.
TEST_P(TagDeletion, TheImpactCountsEveryAttachmentAndListsDependantsInOrder) {
    EXPECT_EQ(impact(), (json{{"tagName", "Energy"},
                              {"clipUsageCount", 2},
                              {"dependentSavedSearches",
                               {{{"id", s2},
                                 {"name", "Wind"},
                                 {"query", "wind"},
                                 {"searchMode", "hybrid"},
                                 {"searchTargets", {"inbox", "starred"}}},
                                {{"id", s1},
                                 {"name", "Solar"},
                                 {"query", "solar"},
                                 {"searchMode", "keyword"},
                                 {"searchTargets", {"all"}}}}}}));
    const json missing{{"err", "TAG_NOT_FOUND"}};
    EXPECT_EQ(commands.call("get_tag_delete_impact_for_saved_searches", {{"tagId", 99}}), missing);
    // No impact can match a tag that does not exist, and the reply says so instead of reporting a
    // changed impact.
    json expected{{"tagName", "X"}, {"clipUsageCount", 0}, {"dependentSavedSearches", json::array()}};
    EXPECT_EQ(commands.call("delete_tag_with_saved_searches", {{"tagId", 99}, {"expectedImpact", expected}}), missing);
}

// Each case reads the impact, makes one change and then confirms with the old impact. Whatever the
// impact shows must stop the deletion when it differs: tag name, count, and the dependants' ids,
// contents and order. Changes outside it must not.
TEST_P(TagDeletion, AChangeBetweenTheStepsIsReportedAndNothingIsDeleted) {
    struct Case {
        const char* what;
        // The lambdas capture this and read s1, s2 and s3 when they run, so they use the ids the
        // current case was set up with.
        std::function<void()> change;
        bool changed;
    } cases[] = {
        {"a third clip tagged", [this] { lib.exec("INSERT INTO clip_tags VALUES (3, 7, 1)"); }, true},
        {"a dependant deleted and recreated with its definition",
         [this] {
             commands.call("delete_library_saved_search", {{"id", s1}});
             // The recreated search would head the list under its new id, which would change the
             // dependants' order as well.
             const int64_t again = create_id(named(def("solar", "keyword", {"all"}, 7), "Solar"));
             // Back to the old place, so only the id differs.
             reorder({s3, s2, again});
         },
         true},
        {"the tag renamed in letter case only",
         [this] { commands.call("rename_tag", {{"tagId", 7}, {"newName", "ENERGY"}}); }, true},
        {"two dependants swapped", [this] { reorder({s1, s3, s2}); }, true},
        {"a dependant renamed",
         [this] { update(s1, named(def("solar", "keyword", {"all"}, 7), "Sun")); }, true},
        {"a dependant's targets changed",
         [this] { update(s1, named(def("solar", "keyword", {"starred"}, 7), "Solar")); }, true},
        {"a new search naming the tag", [this] { create_id(def("tide", "keyword", {"all"}, 7)); }, true},
        {"a search moved onto the tag",
         [this] { update(s3, named(def("wind", "keyword", {"all"}, 7), "Untagged")); }, true},
        {"a reorder that keeps the dependants' order", [this] { reorder({s2, s3, s1}); }, false},
        {"a change to a search that names no tag",
         [this] { update(s3, named(def("gusts"), "Gusts")); }, false},
        {"another tag's attachment removed",
         [this] { commands.call("remove_tag_from_clip", {{"clipId", 1}, {"tagId", 8}}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json seen = impact();
        c.change();
        // The change itself may have sent events; they are dropped so that the checks below see
        // those of the deletion.
        commands.clear_events();
        // Taken after the change, because that is the state a refused deletion has to leave.
        const auto before = tables();
        json r = delete_tag(seen);
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        if (c.changed) {
            // Read again through the query command, so the impact inside the refusal is checked
            // against what a caller would now get.
            const json now = impact();
            EXPECT_EQ(r["ok"], (json{{"status", "impact_changed"}, {"impact", now}}));
            EXPECT_NE(now, seen);
            EXPECT_EQ(tables(), before);
            EXPECT_TRUE(commands.events("tag-deleted").empty());
            EXPECT_EQ(changed_events(), 0u);
            // Confirming the new impact deletes.
            EXPECT_EQ(delete_tag(now), (json{{"ok", {{"status", "deleted"}}}}));
        } else {
            EXPECT_EQ(r["ok"], (json{{"status", "deleted"}}));
        }
        // Holds for both branches, so every case ends with the tag gone and the rows can be
        // rebuilt in the same way.
        EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM tags WHERE id = 7"), 0);
        // Put the fixture back for the next case.
        lib.exec("DELETE FROM library_saved_searches; DELETE FROM clip_tags; DELETE FROM tags;"
                 "INSERT INTO tags (id, name, created_at) VALUES (7, 'Energy', 1), (8, 'Other', 1);"
                 "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (1, 7, 1), (2, 7, 1), (1, 8, 1)");
        // Same order as in SetUp, which gives the same relative places again. The ids are new
        // ones, so the members have to be assigned.
        s1 = create_id(named(def("solar", "keyword", {"all"}, 7), "Solar"));
        s2 = create_id(named(def("wind", "hybrid", {"starred", "inbox"}, 7), "Wind"));
        s3 = create_id(named(def("wind"), "Untagged"));
    }
}

// One confirmed command removes the tag, its attachments to clips and the searches that name it,
// and leaves the untagged search and the other tag in place.
TEST_P(TagDeletion, AConfirmedDeletionTakesTheDependantsAndAttachments) {
    clip_test::DatabaseListener deleted_listener("tag-deleted", lib.state);
    const json seen = impact();
    EXPECT_EQ(delete_tag(seen), (json{{"ok", {{"status", "deleted"}}}}));
    EXPECT_EQ(commands.events("tag-deleted"), std::vector<json>{7});
    // One event for the whole deletion, although two searches went with the tag.
    EXPECT_EQ(changed_events(), 1u);
    // The listener could use the database while it handled the event, so the lock was free by
    // then.
    EXPECT_EQ(deleted_listener.results(), std::vector<bool>{true});

    json left = commands.call("get_library_saved_searches")["ok"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], s3);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clip_tags WHERE tag_id = 7"), 0);
    // Clip 1 carried both tags, so this shows that the other attachment survived.
    EXPECT_EQ(commands.call("get_clip_tags", {{"clipId", 1}}),
              (json{{"ok", {{{"id", 8}, {"name", "Other"}, {"createdAt", 1}}}}}));
    EXPECT_EQ(commands.call("get_tag_delete_impact_for_saved_searches", {{"tagId", 7}}),
              (json{{"err", "TAG_NOT_FOUND"}}));
    // Sending the same confirmation twice reports the missing tag and does not pass as a second
    // success.
    EXPECT_EQ(delete_tag(seen), (json{{"err", "TAG_NOT_FOUND"}}));
}

// The saved-search event goes out even though no search depended on the tag, so listeners may be
// told of a change when the list is the same.
TEST_P(TagDeletion, ATagWithNothingOnItIsDeletedWithBothEvents) {
    lib.exec("INSERT INTO tags (id, name, created_at) VALUES (9, 'Lonely', 1)");
    json r = commands.call("get_tag_delete_impact_for_saved_searches", {{"tagId", 9}});
    const json empty{{"tagName", "Lonely"}, {"clipUsageCount", 0}, {"dependentSavedSearches", json::array()}};
    EXPECT_EQ(r, (json{{"ok", empty}}));
    EXPECT_EQ(commands.call("delete_tag_with_saved_searches", {{"tagId", 9}, {"expectedImpact", empty}}),
              (json{{"ok", {{"status", "deleted"}}}}));
    EXPECT_EQ(commands.events("tag-deleted"), std::vector<json>{9});
    EXPECT_EQ(changed_events(), 1u);
}

// The trigger makes the removal of the tag row fail. The dependants and attachments must then
// still be there, which requires all the deletions to share one transaction.
TEST_P(TagDeletion, AFailingTagDeleteUndoesTheSavedSearchDeletion) {
    lib.exec("CREATE TRIGGER test_fail_tag_delete BEFORE DELETE ON tags BEGIN SELECT RAISE(ABORT, 'forced'); END");
    const json seen = impact();
    // Includes the dependants and the attachments, so a partly undone deletion would show as a
    // missing row.
    const auto before = tables();
    EXPECT_EQ(delete_tag(seen), (json{{"err", "SAVED_SEARCH_STORAGE_ERROR"}}));
    EXPECT_EQ(tables(), before);
    // Neither event may be sent for work that was rolled back, or listeners would drop a tag that
    // still exists.
    EXPECT_TRUE(commands.events("tag-deleted").empty());
    EXPECT_EQ(changed_events(), 0u);
    // The rollback has closed its transaction, so the connection is ready for the next command.
    EXPECT_TRUE(lib.state.lock()->autocommit());
}

}  // namespace
