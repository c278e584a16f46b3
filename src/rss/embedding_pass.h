#pragma once
// The embedding and scoring pass over feed items: every item without a
// usable feature embedding is embedded by the local model, and every item
// with one but without an interest score is scored against the user-signal
// centroids, newest first, 50 at a time. One pass runs at a time process-wide;
// a caller meeting a running pass returns at once, and the running pass picks
// up what arrives meanwhile. It never downloads the model, never holds the
// database lock across an await, and stops early when the application exits.
//
// The model and the interest profile are reached through two small
// interfaces (PassEmbedder, FeedItemScorer), so tests and the scoring
// subsystem can plug in. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clips/db/clips_state.h"
#include "lib/app.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace rss {

// Items taken per selection.
inline constexpr int64_t kEmbeddingBatchSize = 50;

// The local embedding model as the pass sees it.
class PassEmbedder {
public:
    virtual ~PassEmbedder() = default;
    virtual bool model_is_loaded() = 0;
    // Whether loading would need no download.
    virtual bool model_is_cached() = 0;
    // One vector per text, in input order.
    virtual runtime::Task<util::Result<std::vector<std::vector<float>>>> embed_batch(std::vector<std::string> texts) = 0;
    virtual runtime::Task<util::Result<std::vector<float>>> embed_one(std::string text) = 0;
};

// The interest centroids of one pass; what they hold is the scorer's own.
class PassCentroids {
public:
    virtual ~PassCentroids() = default;
    virtual size_t size() const = 0;
};

struct ItemScore {
    int64_t id = 0;
    float score = 0;
};

// The interest profile as the pass sees it. Both calls run under the
// caller's database lock and write nothing.
class FeedItemScorer {
public:
    virtual ~FeedItemScorer() = default;
    // The user-signal centroids, loaded once per pass; nullptr or an empty
    // set when there is no profile yet.
    virtual util::Result<std::shared_ptr<const PassCentroids>> load_centroids(clips::db::Connection& conn) = 0;
    // The scores of the given items' stored vectors; ids without a stored
    // vector are left out.
    virtual util::Result<std::vector<ItemScore>> score(clips::db::Connection& conn, const std::vector<int64_t>& ids,
                                                       const PassCentroids& centroids) = 0;
};

// Installs the scorer (until then: no centroids, nothing scored); returns the
// one it replaces.
std::shared_ptr<FeedItemScorer> set_feed_item_scorer(std::shared_ptr<FeedItemScorer> scorer);
// Replaces the model (tests); returns the one it replaces. nullptr restores
// the local model.
std::shared_ptr<PassEmbedder> set_pass_embedder(std::shared_ptr<PassEmbedder> embedder);

// Runs one pass to its end, or returns at once when one is running, the
// model is neither loaded nor cached, or the application is exiting. Never
// fails.
runtime::Task<void> process_all_pending_embeddings_and_scores_internal(lib::App& app, clips::db::ClipsState state);
// The same pass in a detached task.
void spawn_background_embedding_generation(lib::App& app, clips::db::ClipsState state);
// Whether a pass is running now.
bool embedding_pass_in_progress();

// The text a feed item's feature vector is made from: the title, a line
// feed, the summary (none: nothing after the line feed).
std::string feed_item_feature_text(const std::string& title, const std::optional<std::string>& summary);

// Writes the finite scores in one transaction (a non-finite one is never
// stored); the number written.
[[nodiscard]] util::Result<uint64_t> write_feed_item_scores(clips::db::Connection& conn,
                                                            const std::vector<ItemScore>& scores);

}  // namespace rss
