#pragma once
// What the clip library and the library search need of the interest
// profile: the user-signal centroids read on the library connection, and the
// scores of feature vectors against them. The interest-profile and
// clustering modules install the real loaders; until they do, the installed
// ones find no centroids, so saved clips stay unscored until the profile is
// recalculated and search results carry no search-time score. The loaders
// run under the database lock on the caller's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "clips/db/connection.h"
#include "util/result.h"

namespace clips::interest {

// The interest score of one feature vector (the clip form of the score: no
// text-length adjustment), 20 to 100.
using ClipScorer = std::function<float(std::span<const float> feature_vector)>;
// Reads the cached user-signal centroids on the connection and returns a
// scorer over them; nothing when no clustering has been cached yet or it has
// no segments. A failure to read them is an error text.
using ScorerLoader = std::function<util::Result<std::optional<ClipScorer>>(db::Connection&)>;

// Installs the loader (from a static initialiser or a test); returns the one
// it replaces so a test can put it back. An empty function restores the
// no-centroid loader.
ScorerLoader set_scorer_loader(ScorerLoader loader);
util::Result<std::optional<ClipScorer>> load_clip_scorer(db::Connection& conn);

// The search-time scores of a set of clips by their feature vectors: one
// 32-bit score per clip id of the input, scored against the centroids the
// scorer was loaded with (topic clustering's item scoring).
using FeatureVectors = std::map<int64_t, std::vector<float>>;
using ItemScorer = std::function<std::unordered_map<int64_t, float>(const FeatureVectors& vectors)>;
// Reads the cached user-signal segments (an exact hit for the current
// signals, else the latest stale one) and returns the item scorer over them;
// nothing when no clustering has been cached or it has no segments; a
// failure to read the signals' vectors is an error text.
using ItemScorerLoader = std::function<util::Result<std::optional<ItemScorer>>(db::Connection&)>;

// As set_scorer_loader, for the search-time scores.
ItemScorerLoader set_item_scorer_loader(ItemScorerLoader loader);
util::Result<std::optional<ItemScorer>> load_item_scorer(db::Connection& conn);

}  // namespace clips::interest
