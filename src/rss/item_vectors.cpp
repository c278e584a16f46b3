#include "rss/item_vectors.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "clips/db/derived.h"
#include "clips/db/lock_slices.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "numeric/dot.h"
#include "rss/types.h"

namespace rss {
namespace {

namespace derived = clips::db::derived;
using clips::db::Connection;
using clips::db::Statement;

constexpr size_t kDim = embeddings::EMBEDDING_DIM;
constexpr size_t kLanes = numeric::kLanes;
// The copy grows by whole blocks of slots, so that growing never holds two
// copies of what is there.
constexpr size_t kChunkSlots = 1024;
static_assert(kChunkSlots % kLanes == 0);
// Rows read in one step: about 6 MB of vectors, some milliseconds.
constexpr size_t kSliceRows = 4096;
// Fresh starts forced by writes between two steps, after which the search
// runs its statement instead: it ends even under writes that keep undoing
// its reading.
constexpr int kMaxRestarts = 3;

// One row of feed_item_embeddings as the copy knows it.
struct Row {
    int64_t item = 0;
    bool feature = false;  // stored under the feature model
    bool pending = false;  // its vector still to read
    int64_t slot = -1;     // -1: no vector that takes part (another model or length)
    uint32_t pass = 0;     // the last comparison with the table that saw it
};

// A row as listed from the table.
struct Listed {
    int64_t rowid;
    int64_t item;
    bool feature;
};

struct KeptVectors {
    // The marks under which `rows` lists the table (while loading: the rows
    // up to `loaded_through`, and the table held `table_rows` rows, none
    // past `table_max`).
    derived::Marks marks;
    bool loading = true;
    std::optional<int64_t> loaded_through;
    int64_t table_rows = 0;
    std::optional<int64_t> table_max;

    std::unordered_map<int64_t, Row> rows;  // by rowid
    std::optional<int64_t> max_rowid;
    size_t pending = 0;
    // Pending rowids, largest first (read from the back); an entry whose row
    // went or was read meanwhile is passed over.
    std::vector<int64_t> to_read;
    uint32_t pass = 0;

    // The vectors, kLanes side by side, kChunkSlots per block of storage.
    std::vector<numeric::LaneBlocks> chunks;
    std::vector<int64_t> slot_item;  // -1: a free slot
    std::vector<int64_t> slot_rowid;
    std::vector<uint8_t> slot_usable;
    std::vector<size_t> free_slots;

    bool current(const derived::Marks& now) const { return !loading && pending == 0 && marks.same_feed_vectors(now); }

    Row& add(const Listed& l, bool pending_vector) {
        Row& row = rows[l.rowid] = Row{l.item, l.feature};
        if (pending_vector) {
            row.pending = true;
            to_read.push_back(l.rowid);
            ++pending;
        }
        max_rowid = std::max(max_rowid.value_or(l.rowid), l.rowid);
        return row;
    }

    void drop_row(int64_t rowid) {
        auto it = rows.find(rowid);
        if (it == rows.end()) return;
        if (it->second.pending) --pending;
        if (it->second.slot >= 0) {
            const auto slot = static_cast<size_t>(it->second.slot);
            slot_item[slot] = -1;
            free_slots.push_back(slot);
        }
        rows.erase(it);
    }

    // The row's vector, when it takes part: exactly 384 floats under the
    // feature model, as the statement reads them.
    void take(Row& row, int64_t rowid, std::string_view bytes, std::vector<float>& one) {
        if (!row.feature || !embeddings::deserialize_f32_le_into(bytes, one)) return;
        size_t slot;
        if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
        } else {
            slot = slot_item.size();
            if (slot % kChunkSlots == 0) chunks.emplace_back(kDim, kChunkSlots);
            slot_item.push_back(-1);
            slot_rowid.push_back(0);
            slot_usable.push_back(0);
        }
        chunks[slot / kChunkSlots].set(slot % kChunkSlots, one);
        slot_item[slot] = row.item;
        slot_rowid[slot] = rowid;
        slot_usable[slot] = usable_feature_vector(one.data()) ? 1 : 0;
        row.slot = static_cast<int64_t>(slot);
    }

