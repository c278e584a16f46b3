// Saving a feed item as a clip, on a real library file with the fixture
// embedding model: the status table, links, the aggregator's publisher
// address, a failing link, the argument forms and the stand-ins it calls.
#include <gtest/gtest.h>

#include "clips/automation/automation.h"
#include "config/app_config.h"
#include "embeddings/embedding_model.h"
#include "embeddings/fixture.h"
#include "rss/feed_library.h"
#include "score_persistence/score_persistence.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;

// The aggregator's article link whose id decodes offline to `target`.
std::string aggregator_link(const std::string& target) {
    std::string bytes = "\x08\x13\x22";
    bytes += static_cast<char>(target.size());
    bytes += target;
    // The count of 3 is needed because the last byte is zero; built from the bare literal, the
    // string would end before it.
    bytes += std::string("\xD2\x01\x00", 3);
    // The URL-safe Base64 alphabet, with "-" and "_" in the last two places, so the id fits in a
    // path segment.
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string id;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        // Emits a character for each six bits gathered. 08 gives "C" and leaves 2 bits, 13 gives
        // "B" and leaves 4, 22 gives "M" and "i" and leaves none. At most the low 12 bits of `acc`
        // are read, so bits shifted out at its top were written long before.
        for (bits += 8; bits >= 6;) id += abc[(acc >> (bits -= 6)) & 63];
    }
    // The 2 or 4 bits left over are padded with zeros on the right into a last character; no "="
    // follows.
    if (bits > 0) id += abc[(acc << (6 - bits)) & 63];
    return "https://news.google.com/rss/articles/" + id + "?oc=5";
}

// The object form of the arguments. With null for the title and the publication time the command
// takes the item's own values; tests that need a given value overwrite the key.
json save_args(int64_t item, bool read_later, bool starred) {
    return {{"itemId", item},        {"isReadLater", read_later}, {"isStarred", starred}, {"content", "Body text"},
            {"title", nullptr},      {"ogImage", nullptr},       {"oembedUrl", nullptr},  {"publishedAt", nullptr}};
}

// Gives each test a fresh library with one feed, a model cache holding the fixture model, and both
// feature switches off, so that a save starts no pipeline unless the test asks for it.
class SaveFeedItem : public ::testing::Test {
protected:
    SaveFeedItem() {
        embeddings_fixture::install(m_cache.path());
        // Comes after the model files are installed and HF_HOME is set, so that nothing loaded by
        // an earlier test stands in for them. The destructor resets again while both still exist,
        // since members are destroyed after its body.
        embeddings::testing::reset_model();
        feed = lib.feed("Feed");
        switches(false, false);
    }
    ~SaveFeedItem() override { embeddings::testing::reset_model(); }

    void switches(bool summary, bool perspectives) {
        // Starts from the stored configuration so that settings other than the two switches keep
        // their values.
        config::AppConfig c = config::load_app_config();
        c.enable_summary_feature = summary;
        c.enable_perspectives_feature = perspectives;
        ASSERT_TRUE(config::save_app_config(c).ok());
    }
    // The title carries a tag and an entity, so a reply of "Item & title" shows that it was
    // cleaned. The address is written afterwards because it decides which clip a save finds;
    // without `published` the stored time is NULL.
    int64_t item_at(const std::string& url, std::optional<int64_t> published = std::nullopt) {
        int64_t id = lib.item({.feed_id = feed, .title = "<b>Item</b> &amp; title", .published_at = published});
        lib.insert("UPDATE feed_items SET url = ?1 WHERE id = ?2", url, id);
        return id;
    }
    int64_t clip_vectors(int64_t clip) {
        return lib.scalar<int64_t>("SELECT COUNT(*) FROM clip_embeddings WHERE clip_id = ?1", clip);
    }

    // Must stay above `m_hf_home`, whose initializer reads this path, just as `lib` must precede
    // `commands`.
    testing_support::TempDir m_cache;
    embeddings_fixture::ScopedEnv m_hf_home{"HF_HOME", m_cache.path().string()};
    feed_library::Library lib;
    feed_library::Commands commands{lib};
    int64_t feed = 0;
};

