#pragma once
// Points where neighbouring subsystems plug into the feed path without this
// module depending on them: the offline resolution of news-aggregator and
// alert links (content acquisition), the embedding and scoring pass over new
// items (feed refresh). Each is installed once from a static initialiser or
// at start-up; until then the neutral behaviour applies (no resolution, no
// pass). Thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clips/db/clips_state.h"
#include "lib/app.h"
#include "runtime/runtime.h"

namespace rss {

// The news aggregator whose feeds carry the publisher's domain in <source>.
inline constexpr std::string_view kNewsAggregatorHost = "news.google.com";

using OfflineUrlResolver = std::function<std::optional<std::string>(std::string_view)>;
using EmbeddingPass = std::function<runtime::Task<void>(lib::App&, clips::db::ClipsState)>;

void set_offline_url_resolver(OfflineUrlResolver fn);
void set_embedding_pass(EmbeddingPass fn);

// The article address behind an aggregator or alert link, when it can be
// worked out without the network.
std::optional<std::string> try_resolve_url_offline(std::string_view link);
// Runs the pass to its end; returns at once when none is installed.
runtime::Task<void> run_embedding_pass(lib::App& app, clips::db::ClipsState state);
// The setting "maxItemsPerRefresh", read afresh per call.
int32_t max_items_per_refresh(lib::App& app);

}  // namespace rss