    const float* block_of(size_t slot) const { return chunks[slot / kChunkSlots].block((slot % kChunkSlots) / kLanes); }
};

const char* const kListed = "rowid, feed_item_id, model = ?1";

Listed listed_of(const Statement& st) { return {st.column_int64(0), st.column_int64(1), st.column_int64(2) != 0}; }

// Every rowid of the table, off its smallest index.
util::Result<std::vector<int64_t>> list_rowids(Connection& conn) {
    return conn.query_all("SELECT rowid FROM feed_item_embeddings",
                          [](const Statement& st) { return st.column_int64(0); });
}

// The given rows.
util::Result<std::vector<Listed>> list_rows_by_rowid(Connection& conn, const std::vector<int64_t>& rowids) {
    if (rowids.empty()) return std::vector<Listed>();
    return conn.query_all(std::string("SELECT ") + kListed +
                              " FROM feed_item_embeddings WHERE rowid IN (SELECT value FROM json_each(?2))",
                          listed_of, embeddings::FEATURE_MODEL_KEY, json_array_i64(rowids));
}

// The rows past a rowid (all of them without one), in rowid order.
util::Result<std::vector<Listed>> list_rows_after(Connection& conn, std::optional<int64_t> after) {
    const std::string sql = std::string("SELECT ") + kListed + " FROM feed_item_embeddings";
    if (!after) return conn.query_all(sql + " ORDER BY rowid", listed_of, embeddings::FEATURE_MODEL_KEY);
    return conn.query_all(sql + " WHERE rowid > ?2 ORDER BY rowid", listed_of, embeddings::FEATURE_MODEL_KEY, *after);
}

util::Result<int64_t> count_rows(Connection& conn) {
    return conn.query_scalar<int64_t>("SELECT count(*) FROM feed_item_embeddings");
}

// A new copy, to be loaded from the start; the old one is freed first.
util::Status start_over(Connection& conn, std::shared_ptr<void>& slot, const derived::Marks& marks) {
    slot.reset();
    auto kept = std::make_shared<KeptVectors>();
    kept->marks = marks;
    TRY_ASSIGN(kept->table_rows, count_rows(conn));
    TRY_ASSIGN(kept->table_max,
               conn.query_scalar<std::optional<int64_t>>("SELECT max(rowid) FROM feed_item_embeddings"));
    kept->rows.reserve(static_cast<size_t>(kept->table_rows));
    slot = std::move(kept);
    return {};
}

// Whether everything written since the copy's marks is `moved` new rows
// past `known_max`: as many rows there as the marks moved, and the table
// that much larger (a REPLACE would have dropped a row without moving them).
util::Result<bool> only_added(Connection& conn, std::optional<int64_t> known_max, int64_t known_rows, uint64_t moved,
                              std::vector<Listed>& added) {
    TRY_ASSIGN(added, list_rows_after(conn, known_max));
    if (added.size() != moved) return false;
    TRY_ASSIGN(int64_t count, count_rows(conn));
    return count == known_rows + static_cast<int64_t>(moved);
}

// Brings a loaded copy's rows from its marks to `marks` (no other
// connection committed meanwhile); their vectors are left to read. False
// when what changed does not explain how far the marks moved: a row changed
// in place, or written and dropped again, or a transaction rolled back.
util::Result<bool> catch_up(Connection& conn, KeptVectors& kept, const derived::Marks& marks) {
    const uint64_t moved = marks.feed_vectors - kept.marks.feed_vectors;
    std::vector<Listed> added;
    TRY_ASSIGN(bool appended, only_added(conn, kept.max_rowid, static_cast<int64_t>(kept.rows.size()), moved, added));
    if (!appended) {
        // The rowids tell the rows that came and went; what changed in place
        // shows only in the count of writes.
        TRY_ASSIGN(std::vector<int64_t> rowids, list_rowids(conn));
        const uint32_t pass = ++kept.pass;
        std::vector<int64_t> fresh_rowids;
        size_t seen = 0;
        for (int64_t rowid : rowids) {
            auto it = kept.rows.find(rowid);
            if (it == kept.rows.end()) {
                fresh_rowids.push_back(rowid);
                continue;
            }
            it->second.pass = pass;
            ++seen;
        }
        std::vector<int64_t> gone;
        std::set<std::pair<int64_t, bool>> gone_keys;
        if (seen != kept.rows.size())
            for (const auto& [rowid, row] : kept.rows)
                if (row.pass != pass) {
                    gone.push_back(rowid);
                    gone_keys.emplace(row.item, row.feature);
                }
        TRY_ASSIGN(added, list_rows_by_rowid(conn, fresh_rowids));
        // Each new row took one write and each dropped row one, except that
        // a REPLACE drops the old row of its key without a write of its own.
        size_t replaced = 0;
        for (const Listed& l : added) replaced += gone_keys.count({l.item, l.feature});
        if (added.size() != fresh_rowids.size() || moved != added.size() + gone.size() - replaced) return false;
        for (int64_t rowid : gone) kept.drop_row(rowid);
    }
    for (const Listed& l : added) kept.add(l, true);
    std::sort(kept.to_read.begin(), kept.to_read.end(), std::greater<>());
    kept.marks = marks;
    return true;
}

// Loads the next rows in rowid order, vectors and all. False when the table
// turned out to hold other rows than the copy was told.
util::Result<bool> load_slice(Connection& conn, KeptVectors& kept) {
    TRY_ASSIGN(Statement st, conn.prepare_cached(
                                 kept.loaded_through
                                     ? std::string("SELECT ") + kListed +
                                           ", vector FROM feed_item_embeddings WHERE rowid > ?2 ORDER BY rowid LIMIT ?3"
                                     : std::string("SELECT ") + kListed +
                                           ", vector FROM feed_item_embeddings ORDER BY rowid LIMIT ?3"));
    TRY_STATUS(st.bind(1, embeddings::FEATURE_MODEL_KEY));
    if (kept.loaded_through) TRY_STATUS(st.bind(2, *kept.loaded_through));
    TRY_STATUS(st.bind(3, static_cast<int64_t>(kSliceRows)));
    std::vector<float> one(kDim);
    size_t read = 0;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        const Listed l = listed_of(st);
        kept.take(kept.add(l, false), l.rowid, st.column_blob_view(3), one);
        kept.loaded_through = l.rowid;
        ++read;
    }
    if (read == kSliceRows) return true;
    kept.loading = false;
    return static_cast<int64_t>(kept.rows.size()) == kept.table_rows;
}