// Covers the eight combinations of an existing or new clip with the two flags, and for each the
// columns, the embedding, the reply and the events.
TEST_F(SaveFeedItem, StatusTable) {
    // Expected column values: "now", "null", or the fixture's earlier value.
    struct Case {
        bool existing, read_later, starred;
        const char *starred_at, *read_later_at, *archived_at;
        bool embedded;
    };
    // A new clip gets the times of its flags, starring also sets the read-later time, and no flag
    // at all archives it. On an existing clip a flag writes its own column and clears the archive
    // time, while no flag leaves all three alone. New clips are embedded, existing ones only when
    // read-later is asked for.
    const std::vector<Case> cases = {
        {false, true, false, "null", "now", "null", true},   {false, false, true, "now", "now", "null", true},
        {false, true, true, "now", "now", "null", true},     {false, false, false, "null", "null", "now", true},
        {true, true, false, "old", "now", "null", true},     {true, false, true, "now", "old", "null", false},
        {true, true, true, "now", "now", "null", true},      {true, false, false, "old", "old", "old", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n << " existing=" << c.existing << " readLater=" << c.read_later
                                        << " starred=" << c.starred);
        // An address of its own for each case keeps a clip saved by an earlier case from being
        // found as the existing one.
        std::string url = "https://publisher.example/status/" + std::to_string(n++);
        int64_t item = item_at(url, 1234);
        // An existing clip starts with 11, 22 and 33 in its three time columns, so "old" can be
        // told from "now". It is inserted by SQL and has no embedding, which lets the count below
        // show whether the save made one.
        std::optional<int64_t> existing;
        if (c.existing)
            existing = lib.insert("INSERT INTO clips (url, title, created_at, updated_at, starred_at, read_later_at, "
                                  "archived_at) VALUES (?1, 'Old', 1, 1, 11, 22, 33)",
                                  url);
        commands.clear_events();
        // Times are stored in whole seconds, so "now" is accepted anywhere from this reading to
        // the one after the call, both included.
        int64_t before = clips::db::now_unix_secs();
        json reply = commands.ok("save_feed_item_as_clip", {{"args", save_args(item, c.read_later, c.starred)}});
        int64_t after = clips::db::now_unix_secs();

        int64_t clip = reply["clipId"].get<int64_t>();
        if (existing) EXPECT_EQ(clip, *existing);
        EXPECT_EQ(reply["isNew"], !c.existing);
        EXPECT_EQ(reply["title"], "Item & title");
        EXPECT_EQ(reply["ogImage"], nullptr);
        EXPECT_EQ(reply["publishedAt"], 1234);
        EXPECT_EQ(lib.scalar<int64_t>("SELECT clip_id FROM feed_items WHERE id = ?1", item), clip);

        // Checks one column and returns what is stored, so that the events below are compared with
        // the exact time in the database and not with a range.
        auto check = [&](const char* column, const char* want, int64_t old) -> std::optional<int64_t> {
            auto v = lib.scalar<std::optional<int64_t>>("SELECT " + std::string(column) + " FROM clips WHERE id = ?1", clip);
            // Wrapped in std::string because comparing two char pointers would compare addresses,
            // not text.
            if (std::string(want) == "null") EXPECT_EQ(v, std::nullopt) << column;
            else if (std::string(want) == "old") EXPECT_EQ(v, old) << column;
            else {
                EXPECT_TRUE(v) << column;
                // A missing time counts as 0 and fails here too, without the exception that
                // reading an empty optional would throw.
                EXPECT_GE(v.value_or(0), before) << column;
                EXPECT_LE(v.value_or(0), after) << column;
            }
            return v;
        };
        auto starred_at = check("starred_at", c.starred_at, 11);
        auto read_later_at = check("read_later_at", c.read_later_at, 22);
        auto archived_at = check("archived_at", c.archived_at, 33);
        EXPECT_EQ(clip_vectors(clip), c.embedded ? 1 : 0);

        // The same four events in the same order for new and existing clips; `isNew` in
        // "clip-added" tells the two apart.
        EXPECT_EQ(commands.event_names(), (std::vector<std::string>{"clip-updated", "clip-added", "user-signals-changed", "profile-queued"}));
        // Payloads carry an unset time as an explicit null, so the expected object needs the key
        // as well.
        auto opt = [](std::optional<int64_t> v) { return v ? json(*v) : json(nullptr); };
        json status = {{"starredAt", opt(starred_at)}, {"readLaterAt", opt(read_later_at)},
                       {"archivedAt", opt(archived_at)}, {"interestScore", nullptr}, {"publishedAt", 1234}};
        json updated = status;
        updated["id"] = clip;
        // Comparing the whole list also proves that the event was sent exactly once.
        EXPECT_EQ(commands.events("clip-updated"), std::vector<json>{updated});
        json added = status;
        added.update({{"id", clip}, {"isNew", !c.existing}, {"fromFeed", true}, {"feedItemId", item},
                      {"ogImage", nullptr}, {"title", "Item & title"}});
        EXPECT_EQ(commands.events("clip-added"), std::vector<json>{added});
    }
}

