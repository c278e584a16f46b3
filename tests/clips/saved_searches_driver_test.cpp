// Saved searches and the confirmed tag deletion as the front end meets them:
// the real core run headless by farrowlune-driver, over a library created
// fresh and over one left by the release of schema version 11 (the driver's
// start-up open migrates it). Checks the wire text line by line: record key
// order, the code texts, the argument reader's refusals and the events with
// their order against the replies.
#include <gtest/gtest.h>

#include "clip_fixture.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Splits the driver's output at newlines and drops empty lines, so "a", an empty line and "b" give
// two entries. A last line without a newline is kept: its end is taken as the size of the text,
// and the next start, one past that, ends the loop.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// `s` with the digits after every "createdAt": and "updatedAt": as T.
std::string without_times(std::string s) {
    for (const std::string key : {"\"createdAt\":", "\"updatedAt\":"}) {
        // Searching on from at + 1 stays right although each replacement changes the length of the
        // text, because the replaced digits lie after the key just found. "createdAt":1712 becomes
        // "createdAt":T.
        for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
            size_t digits = at + key.size(), end = digits;
            while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
            // A value that does not start with a digit, such as null, keeps its text and gets a T
            // in front, so it will not match an expected plain T.
            s.replace(digits, end - digits, "T");
        }
    }
    return s;
}

struct Layout {
    const char* name;
    // Empty for a library made by opening a new path; otherwise the schema version whose release
    // layout is written first.
    std::optional<int> from_version;
};
// GoogleTest finds this through argument-dependent lookup and prints the name in its messages
// instead of the bytes of the struct.
void PrintTo(const Layout& k, std::ostream* os) { *os << k.name; }

class SavedSearchDriver : public ::testing::TestWithParam<Layout> {};

