/*
 * Stores clustering results as JSON text in cluster_structure_cache and reads them back, either by
 * key or as the newest row of one of two kinds told apart by the key's prefix. Reads share one
 * path: read_row copies the columns and decode parses them into a result. The user-signals
 * segments combine such a row with current weights and feature vectors, and are kept per
 * connection for as long as the database marks still match. An unreadable row is a miss for
 * check_structure_cache but an error for the other readers.
 */
#include "clustering/cache.h"

#include <chrono>
#include <map>
#include <memory>

#include "clips/db/clips_state.h"
#include "clips/db/derived.h"
#include "clustering/fetch.h"
#include "clustering/fingerprint.h"
#include "logging/logging.h"
#include "util/json_util.h"

namespace clustering {
namespace {

using clips::db::Connection;
using clips::db::Statement;

constexpr std::string_view kTarget = "farrowlune::clustering";
// substr, not LIKE: "_" is a LIKE wildcard.
constexpr const char* kIsUserSignals = "substr(fingerprint, 1, 13) = 'user_signals_'";

struct StoredRow {
    std::string fingerprint;
    // NULL and an empty list differ: NULL in either JSON column makes decode fail, while a noise
    // text of "[]" is a valid list without ids.
    std::optional<std::string> clusters_json;
    std::optional<std::string> noise_json;
    int64_t created_at = 0;
};

// Reads by position, so every SELECT passed with it must list fingerprint, clusters_json,
// noise_json and created_at in this order.
StoredRow read_row(const Statement& st) {
    return {st.column_text(0), st.column_opt_text(1), st.column_opt_text(2), st.column_int64(3)};
}

util::Result<ClusteringResult> decode(const StoredRow& row) {
    if (!row.clusters_json || !row.noise_json) return util::err("stored row has no clusters or noise");
    TRY_ASSIGN(std::vector<Cluster> clusters, read_clusters_text(*row.clusters_json));
    TRY_ASSIGN(std::vector<int64_t> others, read_clip_ids_text(*row.noise_json));
    ClusteringResult r;
    r.clusters = std::move(clusters);
    r.others = std::move(others);
    r.created_at = structure_created_at_text(row.created_at);
    return r;
}

// A key shorter than the prefix is simply unequal, as substr clamps its length. kIsUserSignals
// makes the same test in SQL with the prefix and its length of 13 written out, so a change of
// prefix has to be made in both.
bool is_user_signals_key(std::string_view key) { return key.substr(0, kUserSignalsKeyPrefix.size()) == kUserSignalsKeyPrefix; }

// created_at counts whole seconds, so two rows saved within one second tie; rowid then decides,
// the higher one normally being the later insert.
util::Result<std::optional<StoredRow>> newest_row(Connection& conn, bool user_signals) {
    return conn.query_row(std::string("SELECT fingerprint, clusters_json, noise_json, created_at FROM cluster_structure_cache "
                                      "WHERE ") +
                              (user_signals ? "" : "NOT ") + kIsUserSignals + " ORDER BY created_at DESC, rowid DESC LIMIT 1",
                          read_row);
}

}  // namespace

std::string structure_created_at_text(int64_t secs) {
    using namespace std::chrono;
    constexpr int64_t kLast = 253'402'300'799;    // 9999-12-31T23:59:59Z
    constexpr int64_t kFirst = -62'135'596'800;  // 0001-01-01T00:00:00Z
    // The fallback changes only this text; check_structure_cache measures age from the stored
    // number.
    if (secs < kFirst || secs > kLast) return logging::rfc3339(system_clock::now());
    return logging::rfc3339(system_clock::time_point(seconds(secs)));
}

util::Result<std::vector<int64_t>> read_clip_ids_text(std::string_view text) {
    auto parsed = util::parse_json_unique_keys(text);
    if (!parsed.ok()) return util::err(parsed.error());
    if (!parsed->is_array()) return util::err("invalid type: " + util::json_kind_name(*parsed) + ", expected a sequence");
    std::vector<int64_t> out;
    for (const auto& v : *parsed) {
        // One bad element fails the whole list: [3, 4.0] is refused at 4.0, because a number with
        // a fraction part is a float to the parser even when it is whole.
        if (!v.is_number_integer()) return util::err("invalid type: " + util::json_kind_name(v) + ", expected i64");
        out.push_back(v.get<int64_t>());
    }
    return out;
}

util::Result<std::optional<ClusteringResult>> check_structure_cache(Connection& conn, std::string_view key) {
    TRY_ASSIGN(std::optional<StoredRow> row,
               conn.query_row("SELECT fingerprint, clusters_json, noise_json, created_at FROM cluster_structure_cache "
                              "WHERE fingerprint = ?1",
                              read_row, key));
    if (!row) return std::optional<ClusteringResult>();
    // A created_at ahead of the clock gives a negative age, which passes the limit below as fresh.
    const int64_t age = clips::db::now_unix_secs() - row->created_at;
    // Decoded before the age is looked at, so an expired row that cannot be read is still logged.
    auto decoded = decode(*row);
    if (!decoded.ok())
        logging::warn(kTarget, "Unreadable structure cache row treated as a miss: " + decoded.error(),
                      {logging::str("key", key)});
    // The limit is inclusive: an age of 86400 seconds is a hit, 86401 a miss.
    if (decoded.ok() && age <= kStructureCacheTtlSecs) return std::optional<ClusteringResult>(std::move(decoded).value());
    // Expired or unreadable: a miss. Only a row that a newer one of its kind
    // has replaced goes away.
    TRY_ASSIGN(std::optional<StoredRow> newest, newest_row(conn, is_user_signals_key(key)));
    // With two expired user-signals rows, asking for the older one deletes it, while asking for
    // the newer one leaves it in place. A failed DELETE is returned as an error, not as a miss.
    if (newest && newest->fingerprint != row->fingerprint) {
        TRY_STATUS(conn.execute("DELETE FROM cluster_structure_cache WHERE fingerprint = ?1", key));
    }
    return std::optional<ClusteringResult>();
}

util::Result<std::optional<ClusteringResult>> get_latest_user_signals_cache(Connection& conn) {
    auto row = newest_row(conn, true);
    if (!row.ok()) return util::err("Latest user signals cache query failed: " + row.error());
    if (!*row) return std::optional<ClusteringResult>();
    // The first star opens the Result, the second the optional row. If this row cannot be read, no
    // older one is tried.
    auto decoded = decode(**row);
    if (!decoded.ok()) return util::err("Failed to deserialize clusters: " + decoded.error());
    return std::optional<ClusteringResult>(std::move(decoded).value());
}

util::Result<std::optional<ClusteringResult>> get_latest_read_later_cache(Connection& conn) {
    // Read Later here means any row whose key lacks the user-signals prefix.
    TRY_ASSIGN(std::optional<StoredRow> row, newest_row(conn, false));
    if (!row) return std::optional<ClusteringResult>();
    TRY_ASSIGN(ClusteringResult decoded, decode(*row));
    return std::optional<ClusteringResult>(std::move(decoded));
}

util::Status save_structure_cache(Connection& conn, std::string_view key, const ClusteringResult& result,
                                  const std::optional<std::string>& persona, const std::optional<std::string>& tagline) {
    std::string clusters, noise;
    // dump throws on a string that is not valid UTF-8; catching it here returns an error before
    // the table is touched.
    try {
        clusters = clusters_to_json(result.clusters).dump();
        noise = nlohmann::json(result.others).dump();
    } catch (const std::exception& e) {
        return util::err(std::string("Failed to serialize clusters: ") + e.what());
    }
    // The row is stamped with the current time; result.created_at is not used, so saving a result
    // again restarts its day.
    auto saved = conn.execute(
        "INSERT OR REPLACE INTO cluster_structure_cache (fingerprint, clusters_json, noise_json, persona, tagline, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        key, clusters, noise, persona, tagline, clips::db::now_unix_secs());
    if (!saved.ok()) return util::err("Failed to save structure cache: " + saved.error());
    return {};
}

namespace {

// The centroids as last read, with the marks of what they were read from.
struct KeptCentroids {
    clips::db::derived::Marks marks;
    // An empty optional is kept as well, so "no row stored" is also answered without a new read.
    std::optional<std::vector<UserSignalsSegment>> segments;
};

util::Result<std::optional<std::vector<UserSignalsSegment>>> read_user_signals_centroids(Connection& conn);

}  // namespace

// Every search scores its results against these, and reading them walks
// every signal clip: kept per connection until a flag, a feature vector or
// a cached clustering changes (or another program commits).
util::Result<std::optional<std::vector<UserSignalsSegment>>> get_user_signals_centroids(Connection& conn) {
    if (!clips::db::derived::accelerated()) return read_user_signals_centroids(conn);
    // Taken before the read: if the data changes in between, the kept copy carries the older marks
    // and the next call reads again. Failing to get marks or a slot only costs the caching.
    auto marks = clips::db::derived::marks(conn);
    std::shared_ptr<void>* slot =
        marks.ok() ? clips::db::derived::slot(conn, clips::db::derived::Slot::UserSignalsCentroids) : nullptr;
    if (!slot) return read_user_signals_centroids(conn);
    // The cast is unchecked, so nothing but a KeptCentroids may be put in this slot.
    if (auto* kept = static_cast<KeptCentroids*>(slot->get()); kept && kept->marks.same_profile(*marks))
        return kept->segments;
    // A failed read returns here and leaves the slot as it was.
    TRY_ASSIGN(auto segments, read_user_signals_centroids(conn));
    *slot = std::make_shared<KeptCentroids>(KeptCentroids{*marks, segments});
    return segments;
}

namespace {

util::Result<std::optional<std::vector<UserSignalsSegment>>> read_user_signals_centroids(Connection& conn) {
    TRY_ASSIGN(FetchedClipEmbeddings scope, fetch_user_signals_ids(conn));
    TRY_ASSIGN(auto weights, fetch_signal_weights_for_clips(conn));
    // Must be composed exactly as the key the row was saved under, or the lookup finds nothing and
    // the newest row is used instead.
    const std::string key = std::string(kUserSignalsKeyPrefix) +
                            compute_weighted_clip_embedding_state_fingerprint(scope.all_clip_ids, scope.embedded_clip_ids(),
                                                                              weights);
    // The current signals' row whatever its age (an old profile still
    // scores), else the newest one.
    TRY_ASSIGN(std::optional<StoredRow> row,
               conn.query_row("SELECT fingerprint, clusters_json, noise_json, created_at FROM cluster_structure_cache "
                              "WHERE fingerprint = ?1",
                              read_row, key));
    if (!row) {
        TRY_ASSIGN(row, newest_row(conn, true));
    }
    if (!row) return std::optional<std::vector<UserSignalsSegment>>();
    TRY_ASSIGN(ClusteringResult stored, decode(*row));

    std::vector<UserSignalsSegment> segments;
    for (const Cluster& c : stored.clusters) {
        if (!c.centroid) continue;
        UserSignalsSegment s;
        s.id = c.id;
        s.centroid = *c.centroid;
        s.support_count = c.item_ids.size();
        s.scoring_context = c.scoring_context;
        s.weight = c.weight.value_or(1.0f);
        segments.push_back(std::move(s));
    }
    // Cluster centroids come from the stored row, but the unclustered clips get their present
    // vectors, so one whose vector is gone drops out.
    TRY_ASSIGN(auto vectors, fetch_feature_vectors(conn, stored.others));
    for (int64_t id : stored.others) {
        auto v = vectors.find(id);
        if (v == vectors.end()) continue;
        UserSignalsSegment s;
        s.id = "orphan_" + std::to_string(id);
        s.centroid = v->second;
        s.support_count = 1;
        s.scoring_context = scoring::ScoringContext{};
        auto w = weights.find(id);
        // A clip that no longer has a signal weight counts as 1.0, like a cluster stored without a
        // weight.
        s.weight = w == weights.end() ? 1.0f : w->second;
        segments.push_back(std::move(s));
    }
    // The list may be empty when nothing had a centroid or vector; that differs from the empty
    // optional returned when there is no row.
    return std::optional<std::vector<UserSignalsSegment>>(std::move(segments));
}

}  // namespace

}  // namespace clustering
