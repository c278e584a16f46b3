// Feed folders: the name key against the database's own index expression,
// and the folder commands through farrowlune-driver.
#include <gtest/gtest.h>

#include "rss/feed_library.h"
#include "rss/folders.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Checks the folder name key computed in C++ against SQLite's own result for this expression, then
// runs the folder commands through the driver and compares replies and events. The key decides
// which names count as equal: it trims the listed code points from both ends and lowers ASCII
// letters. The expression takes the name as ?1, and its code points are repeated in the first
// test, so the two lists must change together. Replies are matched to requests by index, and the
// commands rely on ids handed out from 1 in a fresh home.
constexpr const char* kIndexExpression =
    "SELECT lower(trim(?1, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, "
    "8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))";

// Encodes in one to three bytes, which is enough up to U+FFFF; there is no four-byte form. For
// example 160 gives C2 A0 and 12288 gives E3 80 80. Surrogates are not rejected, so callers must
// not pass them.
std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

TEST(FeedFolderNameKey, EqualsTheIndexExpression) {
    // U+200B, the zero width space, is not in this list. Names made of it or wrapped in it keep
    // it, and the samples below cover both.
    const char32_t spaces[] = {9,    10,   11,   12,   13,   32,   133,  160,  5760, 8192, 8193, 8194, 8195,
                               8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288};
    std::vector<std::string> names = {"Übersicht", "übersicht", "ÄBC", "\u200BNews\u200B", "Tech  News", "", "ABC xyz",
                                      "\u00A0 Tech News\u3000", "é\tÉ", "\u200B"};
    for (char32_t cp : spaces) {
        // Each code point is tried in three places: at both ends, where it is trimmed, alone,
        // where nothing remains, and inside a name, where it must stay.
        names.push_back(utf8(cp) + "Tech News" + utf8(cp));
        names.push_back(utf8(cp) + utf8(cp));
        names.push_back("In" + utf8(cp) + "Side");
    }
    feed_library::Library lib;
    for (const auto& name : names) {
        EXPECT_EQ(rss::feed_folder_name_key(name), lib.scalar<std::string>(kIndexExpression, name)) << name;
    }
    EXPECT_EQ(rss::feed_folder_name_key("\u00A0 Tech News\u3000"), "tech news");
    // SQLite's built-in lower() folds ASCII letters only, so the umlaut keeps its case while BC
    // becomes bc.
    EXPECT_EQ(rss::feed_folder_name_key("ÄBC"), "Äbc");
    EXPECT_EQ(rss::feed_folder_name_key(" \u3000\t"), "");
}

TEST(FeedFolderCommands, CreateAndRename) {
    testing_support::ScopedHome home;
    auto r = testing_support::run_driver(
        {
            call("create_feed_folder", {{"name", "  News  "}}),
            call("create_feed_folder", {{"name", "news"}}),
            call("create_feed_folder", {{"name", " NEWS"}}),
            call("create_feed_folder", {{"name", "News\t"}}),
            call("create_feed_folder", {{"name", "\u00A0news\u3000"}}),
            call("create_feed_folder", {{"name", "News 2"}}),
            call("create_feed_folder", {{"name", "Übersicht"}}),
            call("create_feed_folder", {{"name", "übersicht"}}),
            call("create_feed_folder", {{"name", " \t\r\n"}}),
            call("create_feed_folder", {{"name", "\u3000"}}),
            call("create_feed_folder", {{"name", "\u200B"}}),
            call("update_feed_folder", {{"folderId", 1}, {"name", " news "}}),
            call("update_feed_folder", {{"folderId", 1}, {"name", "News 2"}}),
            call("update_feed_folder", {{"folderId", 99}, {"name", "x"}}),
            call("update_feed_folder", {{"folderId", 99}, {"name", "  "}}),
            call("get_feed_folders"),
        },
        home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 16u) << r.err;
    EXPECT_EQ(replies[0]["ok"]["name"], "News");
    EXPECT_EQ(replies[0]["ok"]["id"], 1);
    EXPECT_NE(r.out.find(R"({"ok":{"id":1,"name":"News","createdAt":)"), std::string::npos);
    // All four names have the key "news" of folder 1, whether they differ in case, in ASCII space
    // or in Unicode space.
    for (int i : {1, 2, 3, 4}) EXPECT_EQ(replies[i]["err"], "A folder with this name already exists") << i;
    EXPECT_EQ(replies[5]["ok"]["name"], "News 2");
    EXPECT_EQ(replies[6]["ok"]["name"], "Übersicht");
    // Not a duplicate of the folder before it, because the two first letters differ outside ASCII
    // and so do the keys.
    EXPECT_EQ(replies[7]["ok"]["name"], "übersicht");
    EXPECT_EQ(replies[8]["err"], "Folder name cannot be empty");
    EXPECT_EQ(replies[9]["err"], "Folder name cannot be empty");
    EXPECT_EQ(replies[10]["ok"]["name"], "\u200B");
    const json& renamed = replies[11]["ok"];
    // The new name has the same key as the old one. A folder does not collide with itself, so a
    // change of case alone is allowed, and the creation time stays.
    EXPECT_EQ(renamed["name"], "news");
    EXPECT_EQ(renamed["createdAt"], replies[0]["ok"]["createdAt"]);
    EXPECT_EQ(replies[12]["err"], "A folder with this name already exists");
    EXPECT_EQ(replies[13]["err"], "Folder not found: 99");
    // Folder 99 does not exist either, but the empty name is reported first.
    EXPECT_EQ(replies[14]["err"], "Folder name cannot be empty");
    std::vector<std::string> names;
    for (const auto& f : replies[15]["ok"]) names.push_back(f["name"]);
    // Order by the lowered name: "news" comes before the longer "news 2", and the rest follow by
    // their UTF-8 bytes, C3 9C, C3 BC and E2.
    EXPECT_EQ(names, (std::vector<std::string>{"news", "News 2", "Übersicht", "übersicht", "\u200B"}));

    std::vector<std::string> events;
    for (const auto& e : r.events()) events.push_back(e["event"].get<std::string>() + e["payload"].dump());
    // Refused requests send no event and use up no id, so the five created folders are numbered 1
    // to 5 without gaps.
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(feed-folder-created{"id":1})", R"(feed-folder-created{"id":2})",
                          R"(feed-folder-created{"id":3})", R"(feed-folder-created{"id":4})",
                          R"(feed-folder-created{"id":5})", R"(feed-folder-updated{"id":1})"}));
}

