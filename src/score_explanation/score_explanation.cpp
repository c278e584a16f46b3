/*
 * Recomputes the interest score of one clip or feed item from its stored embedding and the current
 * centroids, and reports it beside the score saved with the item. A command takes the locked
 * connection and calls explain, which reads the row, decodes the vector, loads the centroids and
 * runs the scoring formula for that kind of item. The result is packed by build_score_explanation
 * and turned into JSON by to_json. A failure at any step ends the chain and becomes the error
 * reply. The new score is only reported, not written back to the item.
 */
#include "score_explanation/score_explanation.h"

#include <string>

#include "clips/db/command_hold.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "score_persistence/rescoring.h"
#include "util/json_util.h"

namespace score_explanation {
namespace {

using clips::db::Connection;
using clips::db::Statement;
using nlohmann::ordered_json;

// An empty optional becomes JSON null, so the key is still present in the output. Floats go
// through util::json_f32 as the plain fields do; put in directly, a float widens to double, and
// 0.1f would print as 0.10000000149011612.
template <class T>
ordered_json opt_num(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, float>) return util::json_f32(*v);
    else return *v;
}

// One row as read_item returns it. has_vector is kept apart from the bytes so that an absent
// embedding and one that cannot be decoded give different errors.
struct Item {
    std::optional<float> stored;
    std::string title;
    std::optional<std::string> summary;
    std::optional<std::string> content;
    bool has_vector = false;
    std::vector<uint8_t> vector;
};

// The vector column is NULL also for the all-zero failure sentinel (and an
// empty blob), which counts as no embedding everywhere.
const std::string& usable_join() {
    // Starts with " AND " because it is appended to the join's ON clause. In the WHERE clause it
    // would discard the whole row, and an item without a usable embedding would be reported as not
    // found.
    static const std::string s = " AND " + std::string(embeddings::kUsableEmbeddingCondition);
    return s;
}

util::Result<Item> read_item(Connection& conn, bool clip, int64_t id) {
    // Both queries must return the same five columns in the same order, since the row reader goes
    // by index; the feed query selects NULL as content to hold that place. The parameters are
    // numbered, so the id binds to ?1 and the model key to ?2 although ?2 comes first in the text.
    const std::string sql =
        clip ? "SELECT\n c.interest_score AS stored_score,\n c.title AS title,\n c.summary AS summary,\n c.content AS content,\n"
               " e.vector AS vector\nFROM clips c\nLEFT JOIN clip_embeddings e\nON e.clip_id = c.id\nAND e.model = ?2" +
                   usable_join() + "\nWHERE c.id = ?1\nLIMIT 1"
             : "SELECT\n f.interest_score AS stored_score,\n f.title AS title,\n f.summary AS summary,\n NULL AS content,\n"
               " e.vector AS vector\nFROM feed_items f\nLEFT JOIN feed_item_embeddings e\nON e.feed_item_id = f.id\nAND "
               "e.model = ?2" +
                   usable_join() + "\nWHERE f.id = ?1\nLIMIT 1";
    const std::string noun = clip ? "Clip " : "Feed item ";
    TRY_ASSIGN(auto row, conn.query_row(
                             sql,
                             [](const Statement& st) {
                                 Item it;
                                 if (auto s = st.column_opt_double(0)) it.stored = static_cast<float>(*s);
                                 it.title = st.column_text(1);
                                 it.summary = st.column_opt_text(2);
                                 it.content = st.column_opt_text(3);
                                 it.has_vector = !st.column_is_null(4);
                                 if (it.has_vector) it.vector = st.column_blob(4);
                                 return it;
                             },
                             id, embeddings::FEATURE_MODEL_KEY));
    // No row means the item does not exist; a row with a NULL vector means it exists but the join
    // found no usable embedding for this model.
    if (!row) return util::err(noun + std::to_string(id) + " was not found");
    if (!row->has_vector) return util::err(noun + std::to_string(id) + " has no embedding");
    return std::move(*row);
}

// The result borrows the string's characters, so the string must outlive it. In explain they
// belong to item, which lives until the function returns.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Clips and feed items share the reading, decoding and centroid steps and part only at the scoring
// call. The vector is checked before the centroids are loaded, so a bad embedding is reported
// without that query.
util::Result<ScoreExplanation> explain(Connection& conn, bool clip, int64_t id) {
    TRY_ASSIGN(Item item, read_item(conn, clip, id));
    const std::vector<uint8_t>& blob = item.vector;
    auto vector = embeddings::decode_usable_vector(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                                                   embeddings::EMBEDDING_DIM);
    if (!vector) return util::err((clip ? "Clip " : "Feed item ") + std::to_string(id) + " has an invalid embedding");
    TRY_ASSIGN(auto centroids, score_persistence::load_interest_centroids(conn));
    if (clip) {
        // A clip's evidence counts title, summary and content, and it is scored for the Library
        // surface. Feed items below have no content to count and use their own scoring function,
        // so the two branches are not interchangeable.
        const auto evidence = scoring::text_evidence_chars({item.title, view(item.summary), view(item.content)});
        const auto b = scoring::calculate_interest_score_with_breakdown_for_diagnostics(*vector, centroids,
                                                                                        scoring::ScoreSurface::Library, evidence);
        return build_score_explanation(id, ScoreExplanationItemKind::Clip, item.stored, centroids.size(), b);
    }
    const auto evidence = scoring::text_evidence_chars({item.title, view(item.summary)});
    const auto b = scoring::calculate_feed_interest_score_with_breakdown(*vector, centroids, evidence);
    return build_score_explanation(id, ScoreExplanationItemKind::FeedItem, item.stored, centroids.size(), b);
}

}  // namespace

