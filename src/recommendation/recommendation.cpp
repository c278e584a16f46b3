/*
 * Scores clips and feed items against the centroids of the user's interests. The scoring functions
 * load the centroids once, cut the ids into chunks, and read and score each chunk's vectors with
 * one query; without centroids they return an empty result, not an error. During static
 * initialisation the code also installs loaders and a feed item scorer into the clip library and
 * the RSS module, which call back later with their own connection. Those hooks mostly load
 * centroids through score_persistence, while the commands use the clustering cache reader here.
 */
#include "recommendation/recommendation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "clips/db/command_hold.h"
#include "clips/helpers.h"
#include "clips/interest.h"
#include "clustering/cache.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "rss/embedding_pass.h"
#include "rss/seams.h"
#include "score_persistence/rescoring.h"
#include "util/json_util.h"

namespace recommendation {
namespace {

using clips::db::Connection;
using clips::db::Statement;

constexpr std::string_view kTarget = "farrowlune::recommendation";

// Rounds up, for the log lines: 0 ids give 0 chunks, 500 give 1 and 501 give 2.
size_t chunk_count(size_t ids) { return (ids + kScoreChunkIds - 1) / kScoreChunkIds; }

std::string elapsed_since(std::chrono::steady_clock::time_point t) {
    return logging::elapsed_text(std::chrono::steady_clock::now() - t);
}

// Runs the ids through score_embeddings_chunk in slices and hands each pair to take. 1200 ids
// become slices at 0, 500 and 1000, the last with 200 ids. An error returns at once, when take may
// already have seen pairs of earlier slices; the callers here then return the error and drop what
// they had collected.
template <class F>
util::Status for_each_chunk(Connection& conn, const std::vector<int64_t>& ids,
                            const std::vector<scoring::InterestCentroid>& centroids, EmbeddingTable table, F&& take) {
    for (size_t at = 0; at < ids.size(); at += kScoreChunkIds) {
        const size_t n = std::min(kScoreChunkIds, ids.size() - at);
        TRY_ASSIGN(auto pairs, score_embeddings_chunk(conn, std::span(ids).subspan(at, n), centroids, table));
        for (const auto& p : pairs) take(p);
    }
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const ScoredClip& s) {
    return {{"clip_id", s.clip_id}, {"score", util::json_f32(s.score)}};
}
nlohmann::ordered_json to_json(const ScoredFeedItem& s) {
    return {{"feed_item_id", s.feed_item_id}, {"score", util::json_f32(s.score)}};
}

// A failed lookup, a missing cache and an empty profile all come back as an empty vector and
// differ only in the log. Callers therefore cannot report a database error from this step.
std::vector<scoring::InterestCentroid> calculate_user_profile_segments(Connection& conn) {
    logging::info(kTarget, "Loading user profile segments from clustering cache...");
    auto segments = clustering::get_user_signals_centroids(conn);
    if (!segments.ok()) {
        logging::debug(kTarget, "Cache lookup failed: " + segments.error());
        return {};
    }
    if (!*segments) {
        logging::info(kTarget, "No cache available yet. Waiting for background clustering...");
        return {};
    }
    if ((*segments)->empty()) {
        logging::debug(kTarget, "Cache exists but empty, no user signals yet");
        return {};
    }
    logging::info(kTarget, "⚡ Cache hit: " + std::to_string((*segments)->size()) + " centroids from clustering result");
    std::vector<scoring::InterestCentroid> out;
    for (const auto& s : **segments) out.push_back(scoring::InterestCentroid::from(s));
    return out;
}

util::Result<std::vector<std::pair<int64_t, float>>> score_embeddings_chunk(
    Connection& conn, std::span<const int64_t> ids, const std::vector<scoring::InterestCentroid>& centroids,
    EmbeddingTable table) {
    // Both queries put the id in column 0 and the vector in column 1, so one loop below reads
    // either table.
    const bool feed = table == EmbeddingTable::FeedItems;
    // The ids are bound as a single JSON array that json_each unfolds, so the statement text does
    // not depend on their number. IN tests membership only: the order of ids is not kept, and an
    // id repeated within a chunk does not repeat its row.
    const std::string list = clips::helpers::ids_json(ids);
    TRY_ASSIGN(Statement st,
               conn.prepare(feed ? "SELECT feed_item_id AS item_id, vector AS vector FROM feed_item_embeddings WHERE model = ?1 "
                                   "AND feed_item_id IN (SELECT value FROM json_each(?2))"
                                 : "SELECT clip_id AS item_id, vector AS vector FROM clip_embeddings WHERE model = ?1 AND "
                                   "clip_id IN (SELECT value FROM json_each(?2))"));
    TRY_STATUS(st.bind_all(embeddings::FEATURE_MODEL_KEY, list));
    // Fetched once for the whole chunk, not per row; it stays empty for clips.
    std::unordered_map<int64_t, std::optional<uint64_t>> evidence;
    if (feed) {
        TRY_ASSIGN(evidence, score_persistence::fetch_feed_item_evidence_chars_by_ids(conn, {ids.begin(), ids.end()}));
    }
    std::vector<std::pair<int64_t, float>> out;
    for (;;) {
        auto stepped = st.step();
        if (!stepped.ok() || !*stepped) break;
        auto v = embeddings::decode_usable_vector(st.column_blob_view(1), embeddings::EMBEDDING_DIM);
        // Rows without a usable vector are left out, so the result can be shorter than ids and
        // must not be matched to them by position.
        if (!v) continue;
        const int64_t id = st.column_int64(0);
        if (feed) {
            auto e = evidence.find(id);
            // An id without an entry and an entry without a count both reach the formula as
            // nullopt.
            out.emplace_back(id, scoring::calculate_feed_interest_score(*v, centroids,
                                                                        e == evidence.end() ? std::nullopt : e->second));
        } else {
            out.emplace_back(id, scoring::calculate_interest_score(*v, centroids));
        }
    }
    return out;
}

util::Result<std::vector<ScoredClip>> score_clips(Connection& conn, const std::vector<int64_t>& ids) {
    const auto started = std::chrono::steady_clock::now();
    const auto centroids = calculate_user_profile_segments(conn);
    std::vector<ScoredClip> out;
    // The profile is tested before the ids, so a missing profile is logged even for an empty
    // request.
    if (centroids.empty()) {
        logging::info(kTarget, "No cached segments available for Clip scoring");
        return out;
    }
    if (ids.empty()) return out;
    TRY_STATUS(for_each_chunk(conn, ids, centroids, EmbeddingTable::Clips,
                              [&](const auto& p) { out.push_back({p.first, p.second}); }));
    logging::info(kTarget, "⚡ Scored " + std::to_string(out.size()) + " clips in " + elapsed_since(started) + " (" +
                               std::to_string(chunk_count(ids.size())) + " chunks)");
    return out;
}

// Sorting has to wait until every chunk is in, since each chunk arrives in the order of its query
// and a later one may hold the highest score.
util::Result<std::vector<ScoredFeedItem>> score_feed_items(Connection& conn, const std::vector<int64_t>& ids) {
    const auto started = std::chrono::steady_clock::now();
    const auto centroids = calculate_user_profile_segments(conn);
    std::vector<ScoredFeedItem> out;
    if (centroids.empty()) {
        logging::info(kTarget, "No cached segments available for Smart Feeds scoring");
        return out;
    }
    if (ids.empty()) return out;
    TRY_STATUS(for_each_chunk(conn, ids, centroids, EmbeddingTable::FeedItems,
                              [&](const auto& p) { out.push_back({p.first, p.second}); }));
    logging::info(kTarget, "Smart Feeds: Scoring complete for " + std::to_string(out.size()) +
                               " items using Absolute Sigmoid model.");
    // When neither score is greater, the id decides. Item 3 with 0.8, item 7 with 0.5 and item 9
    // with 0.8 come out as 9, 3, 7.
    std::stable_sort(out.begin(), out.end(), [](const ScoredFeedItem& a, const ScoredFeedItem& b) {
        if (a.score > b.score) return true;
        if (a.score < b.score) return false;
        return a.feed_item_id > b.feed_item_id;  // equal, or a NaN among them
    });
    logging::info(kTarget, "⚡ Scored and sorted " + std::to_string(out.size()) + " feed items in " +
                               elapsed_since(started) + " (" + std::to_string(chunk_count(ids.size())) + " chunks)");
    return out;
}

util::Result<std::unordered_map<int64_t, float>> compute_feed_item_scores(Connection& conn,
                                                                          const std::vector<int64_t>& ids) {
    std::unordered_map<int64_t, float> out;
    // The ids are tested first here, so an empty request does not read the profile at all.
    if (ids.empty()) return out;
    const auto centroids = calculate_user_profile_segments(conn);
    if (centroids.empty()) {
        logging::debug(kTarget, "No cached segments available for Smart Feeds scoring");
        return out;
    }
    // Writing by id keeps one entry per item. An id at positions 0 and 600 falls into two chunks
    // and is scored twice; the map still holds it once, while the lists of score_clips and
    // score_feed_items would hold it twice.
    TRY_STATUS(for_each_chunk(conn, ids, centroids, EmbeddingTable::FeedItems,
                              [&](const auto& p) { out[p.first] = p.second; }));
    logging::debug(kTarget, "🎯 Smart Feeds: Computed scores for " + std::to_string(out.size()) + " items");
    return out;
}

namespace {

// ---- the seams of the clip library, the library search and the feed pass

class ProfileCentroids : public rss::PassCentroids {
public:
    // Carries the loaded centroids behind the base type, so that ProfileFeedItemScorer::score can
    // get them back from a plain PassCentroids reference.
    explicit ProfileCentroids(std::vector<scoring::InterestCentroid> c) : centroids(std::move(c)) {}
    size_t size() const override { return centroids.size(); }
    std::vector<scoring::InterestCentroid> centroids;
};

// The two methods form a pair: load_centroids makes the object that score expects to be given.
class ProfileFeedItemScorer : public rss::FeedItemScorer {
public:
    util::Result<std::shared_ptr<const rss::PassCentroids>> load_centroids(Connection& conn) override {
        TRY_ASSIGN(auto centroids, score_persistence::load_interest_centroids(conn));
        // A null pointer in a successful result means there is no profile; a failed load stays an
        // error.
        if (centroids.empty()) return std::shared_ptr<const rss::PassCentroids>();
        return std::shared_ptr<const rss::PassCentroids>(std::make_shared<ProfileCentroids>(std::move(centroids)));
    }
    util::Result<std::vector<rss::ItemScore>> score(Connection& conn, const std::vector<int64_t>& ids,
                                                    const rss::PassCentroids& centroids) override {
        // The cast is unchecked, so the argument must be an object that load_centroids of this
        // class made. Another PassCentroids type would be undefined behaviour.
        const auto& profile = static_cast<const ProfileCentroids&>(centroids);
        TRY_ASSIGN(auto scored, score_persistence::score_new_feed_items(conn, ids, profile.centroids));
        std::vector<rss::ItemScore> out;
        out.reserve(scored.size());
        for (const auto& [id, score] : scored) out.push_back({id, score});
        return out;
    }
};

// Initialising this constant runs the lambda, which installs the hooks; the value itself is not
// read. This is dynamic initialisation, so the set_ functions must not depend on globals of other
// source files that may not be initialised yet. The loaders themselves run only when they are
// called.
[[maybe_unused]] const bool kInstalled = [] {
    clips::interest::set_scorer_loader(
        [](Connection& conn) -> util::Result<std::optional<clips::interest::ClipScorer>> {
            TRY_ASSIGN(auto centroids, score_persistence::load_interest_centroids(conn));
            // An empty optional says there is no profile to score with, apart from an error in
            // loading it.
            if (centroids.empty()) return std::optional<clips::interest::ClipScorer>();
            return std::optional<clips::interest::ClipScorer>(
                [centroids = std::move(centroids)](std::span<const float> v) {
                    // The scoring function takes a vector, so the span is copied for each call.
                    return scoring::calculate_interest_score(std::vector<float>(v.begin(), v.end()), centroids);
                });
        });
    clips::interest::set_item_scorer_loader(
        [](Connection& conn) -> util::Result<std::optional<clips::interest::ItemScorer>> {
            TRY_ASSIGN(auto centroids, score_persistence::load_interest_centroids(conn));
            if (centroids.empty()) return std::optional<clips::interest::ItemScorer>();
            return std::optional<clips::interest::ItemScorer>(
                [centroids = std::move(centroids)](const clips::interest::FeatureVectors& vectors) {
                    std::unordered_map<int64_t, float> out;
                    // These items get the plain interest formula, without the evidence that
                    // score_embeddings_chunk adds for feed items.
                    for (const auto& [id, v] : vectors) out[id] = scoring::calculate_interest_score(v, centroids);
                    return out;
                });
        });
    rss::set_feed_item_scorer(std::make_shared<ProfileFeedItemScorer>());
    // This hook goes through compute_feed_item_scores, so a missing profile gives an empty set of
    // scores and not an error.
    rss::set_feed_item_scores_fn([](Connection& conn, const std::vector<int64_t>& ids) -> util::Result<rss::FeedItemScores> {
        TRY_ASSIGN(auto scores, compute_feed_item_scores(conn, ids));
        return rss::FeedItemScores(scores.begin(), scores.end());
    });
    return true;
}();

}  // namespace

// Both hold the lock for their whole call.
FARROWLUNE_COMMANDS(register_recommendation_commands) {
    table.attach_sync("score_clips", [](lib::Invocation& inv) {
        // The ids are read from the invocation before the connection is asked for; scoring and the
        // conversion to records run under the lock.
        const auto ids = inv.get<std::vector<int64_t>>("clipIds");
        return clips::db::with_locked_connection(inv, [&](Connection& conn) { return lib::from_records(score_clips(conn, ids)); });
    });
    table.attach_sync("score_feed_items", [](lib::Invocation& inv) {
        const auto ids = inv.get<std::vector<int64_t>>("feedItemIds");
        return clips::db::with_locked_connection(inv, [&](Connection& conn) { return lib::from_records(score_feed_items(conn, ids)); });
    });
}

}  // namespace recommendation
