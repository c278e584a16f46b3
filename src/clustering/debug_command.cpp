// The diagnostic command: the Read Later list clustered by density instead
// of k-means, large clusters split once more, sizes and sample titles
// reported. Reads only; the clustering runs on the blocking pool.
#include <algorithm>
#include <map>
#include <set>

#include "clips/db/clips_state.h"
#include "clips/search/detail.h"
#include "clustering/fetch.h"
#include "clustering/hdbscan.h"
#include "lib/commands.h"
#include "logging/logging.h"

namespace clustering {
namespace {

using hdbscan::ClusteringDebugOverrides;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "farrowlune::clustering";
// Density clustering is quadratic: the newest items beyond this stay out.
constexpr size_t kMaxItems = 5000;

// One reported cluster: a top-level cluster left whole, or a child of one that was split. A split
// parent gets no entry of its own and shows only through its children's parent field.
struct Entry {
    // Child labels come from a separate run per parent, so nothing here makes them unique without
    // the parent.
    uint32_t id;
    std::optional<uint32_t> parent;
    std::vector<int64_t> members;
    std::vector<std::string> titles;
};

// Largest first; the stable sort leaves clusters of equal size in the order the clustering gave
// them.
void by_size(std::vector<std::pair<uint32_t, std::vector<int64_t>>>& clusters) {
    std::stable_sort(clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
}

ordered_json result_json(const hdbscan::ClusteringDebugParams& params, size_t parents, size_t parent_noise, size_t children,
                         size_t child_noise, size_t noise, const std::vector<Entry>& entries) {
    ordered_json j;
    j["params"] = hdbscan::to_json(params);
    j["parentClusterCount"] = parents;
    j["parentNoiseCount"] = parent_noise;
    j["childClusterCount"] = children;
    j["childNoiseCount"] = child_noise;
    // These figures repeat the ones written out in run, so changing a limit or factor there means
    // changing it here too.
    j["hierMinParentSizeForChildren"] = 30;
    j["hierChildFactorMin"] = util::json_f32(0.015f);
    j["hierChildFactorMax"] = util::json_f32(0.08f);
    j["hierChildMinSamples"] = 1;
    j["hierChildAlpha"] = 1.0;
    // Counts what is listed, not the top level: three parents of which one splits in two give 4
    // here, with parentClusterCount 3 and childClusterCount 2.
    j["clusterCount"] = entries.size();
    j["noiseCount"] = noise;
    auto list = ordered_json::array();
    for (const auto& e : entries) {
        ordered_json c;
        c["id"] = e.id;
        // Left out for a top-level cluster, rather than set to null.
        if (e.parent) c["parentId"] = *e.parent;
        c["size"] = e.members.size();
        c["sampleTitles"] = e.titles;
        list.push_back(std::move(c));
    }
    j["clusters"] = std::move(list);
    return j;
}

lib::Reply run(clips::db::ClipsState& state, const std::optional<ClusteringDebugOverrides>& overrides) {
    util::Result<FetchedClipEmbeddings> fetched = util::err("");
    {
        // The lock is held only inside this block and the title query's, so the slow clustering
        // between them does not hold up other users of the database.
        auto db = state.lock();
        fetched = fetch_read_later_embeddings(*db);
    }
    if (!fetched.ok()) return lib::err_reply(fetched.error());
    std::vector<hdbscan::IdVector> items = std::move(fetched->embeddings);
    // resize cuts from the back, so keeping the newest depends on the fetch returning them first.
    // With 5200 items, 200 are dropped, and they are counted for the log before the cut.
    if (items.size() > kMaxItems) {
        logging::warn(kTarget, "debug_cluster_read_later_items: clustering the newest " + std::to_string(kMaxItems) + " items; " +
                                   std::to_string(items.size() - kMaxItems) + " older ones left out");
        items.resize(kMaxItems);
    }
    // Nothing to cluster: the parameters are filled in from the overrides or the fallbacks below,
    // and every count is zero.
    if (items.empty()) {
        hdbscan::ClusteringDebugParams p;
        p.alpha = overrides && overrides->alpha ? *overrides->alpha : 1.0;
        p.noise_assign_threshold = overrides && overrides->noise_assign_threshold ? *overrides->noise_assign_threshold : 0.85f;
        p.noise_assign_gap = overrides && overrides->noise_assign_gap ? *overrides->noise_assign_gap : 0.002f;
        return lib::ok_ordered(result_json(p, 0, 0, 0, 0, 0, {}));
    }
    auto top = hdbscan::debug_cluster_embeddings_with_noise_assignment(items, overrides);
    if (!top.ok()) return lib::err_reply(top.error());
    by_size(top->clusters);
    // Points into items, which must therefore not be resized or moved from while this map is in
    // use.
    std::map<int64_t, const std::vector<float>*> vectors;
    for (const auto& it : items) vectors.emplace(it.first, &it.second);
    ClusteringDebugOverrides child;
    child.min_samples_small = 1;
    child.min_samples_large = 1;
    child.alpha = 1.0;
    child.min_cluster_size_factor_small = 0.08f;
    child.min_cluster_size_factor_large = 0.015f;
    // Children use the noise limits the top level ended up with, overrides included; the caller's
    // other overrides do not reach them.
    child.noise_assign_threshold = top->params.noise_assign_threshold;
    child.noise_assign_gap = top->params.noise_assign_gap;

    std::vector<Entry> entries;
    size_t child_clusters = 0, child_noise_count = 0;
    // A set, so an id reported as noise at both levels is counted once.
    std::set<int64_t> noise_ids(top->noise.begin(), top->noise.end());
    for (auto& [label, members] : top->clusters) {
        // A cluster of 29 stays whole; from 30 on a split is tried.
        if (members.size() < 30) {
            entries.push_back({label, std::nullopt, members, {}});
            continue;
        }
        std::vector<hdbscan::IdVector> sub;
        for (int64_t id : members)
            if (auto it = vectors.find(id); it != vectors.end()) sub.emplace_back(id, *it->second);
        auto split = hdbscan::debug_cluster_embeddings_with_noise_assignment(sub, child);
        if (!split.ok()) return lib::err_reply(split.error());
        // A split into fewer than two clusters is discarded together with its noise: 40 members
        // giving one cluster of 35 and 5 noise items are listed as 40, and the 5 are not counted.
        if (split->clusters.size() < 2) {
            entries.push_back({label, std::nullopt, members, {}});
            continue;
        }
        by_size(split->clusters);
        // Only the member lists are moved out, so the cluster count read below still holds.
        for (auto& [child_label, child_members] : split->clusters) entries.push_back({child_label, label, std::move(child_members), {}});
        child_clusters += split->clusters.size();
        child_noise_count += split->noise.size();
        noise_ids.insert(split->noise.begin(), split->noise.end());
    }
    // The titles of every entry's first three members, in one statement.
    std::vector<int64_t> wanted;
    for (const auto& e : entries) wanted.insert(wanted.end(), e.members.begin(), e.members.begin() + std::min<ptrdiff_t>(3, std::ssize(e.members)));
    std::map<int64_t, std::string> titles;
    {
        auto db = state.lock();
        auto rows = db->query_all("SELECT id, title FROM clips WHERE id IN (SELECT value FROM json_each(?1)) AND title IS NOT NULL",
                                  [](const clips::db::Statement& st) { return std::pair{st.column_int64(0), st.column_text(1)}; },
                                  clips::helpers::ids_json(wanted));
        // A failed title query is not an error for the command; the entries just come back without
        // sample titles.
        if (rows.ok()) titles.insert(rows->begin(), rows->end());
    }
    // The lookup puts titles back in member order, which the query does not promise. An untitled
    // member is skipped, not replaced by a fourth.
    for (auto& e : entries)
        for (size_t i = 0; i < e.members.size() && i < 3; ++i)
            if (auto t = titles.find(e.members[i]); t != titles.end()) e.titles.push_back(t->second);
    return lib::ok_ordered(result_json(top->params, top->clusters.size(), top->noise.size(), child_clusters, child_noise_count,
                                       noise_ids.size(), entries));
}

}  // namespace

FARROWLUNE_COMMANDS(register_debug_clustering_commands) {
    table.attach_blocking("debug_cluster_read_later_items", [](lib::Invocation& inv) {
        std::optional<ClusteringDebugOverrides> overrides;
        // A missing argument and an explicit null both mean no overrides, so the record is parsed
        // only when there is one.
        if (inv.raw_args().contains("overrides") && !inv.raw_args().at("overrides").is_null())
            overrides = inv.record<ClusteringDebugOverrides>("overrides");
        auto state = inv.state<clips::db::ClipsState>();
        return run(*state, overrides);
    });
}

}  // namespace clustering