// Three publication times compete: 500 on the item, 999 in the arguments and 77 on the clip
// already stored under the address. The title and image given in the arguments win, with the title
// cleaned.
TEST_F(SaveFeedItem, ReplyKeysGivenTitleAndStoredPublicationTime) {
    int64_t item = item_at("https://publisher.example/keys", 500);
    lib.insert("INSERT INTO clips (url, title, created_at, updated_at, published_at) VALUES (?1, 'Old', 1, 1, 77)",
               std::string("https://publisher.example/keys"));
    json args = save_args(item, true, false);
    args["title"] = "<b>Breaking</b> news &amp; more";
    args["publishedAt"] = 999;
    args["ogImage"] = "https://publisher.example/a.png";
    lib::Reply raw = commands.call("save_feed_item_as_clip", {{"args", args}});
    ASSERT_TRUE(raw.ok) << raw.value.dump();
    // Copying the reply into `json` would sort its keys by name, so they are collected from the
    // value as it arrived.
    std::vector<std::string> keys;
    for (auto it = raw.value.begin(); it != raw.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"clipId", "isNew", "title", "ogImage", "publishedAt", "interestScore"}));
    EXPECT_EQ(raw.value["title"], "Breaking news & more");
    EXPECT_EQ(raw.value["ogImage"], "https://publisher.example/a.png");
    // An existing clip keeps its earlier publication time.
    EXPECT_EQ(raw.value["publishedAt"], 77);
}

TEST_F(SaveFeedItem, AggregatorLinkIsSavedUnderThePublisherAndTheItemIsRelinked) {
    int64_t other = lib.clip("https://elsewhere.example/x", std::nullopt);
    int64_t item = item_at(aggregator_link("https://publisher.example/story"));
    // The item starts out linked to an unrelated clip, to show that the save goes by the address
    // and replaces the old link.
    lib.insert("UPDATE feed_items SET clip_id = ?1 WHERE id = ?2", other, item);
    testing_support::LogCapture logs;
    json reply = commands.ok("save_feed_item_as_clip", {{"args", save_args(item, true, false)}});
    int64_t clip = reply["clipId"].get<int64_t>();
    EXPECT_NE(clip, other);
    EXPECT_EQ(lib.scalar<std::string>("SELECT url FROM clips WHERE id = ?1", clip), "https://publisher.example/story");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT clip_id FROM feed_items WHERE id = ?1", item), clip);
    EXPECT_EQ(logs.count("URL resolved for clipping"), 1u);

    // A second save resolves to the same address and so finds the same clip.
    json again = commands.ok("save_feed_item_as_clip", {{"args", save_args(item, false, false)}});
    // With neither flag set an existing clip is left as it is, yet it is still the one returned.
    EXPECT_EQ(again["clipId"], clip);
    EXPECT_EQ(again["isNew"], false);

    // A plain link is not reported as resolved.
    logs.clear();
    int64_t plain = item_at("https://publisher.example/plain");
    commands.ok("save_feed_item_as_clip", {{"args", save_args(plain, true, false)}});
    EXPECT_EQ(logs.count("URL resolved for clipping"), 0u);
}

// The trigger refuses the last step, linking the item, when the clip row is already written. No
// clip may remain, so both writes have to be undone together, and events and the profile mark may
// come only after success.
TEST_F(SaveFeedItem, AFailingLinkLeavesNoClipAndNoEvent) {
    int64_t item = item_at("https://publisher.example/refused");
    lib.exec("CREATE TRIGGER refuse_link BEFORE UPDATE OF clip_id ON feed_items WHEN NEW.clip_id IS NOT NULL "
             "BEGIN SELECT RAISE(ABORT, 'link refused'); END");
    uint64_t epoch = score_persistence::profile_epoch();
    EXPECT_EQ(commands.err("save_feed_item_as_clip", {{"args", save_args(item, true, true)}}), "link refused");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 0);
    EXPECT_EQ(lib.scalar<std::optional<int64_t>>("SELECT clip_id FROM feed_items WHERE id = ?1", item), std::nullopt);
    EXPECT_TRUE(commands.event_names().empty());
    EXPECT_EQ(score_persistence::profile_epoch(), epoch);
}

