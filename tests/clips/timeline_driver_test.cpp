// The library list and its counts as the front end meets them: the real core
// run headless by farrowlune-driver over a library in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>

#include "clip_fixture.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Key order kept: the counts' keys are checked as written.
std::vector<nlohmann::ordered_json> replies_of(const std::string& out) {
    // Skips event lines, so the n-th element answers the n-th call whatever events were sent in
    // between.
    std::vector<nlohmann::ordered_json> replies;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // A last line without a newline runs to the end of the output.
        if (end == std::string::npos) end = out.size();
        // An empty line is passed over, since parsing it would throw.
        if (end > start) {
            nlohmann::ordered_json line = nlohmann::ordered_json::parse(out.substr(start, end - start));
            if (!line.contains("event")) replies.push_back(line);
        }
        start = end + 1;
    }
    return replies;
}

// Throws on an error reply, because at() finds no "ok" there.
std::vector<int64_t> ids_of(const nlohmann::ordered_json& reply) {
    std::vector<int64_t> ids;
    for (const auto& e : reply.at("ok")) ids.push_back(e.at("id").get<int64_t>());
    return ids;
}

TEST(TimelineDriver, ListsAndCountsOverTheWire) {
    testing_support::ScopedHome home;
    clip_test::FixtureModel model;
    auto env = home.env();
    // Entries of the model replace those of the home where both set the same name.
    for (auto& [k, v] : model.env()) env[k] = v;
    // Clips get the ids 1, 2 and 3 in the order of these calls, and the later calls use those
    // numbers.
    auto add = [](const std::string& path, const std::string& title) {
        return call("add_clip", {{"url", "https://news.example/" + path},
                                 {"title", title},
                                 {"markdown", "Body of " + title},
                                 {"ogImage", nullptr},
                                 {"oembedUrl", nullptr},
                                 {"publishedAt", nullptr}});
    };
    // Every key present but null must mean the same as no filter at all.
    const json none = {{"searchQuery", nullptr}, {"tagId", nullptr}, {"semanticSearchThreshold", nullptr},
                       {"searchMode", nullptr},  {"searchSortOrder", nullptr}, {"searchTargets", nullptr}};
    // Clip 1 goes to Read Later, clip 2 is starred and clip 3 gets a pending deletion before
    // anything is listed. Replies 0 to 5 belong to this setup and 6 to 13 to the queries.
    auto r = testing_support::run_driver(
        {
            add("a", "Solar roofs"),
            add("b", "Wind farms"),
            add("c", "Solar cars"),
            call("toggle_read_later", {{"clipId", 1}}),
            call("toggle_starred", {{"clipId", 2}}),
            call("request_clip_deletion", {{"clipId", 3}}),
            call("get_clips_timeline", {{"args", {{"filter", "read_later"}, {"limit", 30}, {"offset", 0}}}}),
            call("get_clips_timeline", {{"args", {{"filter", "archived"}, {"sortOrder", "score"}}}}),
            call("get_clips_timeline", {{"args", json::object()}}),
            call("get_clips_timeline", {{"args", json::array()}}),
            call("get_clips_timeline", {{"args", {{"sortDirection", "up"}}}}),
            call("get_filter_counts", {{"config", none}}),
            call("get_filter_counts", {{"config", {{"searchQuery", "solar"}, {"searchMode", "keyword"}}}}),
            call("get_clips_timeline", {{"args", {{"searchQuery", "solar"}, {"searchMode", "keyword"}}}}),
        },
        env);
    auto replies = replies_of(r.out);
    // Stops the test here on a mismatch, as the indexes up to 13 would otherwise run past the end.
    ASSERT_EQ(replies.size(), 14u) << r.out << r.err;
    EXPECT_EQ(ids_of(replies[6]), (std::vector<int64_t>{1}));
    // Clip 2 is not in Read Later, and that alone puts it in the archive.
    EXPECT_EQ(ids_of(replies[7]), (std::vector<int64_t>{2}));
    auto whole = ids_of(replies[8]);
    // Sorted because the order depends on update times that the test does not control.
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(whole, (std::vector<int64_t>{1, 2}));  // the pending clip 3 in no view
    const nlohmann::ordered_json& first = replies[6]["ok"][0];
    // In the Read Later view the access time is the time the clip was put on the list.
    EXPECT_EQ(first["accessedAt"], first["readLaterAt"]);
    EXPECT_TRUE(first["tags"].is_array() && first["tags"].empty());
    EXPECT_TRUE(first.contains("interestScore"));
    EXPECT_EQ(replies[9]["err"],
              "invalid args `args` for command `get_clips_timeline`: invalid type: sequence, expected struct "
              "GetClipsTimelineArgs");
    EXPECT_EQ(replies[10]["err"],
              "invalid args `args` for command `get_clips_timeline`: unknown variant for `sortDirection`, expected "
              "one of `desc`, `asc`");
    // Compared as text, so the order of the keys counts. Clip 1 gives read_later; clip 2 gives
    // both starred and archived.
    EXPECT_EQ(replies[11]["ok"].dump(), R"({"all":2,"starred":1,"read_later":1,"highlighted":0,"archived":1})");
    // "solar" is in the titles of clips 1 and 3, but 3 is pending, which leaves one match.
    EXPECT_EQ(replies[12]["ok"].dump(), R"({"all":1,"starred":0,"read_later":1,"highlighted":0,"archived":0})");
    // The installed library search: the pending clip 3 is no hit.
    EXPECT_EQ(ids_of(replies[13]), (std::vector<int64_t>{1}));
    EXPECT_EQ(replies[13]["ok"][0]["matchSource"], "keyword");
}

}  // namespace
