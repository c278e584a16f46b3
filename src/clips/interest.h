#pragma once
// What the clip library needs of the interest profile to score a clip right
// after its feature vector is stored: the user-signal centroids read on the
// library connection, and the clip score against them. The interest-profile
// modules install the real loader; until they do, the installed one finds no
// centroids, so clips stay unscored until the profile is recalculated.
// The loader runs under the database lock on the caller's thread.

#include <functional>
#include <optional>
#include <span>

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

}  // namespace clips::interest