TEST_F(SaveFeedItem, ArgumentFormsAndUnknownItem) {
    int64_t item = item_at("https://publisher.example/array", 42);
    // The array form gives the fields by position, in the order used by `save_args`. The null
    // content is stored as an empty string, "Given" is the title, and 7 replaces the item's 42
    // because the clip is new.
    json array = json::array({item, true, false, nullptr, "Given", nullptr, nullptr, 7});
    json reply = commands.ok("save_feed_item_as_clip", {{"args", array}});
    EXPECT_EQ(reply["title"], "Given");
    EXPECT_EQ(reply["publishedAt"], 7);
    EXPECT_EQ(lib.scalar<std::string>("SELECT content FROM clips"), "");

    commands.clear_events();
    EXPECT_EQ(commands.err("save_feed_item_as_clip", {{"args", save_args(987654, true, false)}}),
              "Failed to fetch feed item info: Query returned no rows");
    // The one clip is that of the successful save above; the unknown id added none.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 1);
    EXPECT_TRUE(commands.event_names().empty());

    struct Bad {
        json args;
        std::string reason;
    };
    // The bad forms are a plain string, an array of 2 where 8 are needed, and an object without
    // `isReadLater`. Only part of the message is compared, so text around the reason may vary.
    for (const Bad& b : std::vector<Bad>{
             {"text", "invalid type: string, expected struct SaveFeedItemAsClipArgs"},
             {json::array({item, true}), "invalid length 2, expected struct SaveFeedItemAsClipArgs with 8 elements"},
             {{{"itemId", item}, {"isStarred", false}}, "missing field `isReadLater`"},
         }) {
        std::string e = commands.err("save_feed_item_as_clip", {{"args", b.args}});
        EXPECT_NE(e.find(b.reason), std::string::npos) << e;
    }
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 1);
}

TEST_F(SaveFeedItem, StandInsRecordOneDirtyMarkAndThePipelineOnlyWhenASwitchIsOn) {
    int64_t a = item_at("https://publisher.example/a");
    int64_t b = item_at("https://publisher.example/b");
    uint64_t epoch = score_persistence::profile_epoch();
    // The recorded starts and the epoch outlive a single save, so both are compared with readings
    // taken here and not with fixed numbers.
    size_t starts = clips::automation::pipeline_starts().size();
    commands.ok("save_feed_item_as_clip", {{"args", save_args(a, true, false)}});
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 1);
    EXPECT_EQ(clips::automation::pipeline_starts().size(), starts);

    switches(false, true);
    json reply = commands.ok("save_feed_item_as_clip", {{"args", save_args(b, true, false)}});
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 2);
    auto after = clips::automation::pipeline_starts();
    // Asserted before `back()` is used, which needs a non-empty list. With just the perspectives
    // switch on there is one start, and it carries that switch alone.
    ASSERT_EQ(after.size(), starts + 1);
    EXPECT_EQ(after.back().clip_id, reply["clipId"].get<int64_t>());
    EXPECT_FALSE(after.back().summary);
    EXPECT_TRUE(after.back().perspectives);
}

TEST_F(SaveFeedItem, WithoutACachedModelTheSaveSucceedsWithAWarning) {
    testing_support::FeedServer repo;  // every model file answers 404
    testing_support::TempDir empty;
    embeddings_fixture::ScopedEnv hf("HF_HOME", empty.path().string());
    embeddings_fixture::ScopedEnv repo_url("FARROWLUNE_MODEL_REPOSITORY_URL", repo.url(""));
    // Has to follow both variables, so that the next embedding looks in the empty folder and then
    // at the server that has no files.
    embeddings::testing::reset_model();
    testing_support::LogCapture logs;
    int64_t item = item_at("https://publisher.example/nomodel");
    json reply = commands.ok("save_feed_item_as_clip", {{"args", save_args(item, true, false)}});
    EXPECT_EQ(reply["isNew"], true);
    EXPECT_EQ(clip_vectors(reply["clipId"].get<int64_t>()), 0);
    EXPECT_EQ(logs.count("Embedding generation failed (non-fatal)"), 1u);
    // The events match those of a save with an embedding, so listeners see no difference; only the
    // missing vector and the one warning do.
    EXPECT_EQ(commands.event_names(), (std::vector<std::string>{"clip-updated", "clip-added", "user-signals-changed", "profile-queued"}));
}

}  // namespace
