#pragma once
// Points where neighbouring subsystems plug into the feed path without this
// module depending on them: the offline resolution of news-aggregator and
// alert links (content acquisition), the embedding and scoring pass over new
// items (feed refresh), the on-demand interest scores of search hits
// (recommendation) and the query embedding of the item search. Each is
// installed once from a static initialiser or at start-up; until then the
// neutral behaviour applies (no resolution, no pass, no scores, the local
// embedding model). Thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clips/db/clips_state.h"
#include "lib/app.h"
#include "runtime/runtime.h"

namespace rss {

// The news aggregator whose feeds carry the publisher's domain in <source>.
inline constexpr std::string_view kNewsAggregatorHost = "news.google.com";

using OfflineUrlResolver = std::function<std::optional<std::string>(std::string_view)>;
using EmbeddingPass = std::function<runtime::Task<void>(lib::App&, clips::db::ClipsState)>;

// Feed item id -> interest score against the user's profile; items without
// a stored embedding are absent. The recommendation module installs its
// compute_feed_item_scores here for the item search; the scores that the
// embedding pass stores come through its own FeedItemScorer (embedding_pass.h).
using FeedItemScores = std::unordered_map<int64_t, float>;
using FeedItemScoresFn =
    std::function<util::Result<FeedItemScores>(clips::db::Connection&, const std::vector<int64_t>&)>;
using QueryEmbedder = std::function<runtime::Task<util::Result<std::vector<float>>>(std::string)>;

void set_offline_url_resolver(OfflineUrlResolver fn);
void set_embedding_pass(EmbeddingPass fn);
// Each returns the function it replaces (tests put it back).
FeedItemScoresFn set_feed_item_scores_fn(FeedItemScoresFn fn);
QueryEmbedder set_query_embedder(QueryEmbedder fn);

// The article address behind an aggregator or alert link, when it can be
// worked out without the network.
std::optional<std::string> try_resolve_url_offline(std::string_view link);
// Runs the pass to its end; returns at once when none is installed.
runtime::Task<void> run_embedding_pass(lib::App& app, clips::db::ClipsState state);
// Scores of the given items, computed under the caller's lock and stored
// nowhere; an empty map until a scorer is installed.
util::Result<FeedItemScores> compute_feed_item_scores(clips::db::Connection& conn, const std::vector<int64_t>& ids);
// The search query's vector; by default embeddings::embed_text_async, which
// runs on the blocking pool.
runtime::Task<util::Result<std::vector<float>>> embed_search_query(std::string text);
// The setting "maxItemsPerRefresh", read afresh per call.
int32_t max_items_per_refresh(lib::App& app);

}  // namespace rss
