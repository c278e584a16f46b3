/*
 * Checks the key-value store behind settings.json: which names it accepts, how one copy in memory
 * is shared, and what reaches the disk. A store is opened by name, changed with set and written by
 * save; reload goes the other way and replaces memory with the file. The tests follow that path
 * directly and through handle_store_call, which works on the same shared copy. Failure cases
 * compare memory and disk separately, since the two may differ until a save succeeds.
 */
#include "config/kv_store.h"

#include "settings_fixture.h"

namespace {

using namespace settings_test;
using config::KvStore;

class KvStoreTest : public SettingsHome {};

// A path is judged after it is resolved, so "/../Farrowlune/settings.json" under the data folder
// is accepted while "/../settings.json" is not. A relative name is taken from the data folder.
TEST_F(KvStoreTest, OpensOnlyJsonFilesDirectlyInsideTheDataFolder) {
    const std::string dir = home.data_dir().string();
    // The last name needs its explicit length: 7 counts the letter, the NUL and the five
    // characters of ".json". Built from the plain literal, the string would end at the NUL and
    // test only "a".
    struct Case {
        std::string name;
        bool allowed;
    } cases[] = {
        {"settings.json", true},
        {dir + "/settings.json", true},
        {dir + "/./settings.json", true},
        {dir + "/../Farrowlune/settings.json", true},
        {"other-store_1.json", true},
        {"", false},
        {"settings", false},
        {"farrowlune.db", false},
        {".settings.json", false},
        {"../settings.json", false},
        {"sub/settings.json", false},
        {"/etc/settings.json", false},
        {dir + "/sub/settings.json", false},
        {dir + "/../settings.json", false},
        {dir, false},
        {dir + "/", false},
        {"..", false},
        {"settings.json\n", false},
        {std::string("a\0.json", 7), false},
    };
    for (const auto& c : cases) {
        auto r = KvStore::open(c.name);
        EXPECT_EQ(r.ok(), c.allowed) << c.name;
        if (r.ok()) {
            // Different spellings must end in the plain data folder, with no "." or ".." left in
            // the stored path.
            EXPECT_EQ(r.value()->path().parent_path(), home.data_dir()) << c.name;
        } else {
            EXPECT_NE(r.error().find("only .json files directly inside the application data folder"),
                      std::string::npos)
                << r.error();
        }
    }
    // A refused name never creates anything.
    EXPECT_FALSE(fs::exists(home.home() / ".local/share/settings.json"));
}

TEST_F(KvStoreTest, OneSharedCopyPerFileVisibleBeforeSave) {
    auto a = KvStore::open("settings.json");
    auto b = KvStore::open(settings_path().string());
    ASSERT_TRUE(a.ok() && b.ok());
    // Pointer equality shows that the relative name and the full path lead to one object, not to
    // two with equal content.
    EXPECT_EQ(a.value().get(), b.value().get());
    a.value()->set("appConfig", ordered_json{{"x", 1}});
    EXPECT_EQ(b.value()->get("appConfig"), ordered_json({{"x", 1}}));
    EXPECT_FALSE(b.value()->get("missing").has_value());
    // The bridge sees the same copy, and nothing reached the disk yet.
    auto got = config::handle_store_call("get", {{"path", settings_path().string()}, {"key", "appConfig"}});
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.value, json({{"exists", true}, {"value", {{"x", 1}}}}));
    EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(KvStoreTest, SaveKeepsEveryOtherKeyAndLeavesNoTemporaryFile) {
    write_file(settings_path(), R"({"llmConfig": {"activeProviderId": "p1", "providers": [{"id": "p1"}]},
        "tokenUsage": {"total_input": 12}, "uiConfig": {"sidebarWidth": 300}, "someoneElse": [1, 2.5, "x"],
        "appConfig": {"old": true}})");
    json before = file_json();
    auto store = KvStore::open("settings.json");
    ASSERT_TRUE(store.ok()) << store.error();
    // set replaces the whole value under the key, so "old" must not survive beside "new".
    store.value()->set("appConfig", ordered_json{{"new", true}});
    ASSERT_TRUE(store.value()->save().ok());

    json after = file_json();
    for (const char* key : {"llmConfig", "tokenUsage", "uiConfig", "someoneElse"}) EXPECT_EQ(after[key], before[key]) << key;
    EXPECT_EQ(after["appConfig"], json({{"new", true}}));
    // Keys stay in the order they had in the file.
    auto ordered = ordered_json::parse(read_file(settings_path()));
    // Collected from ordered_json, since json would sort the keys and put appConfig first.
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"llmConfig", "tokenUsage", "uiConfig", "someoneElse", "appConfig"}));
    for (const auto& e : fs::directory_iterator(home.data_dir()))
        EXPECT_EQ(e.path().filename(), "settings.json") << e.path();
}

// A file that is empty or holds only white space opens as an empty store, but text that is broken
// or not an object is refused. Treating that as empty would let the next save wipe it out.
TEST_F(KvStoreTest, UnreadableFileIsRefusedAndNeverOverwritten) {
    struct Case {
        const char* content;
        bool opens;
    } cases[] = {
        {"", true},
        {" \n\t", true},
        {"{\"a\": 1", false},
        {"[1, 2]", false},
        {"\"text\"", false},
    };
    for (const auto& c : cases) {
        // One file has one shared copy, so each case gets a home of its own, declared inside the
        // loop, instead of the fixture's.
        testing_support::ScopedHome own;
        fs::path file = own.data_dir() / "settings.json";
        write_file(file, c.content);
        auto store = KvStore::open("settings.json");
        EXPECT_EQ(store.ok(), c.opens) << c.content;
        if (!store.ok()) {
            EXPECT_NE(store.error().find(file.string()), std::string::npos) << store.error();
            // Each open reads again: a repaired file opens next time.
            EXPECT_EQ(read_file(file), c.content);
            // The second open passes only if the failed one left no store behind for this path.
            write_file(file, R"({"kept": 1})");
            auto again = KvStore::open("settings.json");
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(again.value()->get("kept"), ordered_json(1));
        } else {
            EXPECT_FALSE(store.value()->get("anything").has_value());
        }
    }
}

