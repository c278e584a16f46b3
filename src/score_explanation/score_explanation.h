#pragma once
// Why an item has its interest score: the score recomputed from its stored
// feature vector against the current profile, with the formula's full
// breakdown, beside the stored score. Changes nothing.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "scoring/scoring.h"
#include "util/result.h"

namespace score_explanation {

enum class ScoreExplanationItemKind { Clip, FeedItem };

struct ScoreExplanation {
    int64_t item_id = 0;
    ScoreExplanationItemKind item_kind = ScoreExplanationItemKind::Clip;
    std::optional<float> stored_score;
    float computed_score = 0.0f;
    std::optional<float> score_delta;
    uint64_t centroid_count = 0;
    scoring::InterestScoreBreakdown breakdown;
};
// camelCase keys, every one present (null when absent).
nlohmann::ordered_json to_json(const ScoreExplanation& e);

ScoreExplanation build_score_explanation(int64_t item_id, ScoreExplanationItemKind kind, std::optional<float> stored,
                                         uint64_t centroid_count, const scoring::InterestScoreBreakdown& breakdown);

// On a connection the caller has locked. "Clip {id} was not found", "… has
// no embedding" (none of the feature model, or the all-zero sentinel), "…
// has an invalid embedding" (not 384 floats), a database error's text.
util::Result<ScoreExplanation> explain_clip_interest_score(clips::db::Connection& conn, int64_t clip_id);
util::Result<ScoreExplanation> explain_feed_item_interest_score(clips::db::Connection& conn, int64_t feed_item_id);

}  // namespace score_explanation
