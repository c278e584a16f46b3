/*
 * Takes clip embeddings through snapshot, k-means, planning, naming and assembly, in that order,
 * with one coroutine driving the sequence. The snapshot is read once and stays constant
 * afterwards, so later stages work from the same vectors and texts. Planning fixes cluster ids and
 * representative texts; those ids are the keys by which labels, cached or freshly made, find their
 * cluster again during assembly. Staleness checks sit between the long steps, and early exits
 * before the naming call release the held naming job first.
 */
#include "clustering/hierarchy.h"

#include <algorithm>
#include <chrono>

#include "clips/helpers.h"
#include "clustering/kmeans.h"
#include "clustering/labels.h"
#include "clustering/naming.h"
#include "clustering/params.h"
#include "hashing/hashing.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"
#include "score_persistence/score_persistence.h"

namespace clustering {
namespace {

using clips::db::Connection;
using clips::db::Statement;

constexpr std::string_view kTarget = "farrowlune::clustering";
// Ids read per query. The database lock is taken anew for each chunk, so this also bounds how long
// one hold lasts.
constexpr size_t kSnapshotChunk = 200;

// Filled by brace lists in several places, so the order label, emoji, description must stay as it
// is.
struct Labels {
    std::string label, emoji, description;
};

// A cluster before it has a name. The index is the label k-means gave it, not its position in the
// plan, so ids do not shift when the plan is ordered by size.
struct PlannedCluster {
    uint32_t index = 0;
    std::vector<int64_t> member_ids;
    std::string representative_text;
};
struct PlannedParentCluster {
    PlannedCluster self;
    std::vector<PlannedCluster> children;
    // Members that the child clustering left in no child. Filled only together with children, so a
    // parent that was not split has none here.
    std::vector<int64_t> child_others;
};

// The text that stands for one clip. The summary is expected to be JSON with a string under
// "core", as in {"core":"x"}, which adds a second line to the title. A missing summary, broken
// JSON, a non-object or a non-string core all yield the bare title, so one bad row cannot fail the
// snapshot.
std::string snapshot_text(const std::string& title, const std::optional<std::string>& summary) {
    if (!summary) return title;
    try {
        const auto j = nlohmann::json::parse(*summary);
        if (j.is_object()) {
            auto core = j.find("core");
            if (core != j.end() && core->is_string()) return title + "\n💡 " + core->get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return title;
}

// These ids link the label lookup to the assembly, which builds them a second time. Both must come
// from the same functions, or a label would not be found and the fallback name would appear.
std::string cluster_id(uint32_t index) { return "cluster_" + std::to_string(index); }
// The parent index is part of the id because child labels are numbered separately within each
// parent: child 0 of parent 2 is "cluster_2_sub_0".
std::string child_id(uint32_t parent, uint32_t child) {
    return "cluster_" + std::to_string(parent) + "_sub_" + std::to_string(child);
}

void add_usage(llm::TokenUsage& total, const llm::TokenUsage& u) {
    total.prompt_tokens += u.prompt_tokens;
    total.completion_tokens += u.completion_tokens;
    total.total_tokens += u.total_tokens;
}

// The centroid and scoring context of a member list (members without a
// vector left out; a member missing from the weights weighs 1.0).
void fill_centroid(Cluster& c, const std::vector<int64_t>& members, const ClusteringSnapshot& snap,
                   const std::optional<std::map<int64_t, float>>& weights) {
    // Pointers into the snapshot's map, so no vector is copied. They hold because the snapshot is
    // const here and outlives the call.
    std::vector<const Vector*> vectors;
    std::vector<std::pair<const Vector*, float>> weighted;
    for (int64_t id : members) {
        auto v = snap.embeddings_by_id.find(id);
        if (v == snap.embeddings_by_id.end()) continue;
        vectors.push_back(&v->second);
        if (weights) {
            auto w = weights->find(id);
            weighted.emplace_back(&v->second, w == weights->end() ? 1.0f : w->second);
        }
    }
    // Without a single vector the cluster keeps its default centroid and scoring context.
    if (vectors.empty()) return;
    c.centroid = weights ? compute_weighted_centroid_from_slices(weighted) : compute_centroid_from_slices(vectors);
    // The weights shape only the centroid; the scoring context is computed from the plain vectors
    // around it.
    if (c.centroid) c.scoring_context = compute_scoring_context(*c.centroid, vectors);
}

// The label cache key. It depends on the representative text alone, so a cluster with a different
// index but the same text finds the same cached label.
std::string text_hash(const std::string& text) { return hashing::sha256_hex(text); }

}  // namespace

void emit_profile_progress(lib::App& app, std::string_view phase, std::string_view message) {
    app.emit_quietly("user-profile-progress", nlohmann::json{{"message", message}, {"phase", phase}});
}

// Loads what the later stages need about the clips: vectors by id, the item list in its given
// order, and a text for each row found. An id without a row simply has no entry in the texts.
runtime::Task<util::Result<ClusteringSnapshot>> ClusteringSnapshot::fetch_async(std::vector<IdVector> items,
                                                                                clips::db::ClipsState state) {
    ClusteringSnapshot snap;
    std::vector<int64_t> ids;
    ids.reserve(items.size());
    for (const auto& [id, v] : items) {
        // The vectors are copied into the map before the list itself is moved into the snapshot
        // below; the order of these steps matters. If an id occurs twice, the later vector stays
        // in the map.
        snap.embeddings_by_id[id] = v;
        ids.push_back(id);
    }
    snap.items = std::move(items);
    for (size_t at = 0; at < ids.size(); at += kSnapshotChunk) {
        // The last chunk may be short: 450 ids are read as 200, 200 and 50.
        const std::span<const int64_t> chunk = std::span(ids).subspan(at, std::min(kSnapshotChunk, ids.size() - at));
        // The lambda bounds the lifetime of the lock and the statement. Both are gone when it
        // returns, so neither is held across the suspension below. It also gives the TRY macros a
        // plain function to return from.
        util::Status read = [&]() -> util::Status {
            auto db = state.lock();
            TRY_ASSIGN(Statement st, db->prepare("SELECT id, title, summary FROM clips WHERE id IN (SELECT value FROM "
                                                 "json_each(?1))"));
            // The ids travel as one JSON array in one parameter, so the SQL text is the same for
            // any chunk size.
            TRY_STATUS(st.bind(1, clips::helpers::ids_json(chunk)));
            for (;;) {
                TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                snap.texts[st.column_int64(0)] = snapshot_text(st.column_text(1), st.column_opt_text(2));
            }
            return {};
        }();
        if (!read.ok()) co_return util::err(read.error());
        // A zero-length sleep as a suspension point between chunks, so that a large snapshot does
        // not run through in one go.
        auto yield = runtime::sleep_for(std::chrono::milliseconds(0));
        co_await std::move(yield);
    }
    co_return snap;
}

// Runs the whole pipeline. The app is held by reference across many suspensions and must outlive
// the task, while the other arguments live in the coroutine itself. Failures in the snapshot, the
// search or a staleness check end the run; failures in child clustering or naming only make the
// result plainer.
runtime::Task<util::Result<ClusteringResult>> build_clustering_result_with_hierarchy(
    std::optional<uint64_t> recalc_epoch, std::optional<uint64_t> naming_job_id,
    std::optional<std::map<int64_t, float>> weights, uint32_t max_k, bool build_children, std::vector<IdVector> embeddings,
    lib::App& app, clips::db::ClipsState state) {
    using score_persistence::cancel_recalc_if_stale;
    // Fails after releasing the naming job.
    auto fail = [&](std::string text) -> runtime::Task<util::Result<ClusteringResult>> {
        auto release = llm_queue::cancel_held_ai_job(app, naming_job_id);
        co_await std::move(release);
        co_return util::err(std::move(text));
    };

    emit_profile_progress(app, "clustering", "Pre-loading data (Snapshot)...");
    auto fetch = ClusteringSnapshot::fetch_async(embeddings, state);
    util::Result<ClusteringSnapshot> fetched = co_await std::move(fetch);
    if (!fetched.ok()) {
        auto f = fail(fetched.error());
        co_return co_await std::move(f);
    }
    const ClusteringSnapshot snap = std::move(fetched).value();
    // The signal may have changed while the task was suspended, so the epoch is compared again
    // before the next expensive step.
    if (auto stale = cancel_recalc_if_stale(recalc_epoch, "after_snapshot"); !stale.ok()) {
        auto f = fail(stale.error());
        co_return co_await std::move(f);
    }
    emit_profile_progress(app, "clustering", "Clustering articles (K-Means)...");

    // Too few items to search for groups, so k-means and naming are skipped. With one or two items
    // their ids are also passed as others; with three or four that list stays empty.
    if (snap.items.size() < kColdStartItems) {
        logging::info(kTarget, "[Smart Analysis] Cold Start detected: " + std::to_string(snap.items.size()) +
                                   " items < 5. Using single-cluster fallback.");
        emit_profile_progress(app, "clustering", "Building initial interest profile...");
        emit_profile_progress(app, "complete", "Analysis complete!");
        std::vector<int64_t> others;
        if (snap.items.size() < 3)
            for (const auto& it : snap.items) others.push_back(it.first);
        auto release = llm_queue::cancel_held_ai_job(app, naming_job_id);
        co_await std::move(release);
        co_return build_fallback_result(snap.items, "cluster_cold_start", std::move(others), weights);
    }

    logging::info(kTarget, "[Smart Analysis] K-Means Standard Mode: using K-Means directly.");
    emit_profile_progress(app, "clustering", "Finding optimal cluster count (K-Means direct)...");
    const auto started = std::chrono::steady_clock::now();
    std::vector<kmeans::Item> items;
    items.reserve(snap.items.size());
    for (const auto& [id, v] : snap.items) items.push_back({id, v});
    // The job owns its items and copies of the weights, so the blocking thread shares no data with
    // this coroutine.
    auto search_job = [items = std::move(items), weights, max_k]() -> util::Result<kmeans::SearchResult> {
        return kmeans::find_optimal_k_and_cluster_with_max_k(items, weights, max_k);
    };
    // A placeholder, replaced either by the search result or by the text of the exception.
    util::Result<kmeans::SearchResult> searched = util::err("");
    try {
        auto search = runtime::spawn_blocking(search_job);
        searched = co_await std::move(search);
    } catch (const runtime::Cancelled&) {
        // Cancellation must leave the coroutine as an exception; the handler below would report it
        // as a k-means error if it caught it.
        throw;
    } catch (const std::exception& e) {
        searched = util::err(std::string("K-Means task join error: ") + e.what());
    }
    if (!searched.ok()) {
        auto f = fail(searched.error());
        co_return co_await std::move(f);
    }
    logging::debug(kTarget, "K-Means Standard Mode (offloaded): " +
                                logging::elapsed_text(std::chrono::steady_clock::now() - started));
    if (auto stale = cancel_recalc_if_stale(recalc_epoch, "after_kmeans"); !stale.ok()) {
        auto f = fail(stale.error());
        co_return co_await std::move(f);
    }
    kmeans::SearchResult search = std::move(searched).value();
    // Largest first, which also decides who gets child names when the budget runs short. Being
    // stable, it keeps label order among equals: sizes 4, 9, 4 for labels 0, 1, 2 give the order
    // 1, 0, 2.
    std::stable_sort(search.clusters.begin(), search.clusters.end(),
                     [](const kmeans::Cluster& a, const kmeans::Cluster& b) { return a.members.size() > b.members.size(); });
    emit_profile_progress(app, "clustering", "Found " + std::to_string(search.clusters.size()) + " interest groups");
    // Happens when each group was too small to keep. Five items are always split with k = 3, and
    // sizes 2, 2, 1 leave no cluster, only noise.
    if (search.clusters.empty()) {
        logging::info(kTarget, "[Smart Analysis] K-Means produced no stable clusters. Using single-cluster fallback.");
        emit_profile_progress(app, "complete", "Analysis complete!");
        auto release = llm_queue::cancel_held_ai_job(app, naming_job_id);
        co_await std::move(release);
        co_return build_fallback_result(snap.items, "cluster_fallback", search.noise, weights);
    }

    // Plan: representative texts and the optional children.
    emit_profile_progress(app, "labeling", "Preparing cluster summaries...");
    const auto planned_at = std::chrono::steady_clock::now();
    std::vector<PlannedParentCluster> plan;
    for (const kmeans::Cluster& c : search.clusters) {
        PlannedParentCluster p;
        p.self = {c.label, c.members, build_representative_text_from_snapshot(snap, c.members)};
        // Only parents of 30 or more members are tried for a split, and only if the caller asked
        // for children.
        if (build_children && c.members.size() >= kChildMinMembers) {
            std::vector<IdVector> pairs;
            for (int64_t id : c.members) {
                auto v = snap.embeddings_by_id.find(id);
                if (v != snap.embeddings_by_id.end()) pairs.emplace_back(id, v->second);
            }
            auto child_job = [pairs = std::move(pairs)] { return perform_child_clustering(pairs); };
            // The empty error text means "already logged". A join error is logged in the handler
            // and leaves this value in place, so the check below does not log it twice.
            util::Result<ChildClusters> children = util::err("");
            try {
                auto run = runtime::spawn_blocking(child_job);
                children = co_await std::move(run);
            } catch (const runtime::Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                logging::debug(kTarget, "Child clustering join error for parent " + std::to_string(c.label) + ": " + e.what());
            }
            if (!children.ok()) {
                if (!children.error().empty())
                    logging::debug(kTarget, "Child clustering error for parent " + std::to_string(c.label) + ": " +
                                                children.error());
            } else if (children->clusters.size() >= 2) {
                // A split needs at least two children. With fewer, both the child list and its
                // noise are dropped and the parent stays whole.
                for (const auto& [label, members] : children->clusters)
                    p.children.push_back({label, members, build_representative_text_from_snapshot(snap, members)});
                p.child_others = children->noise;
            }
        }
        plan.push_back(std::move(p));
    }
    logging::debug(kTarget, "plan_cluster_structure (representatives + optional children): " +
                                logging::elapsed_text(std::chrono::steady_clock::now() - planned_at));

    // Labels from the cache; the rest to one naming call.
    std::map<std::string, Labels> labels;
    std::vector<ClusterToName> to_name;
    llm::TokenUsage usage;
    // Limits children only; parents are looked up regardless. A child uses up one unit even if its
    // label is cached.
    size_t budget = kChildNamingBudget;
    auto look_up = [&](const std::string& id, const std::string& text) {
        const std::string hash = text_hash(text);
        // A failed cache read counts as a miss: the cluster goes to the naming call and the run
        // continues.
        auto cached = check_label_cache(state, hash);
        if (cached.ok() && *cached) {
            // A cached label cost nothing in this run: its tokens are not
            // this run's usage.
            labels[id] = {(*cached)->label, (*cached)->emoji, (*cached)->description};
        } else {
            to_name.push_back({id, hash, text});
        }
    };
    for (const auto& p : plan) {
        look_up(cluster_id(p.self.index), p.self.representative_text);
        for (const auto& child : p.children) {
            // Leaves only the inner loop, so the parents that follow are still looked up.
            if (budget == 0) break;
            --budget;
            look_up(child_id(p.self.index, child.index), child.representative_text);
        }
    }
    if (to_name.empty()) {
        emit_profile_progress(app, "labeling", "Using cached labels");
        auto release = llm_queue::cancel_held_ai_job(app, naming_job_id);
        co_await std::move(release);
    } else {
        emit_profile_progress(app, "labeling", "Calling AI for " + std::to_string(to_name.size()) + " clusters...");
        // The last check before the model call, so a superseded run does not spend tokens.
        if (auto stale = cancel_recalc_if_stale(recalc_epoch, "before_labeling"); !stale.ok()) {
            auto f = fail(stale.error());
            co_return co_await std::move(f);
        }
        // The list is moved away here, which is why the progress message with its size comes
        // first.
        auto naming = call_llm_for_batch_naming(app, recalc_epoch, naming_job_id, std::move(to_name));
        util::Result<NamingOutcome> named = co_await std::move(naming);
        if (!named.ok()) {
            // A supersession ends the run; any other failure (no provider,
            // a provider error) leaves the clusters with their fallback
            // names, so the profile still gets its structure and scores.
            if (score_persistence::is_superseded(named.error())) co_return util::err(named.error());
            logging::warn(kTarget, "Cluster naming failed, keeping fallback labels: " + named.error());
        } else {
            if (auto stale = cancel_recalc_if_stale(recalc_epoch, "after_labeling"); !stale.ok())
                co_return util::err(stale.error());
            emit_profile_progress(app, "labeling", "AI labels generated!");
            add_usage(usage, named->usage);
            // Merged over the cached labels by id. A cluster missing from the answer stays without
            // an entry and gets a fallback name below.
            for (const auto& out : named->labels) labels[out.id] = {out.label, out.emoji, out.description};
        }
    }

    // Assembly.
    ClusteringResult result;
    // Starts again from the full budget and is spent in the same plan order as in the lookup, so
    // both loops agree on which children were covered. With two parents of 60 children each, the
    // second has its first 40 covered and the other 20 get numbered names.
    budget = kChildNamingBudget;
    for (const auto& p : plan) {
        Cluster parent;
        parent.id = cluster_id(p.self.index);
        auto pl = labels.find(parent.id);
        const Labels parent_labels = pl != labels.end() ? pl->second : Labels{"Unknown", "HelpCircle", "No label available"};
        parent.label = parent_labels.label;
        parent.emoji = parent_labels.emoji;
        parent.description = parent_labels.description;
        parent.item_ids = p.self.member_ids;
        std::vector<Cluster> children;
        size_t n = 0;
        for (const auto& child : p.children) {
            // Counts from one by position, unlike the index in the id. The second child of "Music"
            // without a label of its own becomes "Music (sub 2)".
            ++n;
            Cluster c;
            c.id = child_id(p.self.index, child.index);
            const bool in_budget = budget > 0;
            if (budget > 0) --budget;
            auto cl = labels.find(c.id);
            if (in_budget && cl != labels.end()) {
                c.label = cl->second.label;
                c.emoji = cl->second.emoji;
                c.description = cl->second.description;
            } else {
                c.label = parent.label + " (sub " + std::to_string(n) + ")";
                c.emoji = parent.emoji;
                c.description = parent.description;
            }
            c.item_ids = child.member_ids;
            fill_centroid(c, child.member_ids, snap, weights);
            children.push_back(std::move(c));
        }
        // Children and others are set only if there are some, so an unsplit parent leaves both at
        // their defaults.
        if (!children.empty()) parent.children = std::move(children);
        if (!p.child_others.empty()) parent.others = p.child_others;
        fill_centroid(parent, p.self.member_ids, snap, weights);
        result.clusters.push_back(std::move(parent));
    }
    result.others = search.noise;
    // Stays at its initial value when the cache supplied the labels or the naming call failed.
    result.usage = usage;
    result.created_at = logging::rfc3339_now();
    logging::info(kTarget, "[Smart Analysis] Clustering completed: " + std::to_string(result.clusters.size()) +
                               " clusters, " + std::to_string(result.others.size()) + " noise, tokens: " +
                               std::to_string(usage.total_tokens) + "\n (prompt: " + std::to_string(usage.prompt_tokens) +
                               ", completion: " + std::to_string(usage.completion_tokens) + ")");
    co_return result;
}

}  // namespace clustering
