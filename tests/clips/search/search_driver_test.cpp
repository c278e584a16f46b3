// The library search behind the timeline, the filter counts and the tag
// counts, as the front end meets it: the real core run headless by
// farrowlune-driver over a library file prepared in a temporary home, with
// the fixture model embedding the queries.
#include <gtest/gtest.h>

#include <fstream>

#include "../clip_fixture.h"
#include "clips/search_index.h"
#include "config/app_config.h"
#include "embeddings/vector_format.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Prepares a library file, a settings file and a model environment in a temporary home, then sends
// batches of JSON calls to a driver process and compares its replies, often as exact text. SetUp()
// writes the clips; a test then chooses the index with build_index() and the setting with
// semantic_setting(), both of which must come before the replies() call that should see them.
// counts(), timeline() and tags() only build requests, and replies() runs one driver for each
// batch.
class SearchDriver : public ::testing::Test {
protected:
    void SetUp() override {
        env = home.env();
        // Model variables are added over those of the home, and every driver run of the test gets
        // the merged map.
        for (auto& [k, v] : model.env()) env[k] = v;
        std::filesystem::create_directories(home.data_dir());
        auto opened = clips::db::ClipsState::open_at(home.data_dir() / "farrowlune.db");
        ASSERT_TRUE(std::holds_alternative<clips::db::ClipsState>(opened));
        // The state is local to SetUp(), so this handle is gone before build_index() or a driver
        // opens the same file.
        auto state = std::get<clips::db::ClipsState>(std::move(opened));
        // 1 and 2 are about solar power (1 in Read Later, 2 starred in the
        // archive), 3 is not, 4 waits for its deletion.
        auto s = state.lock()->execute_batch(
            "INSERT INTO clips (id, url, title, content, created_at, updated_at, read_later_at, starred_at) VALUES"
            " (1, 'https://news.example/1', 'Solar roofs', 'panels', 1, 10, 5, NULL),"
            " (2, 'https://news.example/2', 'Solar farms', 'fields', 1, 20, NULL, 5),"
            " (3, 'https://news.example/3', 'Wind', 'solar mention', 1, 30, 5, NULL),"
            " (4, 'https://news.example/4', 'Solar pending', '', 1, 40, NULL, NULL);"
            "INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (4, 1, 99999999999);"
            "INSERT INTO tags (id, name, created_at) VALUES (1, 'energy', 1);"
            "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (1, 1, 1), (2, 1, 1), (3, 1, 1);");
        ASSERT_TRUE(s.ok()) << s.error();
    }

    // Search vectors for every clip: the query's own vector for 1, 2 and 4,
    // its opposite for 3. The driver embeds the same query with the same
    // model, so 1 and 2 match perfectly.
    void build_index(const std::string& query) {
        // The query goes through search_query_input() first, because a similarity of 1.0 needs the
        // same input text that the driver embeds, not the bare query.
        auto q = embeddings::embed_text(clips::search_index::search_query_input(query));
        ASSERT_TRUE(q.ok()) << q.error();
        std::vector<float> opposite = q.value();
        // Turning every sign round gives the lowest possible similarity, so clip 3 can be found by
        // keyword but never by meaning.
        for (float& x : opposite) x = -x;
        auto conn = clips::db::Connection::open((home.data_dir() / "farrowlune.db").string(),
                                                clips::db::Connection::default_open_flags());
        ASSERT_TRUE(conn.ok());
        // Clip 4 gets a matching vector as well, so its absence from the results comes from the
        // pending deletion and not from a missing vector.
        for (int64_t id : {1, 2, 3, 4}) {
            const std::string bytes = embeddings::serialize_f32_le(id == 3 ? opposite : q.value());
            auto st = conn->prepare(
                "INSERT INTO library_search_embeddings (clip_id, model, dim, vector, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, 1)");
            ASSERT_TRUE(st.ok());
            // These three values fill ?1 to ?3 and the blob takes ?4. The dimension has to agree
            // with the blob: 384 floats of 4 bytes are 1536 bytes.
            ASSERT_TRUE(st->bind_all(id, embeddings::LIBRARY_SEARCH_MODEL_KEY, int64_t{384}).ok());
            ASSERT_TRUE(st->bind_blob(4, bytes.data(), bytes.size()).ok());
            ASSERT_TRUE(st->run().ok());
        }
    }