TEST_F(KvStoreTest, FailedSaveKeepsTheOldFileAndSucceedsOnceTheFaultIsGone) {
    write_settings({{"llmConfig", {{"a", 1}}}});
    auto store = KvStore::open("settings.json");
    ASSERT_TRUE(store.ok());
    store.value()->set("appConfig", ordered_json{{"v", 2}});
    {
        // An immutable file can be neither written nor replaced by a rename, even by root, so the
        // save fails whichever way it writes.
        ImmutableFile lock(settings_path());
        if (!lock.active()) GTEST_SKIP() << "file system cannot mark files immutable";
        auto saved = store.value()->save();
        ASSERT_FALSE(saved.ok());
        EXPECT_NE(saved.error().find("Failed to save " + settings_path().string()), std::string::npos)
            << saved.error();
        EXPECT_EQ(file_json(), json({{"llmConfig", {{"a", 1}}}}));
        for (const auto& e : fs::directory_iterator(home.data_dir()))
            EXPECT_EQ(e.path().filename(), "settings.json") << "temporary file left: " << e.path();
        // The value stays set in memory for the next reader.
        EXPECT_EQ(store.value()->get("appConfig"), ordered_json({{"v", 2}}));
    }
    // The lock was released at the end of the block. No second set is needed, because the value
    // was still waiting in memory.
    ASSERT_TRUE(store.value()->save().ok());
    EXPECT_EQ(file_json(), json({{"llmConfig", {{"a", 1}}}, {"appConfig", {{"v", 2}}}}));
}

TEST_F(KvStoreTest, SaveCreatesAMissingDataFolderAndReloadRereadsTheFile) {
    auto store = KvStore::open("settings.json");
    ASSERT_TRUE(store.ok());
    ASSERT_FALSE(fs::exists(home.data_dir()));
    store.value()->set("k", ordered_json("v"));
    ASSERT_TRUE(store.value()->save().ok());
    EXPECT_EQ(file_json(), json({{"k", "v"}}));

    write_file(settings_path(), R"({"k": "edited"})");
    // Set after the outside edit and never saved, so the reload drops it along with the old "v".
    store.value()->set("unsaved", ordered_json(true));
    ASSERT_TRUE(store.value()->reload().ok());
    EXPECT_EQ(store.value()->get("k"), ordered_json("edited"));
    EXPECT_FALSE(store.value()->get("unsaved").has_value());
    // A reload of a broken file keeps the copy in memory.
    write_file(settings_path(), "{broken");
    EXPECT_FALSE(store.value()->reload().ok());
    EXPECT_EQ(store.value()->get("k"), ordered_json("edited"));
}

// The cases form one sequence on a single store, so their order matters: without the save before
// it, the reload would drop uiConfig and the next get would report it as absent. Null counts as a
// value, so "nothing" exists after its set, while a set without a value argument is an error.
TEST_F(KvStoreTest, BridgeCalls) {
    const std::string path = settings_path().string();
    struct Case {
        std::string op;
        json args;
        bool ok;
        json value;  // expected reply value (text for errors: a prefix)
    } cases[] = {
        {"load", {{"path", path}}, true, {{"path", path}}},
        {"get", {{"path", path}, {"key", "uiConfig"}}, true, {{"exists", false}, {"value", nullptr}}},
        {"set", {{"path", path}, {"key", "uiConfig"}, {"value", {{"a", 1}}}}, true, nullptr},
        {"set", {{"path", path}, {"key", "nothing"}, {"value", nullptr}}, true, nullptr},
        {"get", {{"path", path}, {"key", "nothing"}}, true, {{"exists", true}, {"value", nullptr}}},
        {"save", {{"path", "settings.json"}}, true, nullptr},
        {"reload", {{"path", path}}, true, nullptr},
        {"get", {{"path", path}, {"key", "uiConfig"}}, true, {{"exists", true}, {"value", {{"a", 1}}}}},
        {"load", {{"path", "/tmp/evil.json"}}, false, "Refused to open store"},
        {"set", {{"path", "../../x.json"}, {"key", "a"}, {"value", 1}}, false, "Refused to open store"},
        {"get", {{"path", path}}, false, "store.get: missing or invalid argument `key`"},
        {"set", {{"path", path}, {"key", "a"}}, false, "store.set: missing or invalid argument `value`"},
        {"save", {{"path", 5}}, false, "store.save: missing or invalid argument `path`"},
        {"save", json::array(), false, "store.save: missing or invalid argument `path`"},
        {"remove", {{"path", path}}, false, "Unknown store operation: remove"},
    };
    for (const auto& c : cases) {
        auto r = config::handle_store_call(c.op, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.op << " " << c.args.dump();
        if (c.ok) {
            EXPECT_EQ(r.value, c.value) << c.op << " " << c.args.dump();
        } else {
            ASSERT_TRUE(r.value.is_string());
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test.
            EXPECT_EQ(r.value.get<std::string>().rfind(c.value.get<std::string>(), 0), 0u) << r.value;
        }
    }
    EXPECT_EQ(file_json(), json({{"uiConfig", {{"a", 1}}}, {"nothing", nullptr}}));
    EXPECT_FALSE(fs::exists("/tmp/evil.json"));
}

}  // namespace