// Reads up to kSliceRows of the vectors still to read. False when a row the
// copy lists is not in the table.
util::Result<bool> read_pending(Connection& conn, KeptVectors& kept) {
    std::vector<int64_t> rowids;
    while (!kept.to_read.empty() && rowids.size() < kSliceRows) {
        const int64_t rowid = kept.to_read.back();
        kept.to_read.pop_back();
        auto it = kept.rows.find(rowid);
        if (it != kept.rows.end() && it->second.pending) rowids.push_back(rowid);
    }
    if (rowids.empty()) return kept.pending == 0;
    TRY_ASSIGN(Statement st,
               conn.prepare_cached(
                   "SELECT rowid, vector FROM feed_item_embeddings WHERE rowid IN (SELECT value FROM json_each(?1))"));
    TRY_STATUS(st.bind(1, json_array_i64(rowids)));
    std::vector<float> one(kDim);
    size_t got = 0;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        auto it = kept.rows.find(st.column_int64(0));
        if (it == kept.rows.end() || !it->second.pending) continue;
        it->second.pending = false;
        --kept.pending;
        ++got;
        kept.take(it->second, it->first, st.column_blob_view(1), one);
    }
    return got == rowids.size();
}

// One step towards a copy equal to the table under `marks`: the copy
// brought up to what was written since its marks, then one slice read.
// Whether what it had was thrown away.
util::Result<bool> advance(Connection& conn, std::shared_ptr<void>& slot, const derived::Marks& marks) {
    auto* kept = static_cast<KeptVectors*>(slot.get());
    bool fresh = !kept || kept->marks.outside != marks.outside;
    if (!fresh && kept->marks.feed_vectors != marks.feed_vectors) {
        if (kept->loading) {
            // Rows added past the table's end are read when the load gets
            // there; anything else undoes what was loaded.
            std::vector<Listed> added;
            const uint64_t moved = marks.feed_vectors - kept->marks.feed_vectors;
            TRY_ASSIGN(bool appended, only_added(conn, kept->table_max, kept->table_rows, moved, added));
            fresh = !appended;
            if (appended) {
                kept->table_rows += static_cast<int64_t>(moved);
                if (!added.empty()) kept->table_max = added.back().rowid;
                kept->marks = marks;
            }
        } else {
            TRY_ASSIGN(bool caught, catch_up(conn, *kept, marks));
            fresh = !caught;
        }
    }
    if (fresh) {
        TRY_STATUS(start_over(conn, slot, marks));
        kept = static_cast<KeptVectors*>(slot.get());
    }
    TRY_ASSIGN(bool whole, kept->loading ? load_slice(conn, *kept) : read_pending(conn, *kept));
    if (!whole) slot.reset();
    return fresh || !whole;
}

