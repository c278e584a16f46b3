#pragma once
// The records of topic clustering: a cluster and a run's result as the
// front end and the structure cache see them, the user-signals profile's
// segments, one naming result. JSON keys in the records' own order; an
// absent optional key is left out, never written as null; 32-bit floats as
// their shortest text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/types.h"
#include "scoring/scoring.h"
#include "util/result.h"

namespace clustering {

struct Cluster {
    std::string id;
    std::string label;
    std::string emoji;  // an icon name of the front end's set
    std::string description;
    std::vector<int64_t> item_ids;
    std::optional<std::vector<Cluster>> children;
    std::optional<std::vector<int64_t>> others;
    std::optional<std::vector<float>> centroid;
    std::optional<float> weight;
    std::optional<scoring::ScoringContext> scoring_context;
    bool operator==(const Cluster&) const = default;
};

struct ClusteringResult {
    std::vector<Cluster> clusters;
    std::vector<int64_t> others;
    std::optional<llm::TokenUsage> usage;
    std::optional<std::string> created_at;  // RFC 3339
    std::optional<std::map<int64_t, float>> item_scores;
    bool operator==(const ClusteringResult&) const = default;
};

// One segment of the user-signals profile: a cluster, or "orphan_{id}" for a
// signal clip that no cluster took (its own embedding, support 1, x0 0.85
// and k 30, its signal weight).
struct UserSignalsSegment {
    std::string id;
    std::vector<float> centroid;
    uint64_t support_count = 0;
    std::optional<scoring::ScoringContext> scoring_context;
    float weight = 1.0f;
};

struct BatchClusterOutput {
    std::string id;
    std::string label;
    std::string emoji;
    std::string description;
    bool operator==(const BatchClusterOutput&) const = default;
};

nlohmann::ordered_json to_json(const Cluster& c);
nlohmann::ordered_json to_json(const ClusteringResult& r);
nlohmann::ordered_json clusters_to_json(const std::vector<Cluster>& clusters);

// Readers of stored and sent records: required keys must be there, other
// keys are ignored. A stored scoring context outside its valid range is
// replaced by the defaults (scoring::sanitized).
util::Result<Cluster> read_cluster(const nlohmann::json& j);
util::Result<std::vector<Cluster>> read_clusters(const nlohmann::json& j);
util::Result<ClusteringResult> read_clustering_result(const nlohmann::json& j);
// From JSON text, refusing a key given twice.
util::Result<std::vector<Cluster>> read_clusters_text(std::string_view text);
util::Result<ClusteringResult> read_clustering_result_text(std::string_view text);

}  // namespace clustering
