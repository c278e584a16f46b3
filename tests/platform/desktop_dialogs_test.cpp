/*
 * Exercises the dialog implementation that shows nothing: it reports each request as JSON to a
 * callback and takes its answers from a queue filled beforehand. Dialog options are parsed from
 * JSON, so the tests cover the parsing, the defaults and the form in which a request is written
 * back. The second test covers the process-wide dialog object, which is shared state and has to be
 * reset after use.
 */
#include <gtest/gtest.h>

#include "platform/desktop_dialogs.h"

using nlohmann::json;

namespace {

TEST(HeadlessDialogs, RecordsEachRequestAndAnswersFromTheScript) {
    std::vector<json> seen;
    platform::HeadlessDialogs dialogs([&](const json& j) { seen.push_back(j); });

    auto opml = json::parse(R"({"title": "Import OPML", "filters": [{"name": "OPML", "extensions": ["opml", "xml"]}]})")
                    .get<platform::FileDialog>();
    auto folder = json::parse(R"({"title": "Select Folder", "directory": true})").get<platform::FileDialog>();
    auto save = json::parse(R"({"defaultPath": "farrowlune_feeds_20261227.opml",
                               "filters": [{"name": "OPML", "extensions": ["opml"]}]})")
                    .get<platform::FileDialog>();
    auto confirm = json::parse(R"({"title": "Reset Database?", "message": "This will remove your existing database.",
                                  "kind": "warning", "okLabel": "Reset & Restart", "cancelLabel": "Cancel"})")
                       .get<platform::MessageDialog>();
    auto notice = json::parse(R"({"title": "Done", "message": "Saved"})").get<platform::MessageDialog>();

    // Answers are used up in the order they were pushed, whatever kind of dialog asks, so this
    // order must match the calls below. A null takes its place in the queue like any other answer.
    dialogs.push_answer(json::array({"/tmp/a.opml", "/tmp/b.opml"}));
    dialogs.push_answer(nullptr);  // the folder dialog is cancelled
    dialogs.push_answer("/tmp/out.opml");
    dialogs.push_answer(true);

    // The script offers two files, but the request left "multiple" at false, so only the first
    // comes back.
    EXPECT_EQ(dialogs.open(opml), (std::vector<std::string>{"/tmp/a.opml"}));  // one file unless multiple
    EXPECT_EQ(dialogs.open(folder), std::nullopt);
    EXPECT_EQ(dialogs.save(save), "/tmp/out.opml");
    EXPECT_TRUE(dialogs.message(confirm));
    // Unscripted: a question is cancelled, a lone OK is acknowledged, a file
    // dialog is cancelled.
    EXPECT_FALSE(dialogs.message(confirm));
    // The notice has no cancel label, and that is what separates it from the question above: with
    // the queue empty one gives true, the other false.
    EXPECT_TRUE(dialogs.message(notice));
    EXPECT_EQ(dialogs.save(save), std::nullopt);

    // Four scripted calls and three unscripted ones; an empty queue doesn't stop a request from
    // being recorded.
    ASSERT_EQ(seen.size(), 7u);
    // Keys absent from the input appear here with their defaults: null for the path, false for
    // both flags.
    EXPECT_EQ(seen[0], json::parse(R"({"dialog": "open", "options": {"title": "Import OPML", "defaultPath": null,
        "filters": [{"name": "OPML", "extensions": ["opml", "xml"]}], "directory": false, "multiple": false}})"));
    EXPECT_EQ(seen[1]["options"]["directory"], true);
    EXPECT_EQ(seen[2]["options"]["defaultPath"], "farrowlune_feeds_20261227.opml");
    EXPECT_EQ(seen[3], json::parse(R"({"dialog": "message", "options": {"title": "Reset Database?",
        "message": "This will remove your existing database.", "kind": "warning", "okLabel": "Reset & Restart",
        "cancelLabel": "Cancel"}})"));
    EXPECT_EQ(seen[5]["options"]["cancelLabel"], nullptr);
}

TEST(HeadlessDialogs, TheProcessDefaultCancelsUntilAShellInstallsItsOwn) {
    auto fallback = platform::desktop_dialogs();
    EXPECT_EQ(fallback->open(platform::FileDialog{}), std::nullopt);
    auto scripted = std::make_shared<platform::HeadlessDialogs>();
    scripted->push_answer("/tmp/x");
    platform::set_desktop_dialogs(scripted);
    EXPECT_EQ(platform::desktop_dialogs()->save(platform::FileDialog{}), "/tmp/x");
    // Passing null takes the scripted object out again. Without this, later tests in the same
    // process would still get it.
    platform::set_desktop_dialogs(nullptr);
    EXPECT_NE(platform::desktop_dialogs(), scripted);
}

}  // namespace