// The copy, equal to the table now, or null when the connection keeps no
// marks or writes kept undoing the reading. Between two steps the lock goes
// to whoever waits for it (when the caller lent it).
util::Result<const KeptVectors*> current_vectors(Connection& conn) {
    int restarts = 0;
    for (bool first = true;; first = false) {
        auto marks = derived::marks(conn);
        std::shared_ptr<void>* slot = marks.ok() ? derived::slot(conn, derived::Slot::FeedVectors) : nullptr;
        if (!slot || restarts == kMaxRestarts) return static_cast<const KeptVectors*>(nullptr);
        if (const auto* kept = static_cast<const KeptVectors*>(slot->get()); kept && kept->current(*marks)) return kept;
        auto dropped = advance(conn, *slot, *marks);
        if (!dropped.ok()) {
            slot->reset();
            return util::err(dropped.error());
        }
        if (*dropped && !first) ++restarts;
        clips::db::let_waiters_through(conn);
    }
}

// A set of item ids, looked up once per kept vector: a bitmap over their
// range while that is not much wider than their number, else a hash set.
class IdSet {
public:
    void add(int64_t id) { m_ids.push_back(id); }
    void seal() {
        if (m_ids.empty()) return;
        const auto [lo, hi] = std::minmax_element(m_ids.begin(), m_ids.end());
        m_base = *lo;
        const uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo) + 1;
        if (span <= 64 * m_ids.size() + 4096) {
            m_bits.assign(static_cast<size_t>((span + 63) / 64), 0);
            for (int64_t id : m_ids) {
                const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(m_base);
                m_bits[at / 64] |= uint64_t{1} << (at % 64);
            }
        } else {
            m_hashed.insert(m_ids.begin(), m_ids.end());
        }
        m_ids.clear();
    }
    bool contains(int64_t id) const {
        if (!m_bits.empty()) {
            if (id < m_base) return false;
            const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(m_base);
            return at / 64 < m_bits.size() && (m_bits[at / 64] >> (at % 64) & 1) != 0;
        }
        return m_hashed.contains(id);
    }

private:
    std::vector<int64_t> m_ids;
    int64_t m_base = 0;
    std::vector<uint64_t> m_bits;
    std::unordered_set<int64_t> m_hashed;
};

}  // namespace

bool usable_feature_vector(const float* v, size_t stride) {
    bool nonzero = false;
    for (size_t i = 0; i < kDim; ++i) {
        const float x = v[i * stride];
        if (std::isnan(x)) return false;
        if (x != 0.0f) nonzero = true;
    }
    return nonzero;
}

std::vector<std::string> item_scope_clauses(SqlParams& params, std::optional<int64_t> feed_id, bool unread_only) {
    std::vector<std::string> clauses;
    if (feed_id) clauses.push_back("f.feed_id = ?" + std::to_string(params.push(*feed_id)));
    if (unread_only) clauses.push_back("f.is_read = 0");
    return clauses;
}