    // Replaces the whole settings file with a default config plus this one switch. The stream is a
    // temporary, so the file is closed when the statement ends, before any driver can read it.
    void semantic_setting(bool on) {
        config::AppConfig c;
        c.enable_semantic_search = on;
        std::ofstream(home.data_dir() / "settings.json")
            << json{{"appConfig", json(config::app_config_to_json(c))}}.dump();
    }

    // Targets left out are sent as JSON null, which searches the whole library; an array narrows
    // the search to the lists it names.
    static json counts(const std::string& query, const std::string& mode, json targets = nullptr) {
        return call("get_filter_counts", {{"config",
                                           {{"searchQuery", query},
                                            {"tagId", nullptr},
                                            {"semanticSearchThreshold", 0.8},
                                            {"searchMode", mode},
                                            {"searchSortOrder", nullptr},
                                            {"searchTargets", targets}}}});
    }
    static json timeline(const std::string& query, const std::string& mode, json targets = nullptr) {
        return call("get_clips_timeline",
                    {{"args", {{"searchQuery", query}, {"searchMode", mode}, {"searchTargets", targets}}}});
    }
    static json tags(const std::string& query, const std::string& mode) {
        return call("get_all_tags", {{"searchQuery", query},
                                     {"semanticSearchThreshold", nullptr},
                                     {"searchMode", mode},
                                     {"searchTargets", nullptr}});
    }

    // The reply lines of a driver run, as text.
    std::vector<std::string> replies(const std::vector<json>& requests) {
        auto r = testing_support::run_driver(requests, env);
        std::vector<std::string> out;
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            // The last line may lack a newline, so the end of the output closes it.
            if (end == std::string::npos) end = r.out.size();
            const std::string line = r.out.substr(start, end - start);
            // Event lines can appear among the replies and are dropped, which keeps reply n at
            // index n of the requests.
            if (line.rfind("{\"event\"", 0) != 0 && !line.empty()) out.push_back(line);
            start = end + 1;
        }
        // This check does not stop the test, so each caller asserts the size again before it
        // indexes. The output of the driver is printed on a mismatch.
        EXPECT_EQ(out.size(), requests.size()) << r.out << r.err;
        return out;
    }

    testing_support::ScopedHome home;
    clip_test::FixtureModel model;
    std::map<std::string, std::string> env;
};

// An error reply has no "ok" key, so at() throws and the test fails instead of seeing an empty
// list.
std::vector<int64_t> ids_of(const std::string& reply) {
    const json parsed = json::parse(reply);
    std::vector<int64_t> ids;
    for (const auto& e : parsed.at("ok")) ids.push_back(e.at("id").get<int64_t>());
    return ids;
}

TEST_F(SearchDriver, NotReadyIndexTextComesBackUnchanged) {
    semantic_setting(true);
    const auto got = replies({
        timeline("solar", "semantic"),
        counts("solar", "hybrid"),
        tags("solar", "semantic"),
        // A blank query never consults the index: plain counts.
        counts("   ", "semantic"),
        // Keyword search needs no index.
        timeline("solar", "keyword"),
    });
    ASSERT_EQ(got.size(), 5u);
    const std::string not_ready = R"({"err":"LIBRARY_SEARCH_INDEX_NOT_READY: 0/3"})";
    // The total is 3 and not 4, because the clip waiting for deletion is not counted; no clip has
    // a vector yet, hence 0/3.
    EXPECT_EQ(got[0], not_ready);
    EXPECT_EQ(got[1], not_ready);
    EXPECT_EQ(got[2], not_ready);
    // Starred and archived are both clip 2, the one with no Read Later time; clips 1 and 3 make up
    // read_later.
    EXPECT_EQ(got[3], R"({"ok":{"all":3,"starred":1,"read_later":2,"highlighted":0,"archived":1}})");
    EXPECT_EQ(ids_of(got[4]), (std::vector<int64_t>{2, 1, 3})) << got[4];  // titles holding the query first
}

