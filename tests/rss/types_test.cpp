// The feed-item projection as replies carry it, read from a real library
// database: 32-bit scores come out as the short text that reads back to the
// same float, not as the widened double.
#include "rss/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clips/db/clips_state.h"
#include "support/test_env.h"

namespace {

using clips::db::ClipsState;

TEST(FeedItemReply, ScoresAreWrittenAsTheirShortestF32Text) {
    testing_support::TempDir dir;
    auto opened = ClipsState::open_at(dir.path() / "farrowlune.db");
    ASSERT_TRUE(std::holds_alternative<ClipsState>(opened));
    auto state = std::get<ClipsState>(std::move(opened));
    auto db = state.lock();
    ASSERT_TRUE(db->execute("INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://a.example/feed', 1)").ok());

    struct Case {
        float score;
        const char* text;  // the value's JSON text; null when JSON has no number for it
    } cases[] = {
        {0.35f, "0.35"},
        {72.5f, "72.5"},
        {1e-7f, "1e-07"},
        {3.4028235e38f, "3.4028235e+38"},
        {-0.1f, "-0.1"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        // Stored as the scorers store it: the float widened to a double.
        auto s = db->execute("INSERT INTO feed_items (id, feed_id, guid, url, title, fetched_at, interest_score) "
                             "VALUES (?1, 1, ?2, ?2, 't', 1, ?3)",
                             id, "https://a.example/x" + std::to_string(id), static_cast<double>(c.score));
        ASSERT_TRUE(s.ok()) << s.error();
        // The same score on a linked clip.
        ASSERT_TRUE(db->execute("INSERT INTO clips (id, url, title, created_at, updated_at, interest_score) "
                                "VALUES (?1, ?2, 't', 1, 1, ?3)",
                                100 + id, "https://a.example/c" + std::to_string(id), static_cast<double>(c.score))
                        .ok());
        ASSERT_TRUE(db->execute("INSERT INTO feed_items (id, feed_id, guid, url, title, fetched_at, clip_id) "
                                "VALUES (?1, 1, ?2, ?2, 't', 1, ?3)",
                                1000 + id, "https://a.example/y" + std::to_string(id), 100 + id)
                        .ok());
    }
    id = 0;
    for (const auto& c : cases) {
        ++id;
        for (int64_t item : {id, 1000 + id}) {
            auto got = db->query_all(std::string(rss::kFeedItemSelect) + " WHERE f.id = ?1",
                                     [](const clips::db::Statement& s) { return rss::map_feed_item(s); }, item);
            ASSERT_TRUE(got.ok()) << got.error();
            ASSERT_EQ(got->size(), 1u);
            ASSERT_TRUE((*got)[0].ok()) << (*got)[0].error();
            auto reply = rss::to_json((*got)[0].value());
            // A linked item carries its clip's score inside the clip record.
            const auto& holder = item > 1000 ? reply["clip"] : reply;
            std::string text = holder.dump();
            std::string want = std::string("\"interestScore\":") + c.text;
            EXPECT_NE(text.find(want), std::string::npos) << c.text << " in " << text;
            // The text reads back to the very float that was stored.
            if (std::isfinite(c.score)) {
                EXPECT_EQ(nlohmann::json::parse(text)["interestScore"].get<float>(), c.score) << c.text;
            }
        }
    }
}

}  // namespace