util::Result<size_t> drop_gone_items(Connection& conn, std::vector<VectorCandidate>& candidates, size_t from,
                                     size_t to) {
    if (from >= to) return size_t{0};
    std::vector<int64_t> ids;
    for (size_t i = from; i < to; ++i) ids.push_back(candidates[i].id);
    TRY_ASSIGN(std::vector<int64_t> found,
               conn.query_all(
                   "SELECT id FROM feed_items WHERE id IN (SELECT value FROM json_each(?1))",
                   [](const Statement& st) { return st.column_int64(0); }, json_array_i64(ids)));
    if (found.size() == ids.size()) return size_t{0};
    const std::unordered_set<int64_t> exists(found.begin(), found.end());
    const auto first = candidates.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = candidates.begin() + static_cast<std::ptrdiff_t>(to);
    const auto kept_end =
        std::stable_partition(first, last, [&](const VectorCandidate& c) { return exists.contains(c.id); });
    const auto gone = static_cast<size_t>(last - kept_end);
    candidates.erase(kept_end, last);
    return gone;
}

util::Result<std::optional<KeptCandidates>> kept_vector_candidates(Connection& conn, std::span<const float> query,
                                                                   std::optional<int64_t> feed_id, bool unread_only,
                                                                   float threshold) {
    using Out = std::optional<KeptCandidates>;
    if (!derived::accelerated() || !conn.autocommit()) return Out();
    TRY_ASSIGN(const KeptVectors* kept, current_vectors(conn));
    if (!kept) return Out();

    const bool query_ok = query.size() == kDim && usable_feature_vector(query.data());
    std::vector<VectorCandidate> out;
    // As the statement's scan keeps a row: a NaN product (a NaN in either
    // vector) and the zero of a vector that is none drop out.
    auto consider = [&](size_t slot, float sim, int64_t order) {
        if (std::isnan(sim) || (sim == 0.0f && !kept->slot_usable[slot]) || !(sim >= threshold)) return;
        out.push_back({kept->slot_item[slot], order, sim});
    };
    SqlParams params;
    const std::vector<std::string> clauses = item_scope_clauses(params, feed_id, unread_only);
    if (clauses.empty()) {
        std::vector<float> sims(kept->chunks.size() * kChunkSlots, 0.0f);
        if (query_ok)
            for (size_t c = 0; c < kept->chunks.size(); ++c)
                kept->chunks[c].dot_all(query.data(), sims.data() + c * kChunkSlots);
        for (size_t slot = 0; slot < kept->slot_item.size(); ++slot)
            if (kept->slot_item[slot] >= 0) consider(slot, sims[slot], kept->slot_rowid[slot]);
        return Out(KeptCandidates{std::move(out), true});
    }
    // In scope: the items the statement's conditions select; only the
    // blocks holding one of them are multiplied.
    TRY_ASSIGN(Statement st, conn.prepare_cached("SELECT f.id FROM feed_items f WHERE " + join_clauses(clauses)));
    TRY_STATUS(bind_params(st, params));
    IdSet scope;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        scope.add(st.column_int64(0));
    }
    scope.seal();
    float sims[kLanes];
    for (size_t first = 0; first < kept->slot_item.size(); first += kLanes) {
        const size_t end = std::min(first + kLanes, kept->slot_item.size());
        bool any = false;
        for (size_t slot = first; slot < end && !any; ++slot)
            any = kept->slot_item[slot] >= 0 && scope.contains(kept->slot_item[slot]);
        if (!any) continue;
        if (query_ok) numeric::dot_lanes(query.data(), kept->block_of(first), kDim, sims);
        for (size_t slot = first; slot < end; ++slot) {
            const int64_t id = kept->slot_item[slot];
            if (id >= 0 && scope.contains(id)) consider(slot, query_ok ? sims[slot - first] : 0.0f, id);
        }
    }
    return Out(KeptCandidates{std::move(out), false});
}

}  // namespace rss