TEST_F(SearchDriver, CountsByMeaningStayInsideTheTargets) {
    build_index("solar");
    semantic_setting(true);
    const json inbox = json::array({"inbox"});
    const auto got = replies({
        counts("solar", "semantic", inbox),
        counts("solar", "keyword", inbox),
        counts("solar", "hybrid", inbox),
        timeline("solar", "semantic"),
        timeline("solar", "hybrid", inbox),
        tags("solar", "semantic"),
    });
    ASSERT_EQ(got.size(), 6u);
    // By meaning, only clip 1 is a hit inside the Read Later list: every
    // number stays inside it. By keyword, "starred" counts clip 2 outside.
    EXPECT_EQ(got[0], R"({"ok":{"all":1,"starred":0,"read_later":1,"highlighted":0,"archived":0}})");
    EXPECT_EQ(got[1], R"({"ok":{"all":2,"starred":1,"read_later":2,"highlighted":0,"archived":1}})");
    // Hybrid adds clip 3, a keyword hit in the Read Later list.
    EXPECT_EQ(got[2], R"({"ok":{"all":2,"starred":0,"read_later":2,"highlighted":0,"archived":0}})");

    // Both clips have the same similarity, so the smaller id leads although clip 2 is newer.
    EXPECT_EQ(ids_of(got[3]), (std::vector<int64_t>{1, 2}));
    const json hybrid = json::parse(got[4]).at("ok");
    ASSERT_EQ(hybrid.size(), 2u);
    EXPECT_EQ(hybrid[0]["id"], 1);
    EXPECT_EQ(hybrid[0]["matchSource"], "both");
    // Ranks start at 1. Clip 1 takes the first place by its title, ahead of clip 3, which mentions
    // the word only in its body.
    EXPECT_EQ(hybrid[0]["keywordRank"], 1);
    EXPECT_EQ(hybrid[0]["similarityScore"], 1.0);
    EXPECT_EQ(hybrid[1]["matchSource"], "keyword");
    EXPECT_EQ(hybrid[1]["tags"], json::parse(R"([{"id":1,"name":"energy","createdAt":1}])"));
    // One "interestScore" per record, null: no clustering has run.
    size_t keys = 0;
    // Counts in the raw text, since a parsed object keeps one entry per key and would hide a key
    // written twice.
    for (size_t at = got[4].find("\"interestScore\""); at != std::string::npos;
         at = got[4].find("\"interestScore\"", at + 1))
        ++keys;
    EXPECT_EQ(keys, 2u);
    EXPECT_TRUE(hybrid[0]["interestScore"].is_null());

    // Clip 3 carries the tag too, but it is no hit by meaning, so the usage is 2 and not 3.
    EXPECT_EQ(got[5], R"({"ok":[{"id":1,"name":"energy","createdAt":1,"usageCount":2}]})");
}

TEST_F(SearchDriver, SettingOffOrAnAddressGivesKeywordCounts) {
    build_index("solar");
    semantic_setting(false);
    auto off = replies({counts("solar", "semantic"), timeline("solar", "semantic")});
    ASSERT_EQ(off.size(), 2u);
    // The index is complete, so only the switch turns this semantic request into keyword counts.
    // All three live clips mention the word, clip 3 in its body.
    EXPECT_EQ(off[0], R"({"ok":{"all":3,"starred":1,"read_later":2,"highlighted":0,"archived":1}})");
    const json listed = json::parse(off[1]);
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(listed.at("ok").empty());
    for (const auto& e : listed.at("ok")) EXPECT_EQ(e["matchSource"], "keyword");

    // Each replies() call starts another driver, so the second batch runs with the changed
    // setting.
    semantic_setting(true);
    auto address = replies({counts("https://news.example/2", "semantic")});
    ASSERT_EQ(address.size(), 1u);
    // Semantic search is on and the index is ready, yet the address finds just clip 2, the one
    // that has it. By meaning, the counts could not be tied to a single address like this.
    EXPECT_EQ(address[0], R"({"ok":{"all":1,"starred":1,"read_later":0,"highlighted":0,"archived":1}})");
}

}  // namespace
