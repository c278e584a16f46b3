/*
 * Keeps the functions installed by other subsystems in one shared object and forwards calls to
 * them, with a fallback for an empty slot. Setters replace a slot under the mutex. Callers copy
 * the function under the same mutex and run it after release, so a long call blocks no one and an
 * installed function may itself use these entry points without a deadlock.
 */
#include "rss/seams.h"

#include <mutex>
#include <utility>

#include "config/app_config.h"
#include "embeddings/embedding_model.h"

namespace rss {

namespace {

// Built on first use, so that a neighbour's static initialiser may install
// its function whatever the order of initialisation across files.
struct Installed {
    std::mutex mu;
    OfflineUrlResolver resolver;
    EmbeddingPass pass;
    FeedItemScoresFn scorer;
    QueryEmbedder embedder;
};

Installed& installed() {
    static Installed s;
    return s;
}

}  // namespace

void set_offline_url_resolver(OfflineUrlResolver fn) {
    std::lock_guard lk(installed().mu);
    installed().resolver = std::move(fn);
}
void set_embedding_pass(EmbeddingPass fn) {
    std::lock_guard lk(installed().mu);
    installed().pass = std::move(fn);
}

// Reads and replaces the slot under one lock, so a concurrent installation cannot slip in between
// and be lost.
FeedItemScoresFn set_feed_item_scores_fn(FeedItemScoresFn fn) {
    std::lock_guard lk(installed().mu);
    return std::exchange(installed().scorer, std::move(fn));
}
QueryEmbedder set_query_embedder(QueryEmbedder fn) {
    std::lock_guard lk(installed().mu);
    return std::exchange(installed().embedder, std::move(fn));
}

util::Result<FeedItemScores> compute_feed_item_scores(clips::db::Connection& conn, const std::vector<int64_t>& ids) {
    FeedItemScoresFn fn;
    {
        std::lock_guard lk(installed().mu);
        fn = installed().scorer;
    }
    // An empty id list returns here too, without calling the scorer.
    if (ids.empty() || !fn) return FeedItemScores{};
    return fn(conn, ids);
}

runtime::Task<util::Result<std::vector<float>>> embed_search_query(std::string text) {
    QueryEmbedder fn;
    {
        std::lock_guard lk(installed().mu);
        fn = installed().embedder;
    }
    // Not a coroutine itself: it hands over the chosen embedder's task.
    if (!fn) return embeddings::embed_text_async(std::move(text));
    return fn(std::move(text));
}

std::optional<std::string> try_resolve_url_offline(std::string_view link) {
    OfflineUrlResolver fn;
    {
        std::lock_guard lk(installed().mu);
        fn = installed().resolver;
    }
    // An empty result means either that no resolver is installed or that the installed one found
    // no address.
    return fn ? fn(link) : std::nullopt;
}

runtime::Task<void> run_embedding_pass(lib::App& app, clips::db::ClipsState state) {
    EmbeddingPass fn;
    {
        std::lock_guard lk(installed().mu);
        fn = installed().pass;
    }
    if (!fn) co_return;
    // The copied function stays in this coroutine's frame until the pass ends, so replacing the
    // installed pass meanwhile does not destroy the one that is running.
    auto task = fn(app, std::move(state));
    co_await std::move(task);
}

int32_t max_items_per_refresh(lib::App& app) { return config::load_app_config(app).max_items_per_refresh; }

}  // namespace rss
