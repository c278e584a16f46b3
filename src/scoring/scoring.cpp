/*
 * Scores an embedding by its largest dot product with the centroids, passed through a logistic
 * curve onto the range 20 to 100. The general breakdown function does the matching; the feed
 * variant calls it first, then recomputes the curve with an inflection point moved according to
 * the amount of text, and the plain score functions return just the final value. Reading a
 * ScoringContext checks its shape and types, while sanitized checks its ranges as a separate step.
 * An empty centroid list gives 0, which keeps a missing profile apart from the lowest real score,
 * 20.
 */
#include "scoring/scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "clustering/types.h"
#include "numeric/dot.h"
#include "util/json_util.h"
#include "util/text.h"

namespace scoring {

namespace {

// A NaN fails both comparisons and comes back unchanged, so callers that may hold one must test
// for it separately.
float clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

util::Result<float> number_of(const nlohmann::json& v, const char* key) {
    if (!v.is_number()) return util::err(std::string("invalid type for `") + key + "`: " + util::json_kind_name(v) + ", expected f32");
    // Narrowed by hand: a double beyond the float range has no float value.
    const double d = v.get<double>();
    // A value such as 1e39 becomes infinity here, which sanitized later rejects as not finite.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

}  // namespace

nlohmann::ordered_json to_json(const ScoringContext& c) {
    nlohmann::ordered_json j;
    j["x0"] = util::json_f32(c.x0);
    j["k"] = util::json_f32(c.k);
    return j;
}

// Presence of both fields is checked before either type, so a missing k is reported ahead of a
// malformed x0. Ranges are not checked: an x0 of 5 is accepted here and must go through sanitized.
util::Result<ScoringContext> read_scoring_context(const nlohmann::json& j) {
    const nlohmann::json *x0 = nullptr, *k = nullptr;
    if (j.is_array()) {
        if (j.size() != 2) return util::err("invalid length " + std::to_string(j.size()) + ", expected struct ScoringContext with 2 elements");
        x0 = &j[0];
        k = &j[1];
    } else if (j.is_object()) {
        auto ix = j.find("x0");
        auto ik = j.find("k");
        if (ix == j.end()) return util::err("missing field `x0`");
        if (ik == j.end()) return util::err("missing field `k`");
        x0 = &*ix;
        k = &*ik;
    } else {
        return util::err("invalid type: " + util::json_kind_name(j) + ", expected struct ScoringContext");
    }
    auto rx = number_of(*x0, "x0");
    if (!rx.ok()) return util::err(rx.error());
    auto rk = number_of(*k, "k");
    if (!rk.ok()) return util::err(rk.error());
    return ScoringContext{*rx, *rk};
}

util::Result<ScoringContext> read_scoring_context_text(std::string_view text) {
    auto parsed = util::parse_json_unique_keys(text);
    if (!parsed.ok()) return util::err(parsed.error());
    return read_scoring_context(*parsed);
}

ScoringContext sanitized(const ScoringContext& c) {
    // One bad value replaces the pair, so x0 0.9 with k -1 becomes 0.85 and 30, not a mixture of
    // stored and default values. A k of 0 is refused because the curve would be flat and give 60
    // for any similarity.
    bool ok = std::isfinite(c.x0) && c.x0 >= 0.0f && c.x0 <= 1.0f && std::isfinite(c.k) && c.k > 0.0f;
    return ok ? c : ScoringContext{};
}

std::string_view to_string(ScoreSurface s) { return s == ScoreSurface::Feed ? "feed" : "library"; }

InterestScoreBreakdown calculate_interest_score_with_breakdown_for_diagnostics(const std::vector<float>& embedding,
                                                                               const std::vector<InterestCentroid>& centroids,
                                                                               std::optional<ScoreSurface> surface,
                                                                               std::optional<uint64_t> evidence_chars) {
    InterestScoreBreakdown b;
    b.surface = surface;
    b.evidence_chars = evidence_chars;
    // Leaves matched_scoring_x0 unset as well as the score at 0; the feed variant takes the unset
    // field as its sign that there is no profile.
    if (centroids.empty()) return b;
    float best = 0.0f;
    const InterestCentroid* matched = nullptr;
    for (const auto& c : centroids) {
        float s = 0.0f;
        // A centroid that is empty or of another dimension counts as similarity 0 and is passed
        // over without an error; the size test also keeps the dot product within both arrays.
        if (!c.vector.empty() && c.vector.size() == embedding.size()) s = numeric::dot(c.vector.data(), embedding.data(), embedding.size());
        if (!(s > 0.0f)) s = 0.0f;  // negative and NaN alike
        // The strict comparison gives a tie to the earlier centroid and leaves matched null when
        // nothing has a positive similarity.
        if (s > best) {
            best = s;
            matched = &c;
        }
    }
    ScoringContext ctx = matched && matched->scoring_context ? *matched->scoring_context : ScoringContext{};
    // With the defaults x0 0.85 and k 30, a similarity of 0.85 gives 60 and 0.90 gives about 85.4.
    // With no match, best is 0 and the result is practically 20.
    float final_score = 20.0f + 80.0f / (1.0f + std::exp(-ctx.k * (best - ctx.x0)));
    // A NaN (a corrupt context) scores as no resemblance: no caller may see it.
    final_score = std::isnan(final_score) ? 20.0f : clamp(final_score, 20.0f, 100.0f);
    // Undoes the scaling to recover the curve's own value: 85.4 becomes about 0.82.
    float calibrated = clamp((final_score - 20.0f) / 80.0f, 0.0f, 1.0f);
    b.final_score = final_score;
    b.positive_similarity = b.scoring_similarity = best;
    b.calibrated_affinity01 = b.affinity_after_confidence01 = calibrated;
    if (matched) {
        b.matched_cluster_id = matched->cluster_id;
        b.matched_cluster_signal_weight = matched->signal_weight;
        b.matched_cluster_support_count = matched->support_count;
    }
    b.matched_scoring_x0 = ctx.x0;
    b.matched_scoring_k = ctx.k;
    return b;
}

float calculate_interest_score(const std::vector<float>& embedding, const std::vector<InterestCentroid>& centroids) {
    return calculate_interest_score_with_breakdown_for_diagnostics(embedding, centroids, std::nullopt, std::nullopt).final_score;
}

InterestScoreBreakdown calculate_feed_interest_score_with_breakdown(const std::vector<float>& embedding,
                                                                   const std::vector<InterestCentroid>& centroids,
                                                                   std::optional<uint64_t> evidence_chars) {
    auto b = calculate_interest_score_with_breakdown_for_diagnostics(embedding, centroids, ScoreSurface::Feed, evidence_chars);
    b.formula_version = kFeedFormulaVersion;
    if (!b.matched_scoring_x0) return b;
    // Evidence grows linearly up to 1000 characters and then stays at 1. An unknown length counts
    // as 0 and gets the full shift.
    float e = evidence_chars ? std::min(static_cast<float>(*evidence_chars) / 1000.0f, 1.0f) : 0.0f;
    // For 500 characters e is 0.5, so an x0 of 0.85 drops to 0.845. With k 30, a similarity of
    // 0.85 then scores about 63 instead of 60.
    float x0 = clamp(*b.matched_scoring_x0 + (1.0f - e) * -0.01f, 0.0f, 1.0f);
    float k = b.matched_scoring_k.value_or(kDefaultK);
    float sigma = std::min(1.0f / (1.0f + std::exp(-k * (b.positive_similarity - x0))), 1.0f);
    float score = sigma * 80.0f + 20.0f;
    b.matched_scoring_x0 = x0;
    b.calibrated_affinity01 = b.affinity_after_confidence01 = sigma;
    b.final_score = std::isnan(score) ? 20.0f : score;
    return b;
}

float calculate_feed_interest_score(const std::vector<float>& embedding, const std::vector<InterestCentroid>& centroids,
                                    std::optional<uint64_t> evidence_chars) {
    return calculate_feed_interest_score_with_breakdown(embedding, centroids, evidence_chars).final_score;
}

InterestCentroid InterestCentroid::from(const clustering::UserSignalsSegment& s) {
    // The values are matched by position, so their order must follow the member order of
    // InterestCentroid.
    return InterestCentroid{s.id, s.centroid, s.support_count, s.weight, s.scoring_context};
}

void sort_items_by_score_desc(std::vector<int64_t>& ids, const std::map<int64_t, float>& scores) {
    auto score = [&](int64_t id) {
        auto it = scores.find(id);
        // Mapping NaN to 0 keeps the comparison a strict weak ordering, which std::stable_sort
        // requires.
        return it == scores.end() || std::isnan(it->second) ? 0.0f : it->second;
    };
    std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
        const float sa = score(a), sb = score(b);
        if (sa != sb) return sa > sb;
        // With scores of 60 for ids 3 and 7 and none for 5, the order is 7, 3, 5.
        return a > b;
    });
}

std::optional<uint64_t> text_evidence_chars(std::initializer_list<std::optional<std::string_view>> texts) {
    uint64_t total = 0;
    for (const auto& t : texts)
        if (t) total += util::char_count(util::trim_white_space(*t));
    // Texts holding nothing but white space are reported like absent ones, and the feed formula
    // then uses an evidence of 0.
    if (total == 0) return std::nullopt;
    return total;
}

}  // namespace scoring
