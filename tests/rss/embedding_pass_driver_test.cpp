// The embedding pass through the real core, run headless by the driver, on
// the test model laid out as a model cache (or with no model at all).
#include <gtest/gtest.h>

#include "clips/db/clips_state.h"
#include "embeddings/embedding_model.h"
#include "embeddings/fixture.h"
#include "embeddings/vector_format.h"
#include "rss/embedding_pass.h"

namespace {

namespace fs = std::filesystem;
namespace fx = embeddings_fixture;
using nlohmann::json;
using testing_support::call;

class EmbeddingPassDriver : public ::testing::Test {
protected:
    void SetUp() override { fx::dir(); }
    std::map<std::string, std::string> env(std::optional<fs::path> hf_home) {
        auto e = home.env();
        e["HF_HOME"] = hf_home ? hf_home->string() : "\x01";
        // Points downloads at the fake repository, so an attempt to fetch a model shows up in its
        // request list and does not reach the network.
        e["FARROWLUNE_MODEL_REPOSITORY_URL"] = repo.url();
        return e;
    }
    // Keeps the payloads in the order the driver printed them, so a test can compare the whole
    // progress sequence.
    std::vector<json> scored_events(const testing_support::ProcessResult& r) {
        std::vector<json> out;
        for (const auto& e : r.events())
            if (e["event"] == "feed-items-scored") out.push_back(e["payload"]);
        return out;
    }
    // Opens the database file again in this process, after the driver has ended. A failed query or
    // a missing value gives -1, which no COUNT can return.
    int64_t scalar(const std::string& sql) {
        auto opened = clips::db::ClipsState::open_at(home.data_dir() / "farrowlune.db");
        EXPECT_TRUE(std::holds_alternative<clips::db::ClipsState>(opened));
        auto state = std::get<clips::db::ClipsState>(std::move(opened));
        // Declared after state, so the lock is released before the state it belongs to is
        // destroyed.
        auto db = state.lock();
        return db->query_scalar<int64_t>(sql).value_or(-1);
    }

    testing_support::ScopedHome home;
    testing_support::TempDir tmp;
    fx::FakeRepository repo;
};

TEST_F(EmbeddingPassDriver, NewItemsAreEmbeddedByTheCachedModel) {
    fs::path cache = tmp.path() / "cache";
    fx::install(cache);
    // Each test has its own home, so the first feed created gets id 1, and the second call relies
    // on that.
    auto r = testing_support::run_driver(
        {call("create_mock_feed", {{"title", "Mock"}}),
         call("add_mock_items_to_feed", {{"feedId", 1}, {"count", 3}, {"isHot", true}})},
        env(cache));
    ASSERT_EQ(r.replies().size(), 2u) << r.err;
    EXPECT_EQ(r.replies()[1], json({{"ok", 3}})) << r.err;
    // Three items fit in one batch: one event announces the work and one reports it done.
    EXPECT_EQ(scored_events(r),
              (std::vector<json>{{{"processed", 0}, {"total", 3}}, {{"processed", 3}, {"total", 3}}}));
    // 384 floats of four bytes each make the expected 1536 bytes.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM feed_item_embeddings e WHERE model = '" + embeddings::FEATURE_MODEL_KEY +
                     "' AND dim = 384 AND length(vector) = 1536 AND " + std::string(embeddings::kUsableEmbeddingCondition)),
              3);
    // No interest profile yet: the items stay unscored.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM feed_items WHERE interest_score IS NULL"), 3);
    // The model came from the cache folder, so the repository was not asked for anything.
    EXPECT_TRUE(repo.requests().empty());
}

TEST_F(EmbeddingPassDriver, WithoutACachedModelNothingHappens) {
    // Adding items and the explicit trigger both have to cope with the missing model, and neither
    // may turn that into a failed reply for the items.
    auto r = testing_support::run_driver(
        {call("create_mock_feed", {{"title", "Mock"}}),
         call("add_mock_items_to_feed", {{"feedId", 1}, {"count", 2}, {"isHot", true}}),
         call("trigger_embedding_generation")},
        env(std::nullopt));
    ASSERT_EQ(r.replies().size(), 3u) << r.err;
    EXPECT_EQ(r.replies()[1], json({{"ok", 2}}));
    EXPECT_NE(r.err.find("Skipping embedding/scoring processing because embedding model is not cached"),
              std::string::npos);
    EXPECT_TRUE(scored_events(r).empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM feed_item_embeddings"), 0);
    // Skipping must leave no trace: no cache folder, no file requests and no revision lookup.
    EXPECT_FALSE(fs::exists(home.data_dir() / "farrowembed_cache"));
    EXPECT_TRUE(repo.requests().empty());
    EXPECT_EQ(repo.revision_requests(), 0);
}

}  // namespace
