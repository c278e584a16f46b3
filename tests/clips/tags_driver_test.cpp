// Tags and highlights as the front end meets them: the real core run
// headless by farrowlune-driver over a library in a temporary home. Checks
// the wire text: record key order, event payloads and their order against
// the replies, and the error texts.
#include <gtest/gtest.h>

#include "clip_fixture.h"

namespace {

using nlohmann::json;
using testing_support::call;

// `s` with every "createdAt":<digits> replaced by "createdAt":T.
std::string without_times(std::string s) {
    // The T is written without quotes, so the result is meant for comparing text and is no longer
    // JSON. A createdAt without digits, such as null, would become Tnull and match no expected
    // line.
    const std::string key = "\"createdAt\":";
    // Going on from at + 1 steps past the key just handled, which would otherwise be found again
    // forever. The search runs on the string as already changed, so several times in one line are
    // all replaced.
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
        size_t digits = at + key.size(), end = digits;
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
        s.replace(digits, end - digits, "T");
    }
    return s;
}

TEST(TagDriver, TagsAndHighlightsOverTheWire) {
    testing_support::ScopedHome home;
    clip_test::FixtureModel model;
    auto env = home.env();
    // The model's entries go in second and replace a home entry of the same name.
    for (auto& [k, v] : model.env()) env[k] = v;
    // The calls run in this order and build on each other. The literal ids rely on a fresh library
    // that numbers from 1, and clip 5 is never added. The highlight has single spaces where the
    // article has a line feed and two blanks, and "passage" ends at 8 + 10 + 3 + 7 = 28, not at
    // the given 30. The text after it still comes back as ". Tail." and not "Tail.", so the
    // context is found by matching text with blanks folded, not by cutting at the offset.
    auto r = testing_support::run_driver(
        {
            call("add_clip", {{"url", "https://news.example/a"},
                              {"title", "Story"},
                              {"markdown", "Intro.\n\nThe marked\n  passage. Tail."},
                              {"ogImage", nullptr},
                              {"oembedUrl", nullptr},
                              {"publishedAt", nullptr}}),
            call("create_tag", {{"name", "  Cooking "}}),
            call("create_tag", {{"name", "COOKING"}}),
            call("rename_tag", {{"tagId", 1}, {"newName", "cooking"}}),
            call("add_tag_to_clip", {{"clipId", 1}, {"tagId", 1}}),
            call("add_tag_to_clip", {{"clipId", 5}, {"tagId", 1}}),
            call("get_all_tags", {{"searchQuery", nullptr},
                                  {"semanticSearchThreshold", nullptr},
                                  {"searchMode", nullptr},
                                  {"searchTargets", nullptr}}),
            call("get_clip_tags", {{"clipId", 1}}),
            call("get_clips_by_tag", {{"tagId", 1}, {"limit", nullptr}, {"offset", nullptr}}),
            call("remove_tag_from_clip", {{"clipId", 1}, {"tagId", 1}}),
            call("add_highlight",
                 {{"clipId", 1}, {"text", " The marked passage "}, {"startOffset", 8}, {"endOffset", 30}}),
            call("add_highlight", {{"clipId", 1}, {"text", "\n "}, {"startOffset", 0}, {"endOffset", 0}}),
            call("get_highlights_for_clips", {{"clipIds", {1, 1}}}),
            call("get_highlights_timeline", {{"limit", 10}, {"offset", 0}}),
            call("get_highlight_context", {{"highlightId", 1}}),
            call("get_highlights_count"),
            call("delete_highlight", {{"highlightId", 1}}),
            call("delete_highlight", {{"highlightId", 1}}),
            call("get_highlights_count"),
        },
        env);
    std::vector<std::string> got;
    // Keeps the remaining lines in their order, since the place of an event relative to its reply
    // is part of the check.
    for (const auto& line : testing_support::text_lines(r.out))
        // The save's own events (the clip and the profile's dirty mark) are
        // not what this test is about.
        if (line.find(R"("event":"clip-added")") == std::string::npos &&
            line.find(R"("event":"user-signals-changed")") == std::string::npos &&
            line.find(R"("event":"profile-queued")") == std::string::npos)
            got.push_back(without_times(line));
    // An event comes before the reply of the call that caused it. The second create_tag returns
    // tag 1 with its first spelling and sends no event, and neither does the second
    // delete_highlight, which fails. Asking for clip 1 twice lists its highlight once. The
    // timeline and the context leave out the offsets and add the clip's title and address. The
    // flag hasHighlight turns false once the clip's last highlight is deleted.
    const std::vector<std::string> expected{
        R"({"ok":1})",
        R"({"event":"tag-created","payload":{"id":1,"name":"Cooking","createdAt":T}})",
        R"({"ok":{"id":1,"name":"Cooking","createdAt":T}})",
        R"({"ok":{"id":1,"name":"Cooking","createdAt":T}})",
        R"({"event":"tag-renamed","payload":{"id":1,"name":"cooking","createdAt":T}})",
        R"({"ok":{"id":1,"name":"cooking","createdAt":T}})",
        R"({"event":"clip-tag-added","payload":{"clipId":1,"tag":{"id":1,"name":"cooking","createdAt":T},"tagId":1}})",
        R"({"ok":null})",
        R"({"err":"FOREIGN KEY constraint failed"})",
        R"({"ok":[{"id":1,"name":"cooking","createdAt":T,"usageCount":1}]})",
        R"({"ok":[{"id":1,"name":"cooking","createdAt":T}]})",
        R"({"ok":[]})",  // a clip saved without Read Later starts archived: never listed by tag
        R"({"event":"clip-tag-removed","payload":{"clipId":1,"tagId":1}})",
        R"({"ok":null})",
        R"({"event":"clip-updated","payload":{"hasHighlight":true,"id":1}})",
        R"({"ok":{"id":1,"clipId":1,"text":" The marked passage ","startOffset":8,"endOffset":30,"createdAt":T}})",
        R"({"err":"Highlight text cannot be empty"})",
        R"({"ok":[{"id":1,"clipId":1,"text":" The marked passage ","startOffset":8,"endOffset":30,"createdAt":T}]})",
        R"({"ok":[{"id":1,"clipId":1,"text":" The marked passage ","createdAt":T,"clipTitle":"Story",)"
        R"("clipUrl":"https://news.example/a"}]})",
        R"({"ok":{"highlight":{"id":1,"clipId":1,"text":" The marked passage ","createdAt":T,"clipTitle":"Story",)"
        R"("clipUrl":"https://news.example/a"},"beforeText":"Intro. ","afterText":". Tail."}})",
        R"({"ok":1})",
        R"({"event":"clip-updated","payload":{"hasHighlight":false,"id":1}})",
        R"({"ok":null})",
        R"({"err":"Query returned no rows"})",
        R"({"ok":0})",
    };
    // The sizes must agree before the loop, which would otherwise read past the end of got. The
    // raw output is printed too, because got no longer has the filtered events.
    ASSERT_EQ(got.size(), expected.size()) << r.out << r.err;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Adds the index to a failure message, as several expected lines are identical.
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], expected[i]);
    }
}

}  // namespace