TEST(FeedFolderCommands, ListedByNameWithoutAsciiCase) {
    testing_support::ScopedHome home;
    // "beta" is created first, so the expected list cannot come from creation order.
    auto r = testing_support::run_driver({call("get_feed_folders"), call("create_feed_folder", {{"name", "beta"}}),
                                          call("create_feed_folder", {{"name", "Alpha"}}),
                                          call("create_feed_folder", {{"name", "alpha 2"}}), call("get_feed_folders")},
                                         home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 5u) << r.err;
    EXPECT_EQ(replies[0]["ok"], json::array());
    std::vector<std::string> names;
    for (const auto& f : replies[4]["ok"]) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha 2", "beta"}));
}

TEST(FeedFolderCommands, DeleteAndMove) {
    testing_support::ScopedHome home;
    {
        // The library goes out of scope before the driver starts on the same file. It leaves
        // folders 1 and 2, feeds 1 to 3 in folder 1, and feed 4 at the root.
        feed_library::Library lib(home.data_dir() / "farrowlune.db");
        int64_t folder = lib.folder("Holder");
        lib.folder("Other");
        for (int i = 0; i < 3; ++i) {
            int64_t feed = lib.feed("in " + std::to_string(i), folder);
            lib.item({.feed_id = feed, .title = "t", .fetched_at = 5, .is_read = i == 1});
        }
        lib.feed("root");
    }
    auto r = testing_support::run_driver(
        {
            call("delete_feed_folder", {{"folderId", 1}}),
            call("delete_feed_folder", {{"folderId", 1}}),
            call("get_all_feeds"),
            call("get_feed_item_count"),
            call("move_feed_to_folder", {{"feedId", 4}, {"folderId", 2}}),
            call("move_feed_to_folder", {{"feedId", 4}, {"folderId", 2}}),
            call("move_feed_to_folder", {{"feedId", 4}, {"folderId", 99}}),
            call("move_feed_to_folder", {{"feedId", 99}, {"folderId", 2}}),
            call("move_feed_to_folder", {{"feedId", 99}}),
            call("move_feed_to_folder", {{"feedId", 1}, {"folderId", nullptr}}),
            call("move_feed_to_folder", {{"feedId", 4}}),
            call("get_all_feeds"),
        },
        home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 12u) << r.err;
    EXPECT_EQ(replies[0]["ok"], true);
    EXPECT_EQ(replies[1]["err"], "Folder not found: 1");
    // Deleting a folder keeps its feeds and moves them to the root, where feed 4 already was.
    for (const auto& f : replies[2]["ok"]) EXPECT_TRUE(f["folderId"].is_null()) << f;
    EXPECT_EQ(replies[3]["ok"], 3);  // items and their read state stay
    EXPECT_EQ(replies[4]["ok"], true);
    // Moving a feed to the folder it is already in succeeds and sends the same event again.
    EXPECT_EQ(replies[5]["ok"], true);
    EXPECT_EQ(replies[6]["err"], "Folder not found: 99");
    EXPECT_EQ(replies[7]["err"], "Feed not found: 99");
    // The feed must exist even when the request names no folder.
    EXPECT_EQ(replies[8]["err"], "Feed not found: 99");
    EXPECT_EQ(replies[9]["ok"], true);
    // A missing folderId means the root, just as an explicit null does in the request before.
    EXPECT_EQ(replies[10]["ok"], true);
    for (const auto& f : replies[11]["ok"]) EXPECT_TRUE(f["folderId"].is_null()) << f;

    std::vector<std::string> events;
    for (const auto& e : r.events()) events.push_back(e["event"].get<std::string>() + e["payload"].dump());
    // One deletion and four successful moves, in request order. The move of feed 1 is included
    // although the deletion had already put it at the root.
    EXPECT_EQ(events, (std::vector<std::string>{R"(feed-folder-deleted{"id":1})", R"(feed-moved{"feedId":4,"folderId":2})",
                                                R"(feed-moved{"feedId":4,"folderId":2})",
                                                R"(feed-moved{"feedId":1,"folderId":null})",
                                                R"(feed-moved{"feedId":4,"folderId":null})"}));
}

}  // namespace
