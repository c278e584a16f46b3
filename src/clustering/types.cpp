/*
 * Turns clusters and clustering results into ordered JSON and reads them back. Writing is a
 * recursion over the cluster tree. Reading runs on helpers that throw on bad input, and the public
 * readers call them inside decode, which turns those exceptions into an error Result. The text
 * readers put a parse step in front and then take the same path. Writer and reader must change
 * together: keys, optional fields and the null that stands for a NaN in a float list or score map
 * have to match on both sides.
 */
#include "clustering/types.h"

#include <cmath>
#include <limits>

#include "config/json_read.h"
#include "util/json_util.h"

namespace clustering {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace jr = config::detail;

ordered_json ids_json(const std::vector<int64_t>& ids) {
    auto a = ordered_json::array();
    for (int64_t id : ids) a.push_back(id);
    return a;
}

ordered_json floats_json(const std::vector<float>& v) {
    auto a = ordered_json::array();
    for (float x : v) a.push_back(util::json_f32(x));
    return a;
}

// A JSON number as a 32-bit float; a value beyond the float range becomes
// the infinity of its sign (no undefined narrowing).
float read_f32(const std::string& key, const json& v) {
    // Read as a double first, so that the range is tested before narrowing: 1e39 lies above the
    // float maximum of about 3.4e38 and becomes infinity, while 0.5 passes both tests and is cast.
    const double d = jr::read_float(key, v);
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

std::vector<float> read_f32s(const std::string& key, const json& v) {
    if (!v.is_array()) throw jr::DecodeError("invalid type for `" + key + "`: " + jr::kind_name(v) + ", expected a sequence");
    std::vector<float> out;
    out.reserve(v.size());
    // JSON has no NaN: a null element was one (json_f32 writes it so).
    for (const auto& x : v) out.push_back(x.is_null() ? std::numeric_limits<float>::quiet_NaN() : read_f32(key, x));
    return out;
}

uint32_t read_u32(const std::string& key, const json& v) { return jr::read_int<uint32_t>(key, v, "u32"); }

// Declared ahead because clusters_from and cluster_from call each other: children are clusters
// again.
Cluster cluster_from(const json& j);

std::vector<Cluster> clusters_from(const std::string& key, const json& v) {
    if (!v.is_array()) throw jr::DecodeError("invalid type for `" + key + "`: " + jr::kind_name(v) + ", expected a sequence");
    std::vector<Cluster> out;
    // One bad element throws out of the loop, so the list is read whole or not at all. An empty
    // array gives an empty list.
    for (const auto& c : v) out.push_back(cluster_from(c));
    return out;
}

Cluster cluster_from(const json& j) {
    if (!j.is_object()) throw jr::DecodeError("invalid type: " + jr::kind_name(j) + ", expected struct Cluster");
    Cluster c;
    c.id = jr::required(j, "id", jr::read_text);
    c.label = jr::required(j, "label", jr::read_text);
    c.emoji = jr::required(j, "emoji", jr::read_text);
    c.description = jr::required(j, "description", jr::read_text);
    c.item_ids = jr::required(j, "itemIds", jr::read_i64s);
    c.children = jr::optional(j, "children", clusters_from);
    c.others = jr::optional(j, "others", jr::read_i64s);
    c.centroid = jr::optional(j, "centroid", read_f32s);
    c.weight = jr::optional(j, "weight", read_f32);
    c.scoring_context = jr::optional(j, "scoringContext", [](const std::string&, const json& v) {
        // A NaN is written as null (JSON has none): as unusable as a value
        // out of range, so the defaults rather than a lost profile.
        if (v.is_structured())
            for (const auto& part : v)
                if (part.is_null()) return scoring::ScoringContext{};
        // Two kinds of bad input part here: a context that cannot be read fails the whole cluster,
        // while one that reads but is out of range is repaired.
        auto ctx = scoring::read_scoring_context(v);
        if (!ctx.ok()) throw jr::DecodeError("scoringContext: " + ctx.error());
        return scoring::sanitized(*ctx);
    });
    return c;
}

// The one place where the throwing readers meet callers that expect a Result. Exceptions of other
// kinds, such as std::bad_alloc, pass through.
template <class F>
auto decode(F&& f) -> util::Result<decltype(f())> {
    try {
        return f();
    } catch (const jr::DecodeError& e) {
        return util::err(e.what());
    } catch (const json::exception& e) {
        return util::err(e.what());
    }
}

}  // namespace

ordered_json to_json(const Cluster& c) {
    ordered_json j;
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the output.
    j["id"] = c.id;
    j["label"] = c.label;
    j["emoji"] = c.emoji;
    j["description"] = c.description;
    j["itemIds"] = ids_json(c.item_ids);
    // The test is for presence, not for content: an empty children list is written as [] and so
    // stays distinct from an absent one.
    if (c.children) j["children"] = clusters_to_json(*c.children);
    if (c.others) j["others"] = ids_json(*c.others);
    if (c.centroid) j["centroid"] = floats_json(*c.centroid);
    if (c.weight) j["weight"] = util::json_f32(*c.weight);
    if (c.scoring_context) j["scoringContext"] = scoring::to_json(*c.scoring_context);
    return j;
}

ordered_json clusters_to_json(const std::vector<Cluster>& clusters) {
    auto a = ordered_json::array();
    for (const auto& c : clusters) a.push_back(to_json(c));
    return a;
}

ordered_json to_json(const ClusteringResult& r) {
    ordered_json j;
    j["clusters"] = clusters_to_json(r.clusters);
    j["others"] = ids_json(r.others);
    if (r.usage) j["usage"] = llm::to_json(*r.usage);
    if (r.created_at) j["createdAt"] = *r.created_at;
    if (r.item_scores) {
        // Starts as an object because a default JSON value is null: an empty score map must come
        // out as {}, which the reader accepts as a map.
        ordered_json m = ordered_json::object();
        // JSON keys are strings, so id 42 is written as "42". The map is sorted by number, which
        // puts 9 before 10 in the output.
        for (const auto& [id, score] : *r.item_scores) m[std::to_string(id)] = util::json_f32(score);
        j["itemScores"] = std::move(m);
    }
    return j;
}

util::Result<Cluster> read_cluster(const json& j) {
    return decode([&] { return cluster_from(j); });
}

util::Result<std::vector<Cluster>> read_clusters(const json& j) {
    // The name "clusters" serves just the error text here; the value passed in is the array
    // itself.
    return decode([&] { return clusters_from("clusters", j); });
}

util::Result<ClusteringResult> read_clustering_result(const json& j) {
    return decode([&] {
        if (!j.is_object()) throw jr::DecodeError("invalid type: " + jr::kind_name(j) + ", expected struct ClusteringResult");
        ClusteringResult r;
        r.clusters = jr::required(j, "clusters", clusters_from);
        r.others = jr::required(j, "others", jr::read_i64s);
        r.usage = jr::optional(j, "usage", [](const std::string&, const json& u) {
            if (!u.is_object()) throw jr::DecodeError("invalid type for `usage`: " + jr::kind_name(u) + ", expected struct TokenUsage");
            // Usage as a whole may be absent, but once it is there all three counts are required.
            return llm::TokenUsage{jr::required(u, "promptTokens", read_u32), jr::required(u, "completionTokens", read_u32),
                                   jr::required(u, "totalTokens", read_u32)};
        });
        r.created_at = jr::optional(j, "createdAt", jr::read_text);
        r.item_scores = jr::optional(j, "itemScores", [](const std::string& key, const json& m) {
            if (!m.is_object()) throw jr::DecodeError("invalid type for `" + key + "`: " + jr::kind_name(m) + ", expected a map");
            std::map<int64_t, float> out;
            for (const auto& [k, v] : m.items()) {
                int64_t id = 0;
                try {
                    size_t used = 0;
                    // stoll stops at the first character it can't use: "12ab" gives 12 with used
                    // at 2, and the length test then refuses it. Text without a number and numbers
                    // beyond 64 bits throw by themselves and end in the same error.
                    id = std::stoll(k, &used);
                    if (used != k.size()) throw std::invalid_argument(k);
                } catch (const std::exception&) {
                    throw jr::DecodeError("invalid clip id `" + k + "` in `itemScores`");
                }
                out[id] = v.is_null() ? std::numeric_limits<float>::quiet_NaN() : read_f32(key, v);
            }
            return out;
        });
        return r;
    });
}

util::Result<std::vector<Cluster>> read_clusters_text(std::string_view text) {
    // Repeated keys have to be caught while parsing, since a finished JSON object holds each key
    // once.
    auto parsed = util::parse_json_unique_keys(text);
    if (!parsed.ok()) return util::err(parsed.error());
    return read_clusters(*parsed);
}

util::Result<ClusteringResult> read_clustering_result_text(std::string_view text) {
    auto parsed = util::parse_json_unique_keys(text);
    if (!parsed.ok()) return util::err(parsed.error());
    return read_clustering_result(*parsed);
}

}  // namespace clustering