// The last argument supplies the suffix of each test's name, which may hold no spaces or
// punctuation, so the names in the layouts must keep to that.
INSTANTIATE_TEST_SUITE_P(Libraries, SavedSearchDriver,
                         ::testing::Values(Layout{"Fresh", std::nullopt}, Layout{"FromVersion11", 11}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SavedSearchDriver, TheSevenCommandsOverTheWire) {
    testing_support::ScopedHome home;
    const auto db_path = home.data_dir() / "farrowlune.db";
    // SQLite creates a missing database file but not its directory, so the directory has to exist
    // first.
    std::filesystem::create_directories(home.data_dir());
    {
        // A clip carrying the tag Energy; rows every layout since 1 takes.
        if (GetParam().from_version) {
            clip_test::lay_out_release(db_path, *GetParam().from_version);
        } else {
            // Opening a path with no file yet builds the current schema there. The state is
            // dropped at the end of this branch, before the rows are inserted.
            auto opened = clips::db::ClipsState::open_at(db_path);
            ASSERT_TRUE(std::holds_alternative<clips::db::ClipsState>(opened));
        }
        // This connection goes out of scope with the block, so the driver starts after the test
        // has let go of the file.
        auto conn = clips::db::Connection::open(db_path.string(), clips::db::Connection::default_open_flags());
        ASSERT_TRUE(conn.ok());
        // Fixed ids let the calls and the expected texts below name clip 1 and tag 1 outright.
        ASSERT_TRUE(conn->execute_batch("INSERT INTO clips (id, url, title, created_at, updated_at) "
                                        "VALUES (1, 'https://a.example/', 'A', 100, 100);"
                                        "INSERT INTO tags (id, name, created_at) VALUES (1, 'Energy', 5);"
                                        "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (1, 1, 5)")
                        .ok());
    }
    const json energy_news{{"name", "Energy news"},
                           {"query", "solar"},
                           {"searchMode", "keyword"},
                           {"searchTargets", {"all"}},
                           {"tagId", 1}};
    // The short form of a saved search inside an impact: no tag, times or position. Its id is 2
    // because Energy news is the second search stored; the repeated climate request before it adds
    // no row.
    const json dependant{{"id", 2},
                         {"name", "Energy news"},
                         {"query", "solar"},
                         {"searchMode", "keyword"},
                         {"searchTargets", {"all"}}};
    // The count is 0 while clip 1 carries the tag, so this impact differs from the current one.
    // The extra key "note" is copied into fresh too, and the deletion with fresh succeeds, which
    // shows that unknown keys are ignored.
    json stale{{"tagName", "Energy"}, {"clipUsageCount", 0}, {"dependentSavedSearches", {dependant}}, {"note", 1}};
    json fresh = stale;
    fresh["clipUsageCount"] = 1;
    // With searchTargets gone from its dependant, the argument cannot be read, so the reply is a
    // refusal naming the field and not impact_changed.
    json incomplete = fresh;
    incomplete["dependentSavedSearches"][0].erase("searchTargets");

    // One driver run takes the calls in order, and later calls rest on earlier ones: climate gets
    // id 1 and Energy news id 2, the accepted reorder moves them from positions 0 and -1 to 0 and
    // 1, and the tag deletion takes search 2 with it. A further call that stores a search would
    // shift the ids used after it.
    auto r = testing_support::run_driver(
        {
            call("create_library_saved_search", {{"input",
                                                  {{"name", nullptr},
                                                   {"query", "  climate  "},
                                                   {"searchMode", " Hybrid "},
                                                   {"searchTargets", {" Starred ", "READ_LATER", "inbox"}}}}}),
            call("create_library_saved_search",
                 {{"input",
                   {{"name", "Other"}, {"query", "climate"}, {"searchMode", "hybrid"}, {"searchTargets", {"starred", "inbox"}}}}}),
            call("create_library_saved_search", {{"input", energy_news}}),
            call("create_library_saved_search",
                 {{"input", {{"query", "x"}, {"searchMode", "keyword"}, {"searchTargets", {"all"}}, {"tagId", 99999}}}}),
            call("create_library_saved_search", {{"input", {{"query", "x"}, {"searchTargets", {"all"}}}}}),
            call("update_library_saved_search",
                 {{"id", 1},
                  {"input", {{"name", nullptr}, {"query", "x"}, {"searchMode", "keyword"}, {"searchTargets", {"all"}}}}}),
            call("update_library_saved_search", {{"id", 1},
                                                 {"input",
                                                  {{"name", "Climate watch"},
                                                   {"query", "climate"},
                                                   {"searchMode", "hybrid"},
                                                   {"searchTargets", {"inbox", "starred"}},
                                                   {"tagId", nullptr}}}}),
            call("reorder_library_saved_searches", {{"orderedIds", {1, 2}}}),
            call("reorder_library_saved_searches", {{"orderedIds", {1}}}),
            call("get_library_saved_searches"),
            call("get_tag_delete_impact_for_saved_searches", {{"tagId", 1}}),
            call("delete_tag_with_saved_searches", {{"tagId", 1}, {"expectedImpact", stale}}),
            call("delete_tag_with_saved_searches", {{"tagId", 1}, {"expectedImpact", incomplete}}),
            call("delete_tag_with_saved_searches", {{"tagId", 1}, {"expectedImpact", fresh}}),
            call("get_clip_tags", {{"clipId", 1}}),
            call("delete_library_saved_search", {{"id", 1}}),
            call("delete_library_saved_search", {{"id", 1}}),
            call("create_library_saved_search",
                 {{"input", {{"query", "tide"}, {"searchMode", "SEMANTIC"}, {"searchTargets", {"highlighted", "archived"}}}}}),
            call("get_library_saved_searches"),
        },
        home.env());
    const std::string changed = R"({"event":"library-saved-searches-changed","payload":null})";
    // Expected for the first two calls alike. The second asks for the name Other but has the same
    // definition, so it gets the stored row back, with created false.
    const std::string climate =
        R"({"id":1,"name":"climate","query":"climate","searchMode":"hybrid","searchTargets":["inbox","starred"],)"
        R"("tagId":null,"createdAt":T,"updatedAt":T,"position":0})";
    // A new search goes in front of the lowest position, which is 0 here, so it gets -1.
    const std::string solar =
        R"({"id":2,"name":"Energy news","query":"solar","searchMode":"keyword","searchTargets":["all"],"tagId":1,)"
        R"("createdAt":T,"updatedAt":T,"position":-1})";
    // Expected both from the impact query and inside the impact_changed reply, since each
    // describes the library as it stands, not the impact the caller sent.
    const std::string impact =
        R"({"tagName":"Energy","clipUsageCount":1,"dependentSavedSearches":[{"id":2,"name":"Energy news",)"
        R"("query":"solar","searchMode":"keyword","searchTargets":["all"]}]})";
    // An event stands before the reply of the command that sent it, while refused calls and the
    // repeated create give a reply alone. The 19 calls thus give 19 replies and 8 events, 27
    // lines. The last search has id 3 but position 0: the ids go on, while positions start again
    // once the list is empty.
    const std::vector<std::string> expected{
        changed,
        R"({"ok":{"savedSearch":)" + climate + R"(,"created":true}})",
        R"({"ok":{"savedSearch":)" + climate + R"(,"created":false}})",
        changed,
        R"({"ok":{"savedSearch":)" + solar + R"(,"created":true}})",
        R"({"err":"TAG_NOT_FOUND"})",
        R"({"err":"invalid args `input` for command `create_library_saved_search`: missing field `searchMode`"})",
        R"({"err":"invalid args `input` for command `update_library_saved_search`: invalid type for `name`: null, )"
        R"(expected a string"})",
        changed,
        R"({"ok":{"id":1,"name":"Climate watch","query":"climate","searchMode":"hybrid",)"
        R"("searchTargets":["inbox","starred"],"tagId":null,"createdAt":T,"updatedAt":T,"position":0}})",
        changed,
        R"({"ok":null})",
        R"({"err":"SAVED_SEARCH_ORDER_INVALID"})",
        R"({"ok":[{"id":1,"name":"Climate watch","query":"climate","searchMode":"hybrid",)"
        R"("searchTargets":["inbox","starred"],"tagId":null,"createdAt":T,"updatedAt":T,"position":0},)"
        R"({"id":2,"name":"Energy news","query":"solar","searchMode":"keyword","searchTargets":["all"],"tagId":1,)"
        R"("createdAt":T,"updatedAt":T,"position":1}]})",
        R"({"ok":)" + impact + "}",
        R"({"ok":{"status":"impact_changed","impact":)" + impact + "}}",
        R"({"err":"invalid args `expectedImpact` for command `delete_tag_with_saved_searches`: )"
        R"(missing field `searchTargets`"})",
        R"({"event":"tag-deleted","payload":1})",
        changed,
        R"({"ok":{"status":"deleted"}})",
        R"({"ok":[]})",
        changed,
        R"({"ok":null})",
        R"({"err":"SAVED_SEARCH_NOT_FOUND"})",
        changed,
        R"({"ok":{"savedSearch":{"id":3,"name":"tide","query":"tide","searchMode":"semantic",)"
        R"("searchTargets":["archived","highlighted"],"tagId":null,"createdAt":T,"updatedAt":T,"position":0},)"
        R"("created":true}})",
        R"({"ok":[{"id":3,"name":"tide","query":"tide","searchMode":"semantic",)"
        R"("searchTargets":["archived","highlighted"],"tagId":null,"createdAt":T,"updatedAt":T,"position":0}]})",
    };
    std::vector<std::string> got;
    // The lines are compared as text because parsing them into nlohmann::json would sort the keys
    // and hide their order.
    for (const auto& line : lines_of(r.out)) got.push_back(without_times(line));
    // A different count must end the test here, since the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(got.size(), expected.size()) << r.out << r.err;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], expected[i]);
    }
}

}  // namespace