// ordered_json keeps keys in the order they are added, so the order written here is the order in
// the output.
ordered_json to_json(const ScoreExplanation& e) {
    const auto& b = e.breakdown;
    // Where a value or null is chosen inline, both arms are wrapped in ordered_json because the
    // conditional operator needs one common type.
    ordered_json breakdown = {
        {"finalScore", util::json_f32(b.final_score)},
        {"positiveSimilarity", util::json_f32(b.positive_similarity)},
        {"scoringSimilarity", util::json_f32(b.scoring_similarity)},
        {"calibratedAffinity01", util::json_f32(b.calibrated_affinity01)},
        {"matchedClusterId", b.matched_cluster_id ? ordered_json(*b.matched_cluster_id) : ordered_json(nullptr)},
        {"matchedClusterSignalWeight", opt_num(b.matched_cluster_signal_weight)},
        {"matchedClusterSupportCount", opt_num(b.matched_cluster_support_count)},
        {"matchedScoringX0", opt_num(b.matched_scoring_x0)},
        {"matchedScoringK", opt_num(b.matched_scoring_k)},
        {"signalPrior01", util::json_f32(b.signal_prior01)},
        {"embeddingConfidence01", util::json_f32(b.embedding_confidence01)},
        {"affinityAfterConfidence01", util::json_f32(b.affinity_after_confidence01)},
        {"surface", b.surface ? ordered_json(std::string(scoring::to_string(*b.surface))) : ordered_json(nullptr)},
        {"evidenceChars", opt_num(b.evidence_chars)},
        {"formulaVersion", std::string(b.formula_version)},
    };
    // The braces become an object only because each element is a pair that starts with a string;
    // one element of another shape would turn the whole list into an array.
    return {{"itemId", e.item_id},
            {"itemKind", e.item_kind == ScoreExplanationItemKind::Clip ? "clip" : "feed_item"},
            {"storedScore", opt_num(e.stored_score)},
            {"computedScore", util::json_f32(e.computed_score)},
            {"scoreDelta", opt_num(e.score_delta)},
            {"centroidCount", e.centroid_count},
            {"breakdown", std::move(breakdown)}};
}

ScoreExplanation build_score_explanation(int64_t item_id, ScoreExplanationItemKind kind, std::optional<float> stored,
                                         uint64_t centroid_count, const scoring::InterestScoreBreakdown& breakdown) {
    ScoreExplanation e;
    e.item_id = item_id;
    e.item_kind = kind;
    e.stored_score = stored;
    e.computed_score = breakdown.final_score;
    // Computed minus stored: 0.5 stored and 0.75 computed gives 0.25, so a positive delta means
    // the score would rise. With no stored score the delta stays empty and comes out as null.
    if (stored) e.score_delta = breakdown.final_score - *stored;
    e.centroid_count = centroid_count;
    e.breakdown = breakdown;
    // Must follow the copy above, which would otherwise overwrite the feed version. Only the copy
    // changes, not the caller's breakdown.
    if (kind == ScoreExplanationItemKind::FeedItem) e.breakdown.formula_version = scoring::kFeedFormulaVersion;
    return e;
}

// Takes no lock itself and uses the connection it is given; the commands below supply a locked
// one.
util::Result<ScoreExplanation> explain_clip_interest_score(Connection& conn, int64_t clip_id) {
    return explain(conn, true, clip_id);
}

util::Result<ScoreExplanation> explain_feed_item_interest_score(Connection& conn, int64_t feed_item_id) {
    return explain(conn, false, feed_item_id);
}

// Both hold the lock for their whole call, with no retry.
FARROWLUNE_COMMANDS(register_score_explanation_commands) {
    table.attach_sync("explain_clip_interest_score", [](lib::Invocation& inv) {
        const int64_t id = inv.get<int64_t>("clipId");
        // The lambda captures id by reference, so it has to run before this handler returns.
        return clips::db::with_locked_connection(inv, [&](Connection& conn) {
            auto r = explain_clip_interest_score(conn, id);
            return r.ok() ? lib::ok_ordered(to_json(*r)) : lib::err_reply(r.error());
        });
    });
    table.attach_sync("explain_feed_item_interest_score", [](lib::Invocation& inv) {
        const int64_t id = inv.get<int64_t>("feedItemId");
        return clips::db::with_locked_connection(inv, [&](Connection& conn) {
            auto r = explain_feed_item_interest_score(conn, id);
            return r.ok() ? lib::ok_ordered(to_json(*r)) : lib::err_reply(r.error());
        });
    });
}

}  // namespace score_explanation
