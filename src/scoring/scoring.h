#pragma once
// The interest score of one embedding against the user's interest centroids:
// 20 (no resemblance) to 100 (a perfect match) through each centroid's own
// sigmoid (its ScoringContext), 0.0 when there is no profile yet. Pure and
// re-entrant: no database, no events, no state; any thread.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace clustering {
struct UserSignalsSegment;
}

namespace scoring {

inline constexpr float kDefaultX0 = 0.85f;
inline constexpr float kDefaultK = 30.0f;

// The sigmoid parameters of one cluster: x0 the similarity that scores 60,
// k the slope.
struct ScoringContext {
    float x0 = kDefaultX0;
    float k = kDefaultK;
    bool operator==(const ScoringContext&) const = default;
};
// {"x0":0.87,"k":24.5}, each the float's shortest text.
nlohmann::ordered_json to_json(const ScoringContext& c);
// From {"x0","k"} (other keys ignored) or [x0, k]; both required numbers,
// a value beyond the float range read as the infinity of its sign.
util::Result<ScoringContext> read_scoring_context(const nlohmann::json& j);
// The same from JSON text, refusing a key given twice.
util::Result<ScoringContext> read_scoring_context_text(std::string_view text);
// A context read back from storage: one outside x0 in [0, 1] or k > 0 (both
// finite) is replaced by the defaults, so that no corrupt value reaches the
// sigmoid.
ScoringContext sanitized(const ScoringContext& c);

struct InterestCentroid {
    std::optional<std::string> cluster_id;
    std::vector<float> vector;
    std::optional<uint64_t> support_count;
    std::optional<float> signal_weight;
    std::optional<ScoringContext> scoring_context;

    // Every field copied from the segment (id, support and weight present).
    static InterestCentroid from(const clustering::UserSignalsSegment& s);
};

enum class ScoreSurface { Feed, Library };
std::string_view to_string(ScoreSurface s);

inline constexpr std::string_view kFormulaVersion = "v1_adaptive_sigmoid";
inline constexpr std::string_view kFeedFormulaVersion = "v2_feed_x0_relaxed_light";

struct InterestScoreBreakdown {
    float final_score = 0.0f;
    float positive_similarity = 0.0f;
    float scoring_similarity = 0.0f;
    float calibrated_affinity01 = 0.0f;
    std::optional<std::string> matched_cluster_id;
    std::optional<float> matched_cluster_signal_weight;
    std::optional<uint64_t> matched_cluster_support_count;
    std::optional<float> matched_scoring_x0;
    std::optional<float> matched_scoring_k;
    float signal_prior01 = 0.0f;
    float embedding_confidence01 = 1.0f;
    float affinity_after_confidence01 = 0.0f;
    std::optional<ScoreSurface> surface;
    std::optional<uint64_t> evidence_chars;
    std::string_view formula_version = kFormulaVersion;
};

InterestScoreBreakdown calculate_interest_score_with_breakdown_for_diagnostics(const std::vector<float>& embedding,
                                                                               const std::vector<InterestCentroid>& centroids,
                                                                               std::optional<ScoreSurface> surface,
                                                                               std::optional<uint64_t> evidence_chars);
float calculate_interest_score(const std::vector<float>& embedding, const std::vector<InterestCentroid>& centroids);
// Short feed items get their inflection point lowered by up to 0.01.
// The breakdown form reports the lowered x0, the feed sigmoid and the feed
// formula's version.
InterestScoreBreakdown calculate_feed_interest_score_with_breakdown(const std::vector<float>& embedding,
                                                                   const std::vector<InterestCentroid>& centroids,
                                                                   std::optional<uint64_t> evidence_chars);
float calculate_feed_interest_score(const std::vector<float>& embedding, const std::vector<InterestCentroid>& centroids,
                                    std::optional<uint64_t> evidence_chars);

// The evidence of an item: the characters (Unicode scalar values) of each
// present text trimmed of white space, summed; nothing when the sum is 0.
std::optional<uint64_t> text_evidence_chars(std::initializer_list<std::optional<std::string_view>> texts);

// Sorts item ids (stable) by score, highest first; an id without a score,
// or with a NaN one, counts 0.0; equal scores put the higher id first.
void sort_items_by_score_desc(std::vector<int64_t>& ids, const std::map<int64_t, float>& scores);

}  // namespace scoring
