// Semantic search. What costs is reading every vector in scope, so the scan
// reads only the clip id, its update time and the vector; the full records
// are read afterwards for the candidates that pass the minimum and the tag.
// Statistics, order and page stay what they would be with every record read
// up front: the statistics cover every candidate, and a stable sort of the
// passing candidates keeps the order they have in the sorted whole.

#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_set>

#include "clips/db/derived.h"
#include "clips/db/lock_slices.h"
#include "clips/db/row.h"
#include "clips/helpers.h"
#include "clips/search/detail.h"
#include "clips/search/keys.h"
#include "clips/search/search.h"
#include "clips/search_index.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "logging/logging.h"
#include "numeric/dot.h"

namespace clips::search {
namespace {

using detail::kLogTarget;

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string debug_min_score(std::optional<float> v) { return v ? "Some(" + fixed(*v, 2) + ")" : "None"; }

static_assert(detail::kBlock == numeric::kLanes, "the blocks are the dot kernel's lanes");

}  // namespace

std::optional<std::string> build_vector_scope_condition(std::span<const std::string> targets) {
    const std::vector<std::string> normalized =
        helpers::normalize_search_targets(std::vector<std::string>(targets.begin(), targets.end()));
    const std::string scope = helpers::build_scope_where_clause("c", normalized);
    if (scope == "1=0") return std::nullopt;
    return scope;
}

namespace detail {

util::Result<FetchedVectors> fetch_search_vectors(db::Connection& conn, const std::string& scope_condition) {
    const std::string sql =
        "SELECT c.id, c.updated_at, ce.vector FROM clips c "
        "JOIN library_search_embeddings ce ON ce.clip_id = c.id AND ce.model = ? "
        "WHERE " +
        scope_condition + " AND " + helpers::not_pending_deletion("c");
    auto prepared = conn.prepare(sql);
    if (!prepared.ok()) {
        logging::error(kLogTarget, "VECTOR_SEARCH: prepare failed: " + prepared.error());
        return util::err(prepared.error());
    }
    db::Statement st = std::move(prepared).value();
    TRY_STATUS(st.bind(1, embeddings::LIBRARY_SEARCH_MODEL_KEY));

    FetchedVectors read;
    const db::Row row(st);
    const db::Row::Col updated_col{1, "updated_at"};
    const db::Row::Col vector_col{2, "vector"};
    for (;;) {
        auto stepped = st.step();
        if (!stepped.ok()) {
            // What was read stays: the search goes on with it.
            logging::warn(kLogTarget, "VECTOR_SEARCH: row parse error: " + stepped.error());
            break;
        }
        if (!stepped.value()) break;
        auto updated = row.req_int(updated_col);
        auto bytes = updated.ok() ? row.req_blob(vector_col) : util::Result<std::string_view>(util::err(updated.error()));
        if (!bytes.ok()) {
            logging::warn(kLogTarget, "VECTOR_SEARCH: row parse error: " + bytes.error(),
                          {logging::num("id", st.column_int64(0))});
            continue;
        }
        read.ids.push_back(st.column_int64(0));
        read.updated_at.push_back(updated.value());
        read.offsets.push_back(read.bytes.size());
        read.sizes.push_back(bytes.value().size());
        read.bytes.append(bytes.value());
    }

    std::vector<size_t> order(read.ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (read.updated_at[a] != read.updated_at[b]) return read.updated_at[a] > read.updated_at[b];
        return read.ids[a] > read.ids[b];
    });
    FetchedVectors out;
    out.bytes = std::move(read.bytes);
    out.ids.reserve(order.size());
    out.updated_at.reserve(order.size());
    out.offsets.reserve(order.size());
    out.sizes.reserve(order.size());
    for (size_t i : order) {
        out.ids.push_back(read.ids[i]);
        out.updated_at.push_back(read.updated_at[i]);
        out.offsets.push_back(read.offsets[i]);
        out.sizes.push_back(read.sizes[i]);
    }
    return out;
}

DecodedVectors decode_search_vectors(const FetchedVectors& fetched, size_t dim) {
    DecodedVectors out;
    out.dim = dim;
    out.rows.reserve(fetched.ids.size());
    out.slots.reserve(fetched.ids.size());
    size_t matching = 0;
    for (size_t size : fetched.sizes)
        if (dim > 0 && size == dim * 4) ++matching;
    out.blocks.assign(((matching + kBlock - 1) / kBlock) * kBlock * dim, 0.0f);

    std::vector<float> one(dim);
    for (size_t r = 0; r < fetched.ids.size(); ++r) {
        const std::string_view bytes = fetched.vector_bytes(r);
        // Bytes that are no whole number of floats are no vector: no candidate.
        if (bytes.size() % 4 != 0) continue;
        out.rows.push_back(r);
        if (dim == 0 || bytes.size() != dim * 4) {
            out.slots.push_back(-1);
            continue;
        }
        const size_t slot = out.slot_count++;
        out.slots.push_back(static_cast<int64_t>(slot));
        embeddings::deserialize_f32_le_into(bytes, one);
        place_vector(out, slot, one);
    }
    return out;
}

void place_vector(DecodedVectors& decoded, size_t slot, std::span<const float> v) {
    float* block = decoded.blocks.data() + (slot / kBlock) * kBlock * decoded.dim;
    const size_t lane = slot % kBlock;
    for (size_t i = 0; i < decoded.dim; ++i) block[i * kBlock + lane] = v[i];
}

std::vector<float> dot_search_vectors(const DecodedVectors& decoded, std::span<const float> query) {
    std::vector<float> by_slot(((decoded.slot_count + kBlock - 1) / kBlock) * kBlock, 0.0f);
    const size_t dim = decoded.dim;
    if (query.size() == dim && dim > 0) {
        for (size_t b = 0; b * kBlock < decoded.slot_count; ++b) {
            numeric::dot_lanes(query.data(), decoded.blocks.data() + b * kBlock * dim, dim, by_slot.data() + b * kBlock);
        }
    }
    std::vector<float> raw(decoded.rows.size(), 0.0f);
    for (size_t c = 0; c < decoded.rows.size(); ++c)
        if (decoded.slots[c] >= 0) raw[c] = by_slot[static_cast<size_t>(decoded.slots[c])];
    return raw;
}

bool passes_minimum(const embeddings::E5SearchCalibration& stats, float raw, float threshold) {
    // Several equal scores below a perfect match say nothing about which
    // clip is meant.
    if (stats.flat && stats.count > 1 && stats.max < 0.999999f) return false;
    const float calibrated = stats.calibrate(raw);
    // A NaN on either side fails.
    return raw >= kRawSimilarityFloor && calibrated >= threshold;
}

util::Result<std::unordered_map<int64_t, ClipWithAccessTime>> load_search_records(db::Connection& conn,
                                                                                  std::span<const int64_t> clip_ids) {
    std::unordered_map<int64_t, ClipWithAccessTime> out;
    if (clip_ids.empty()) return out;
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT " + kResultColumns +
                                              " FROM clips c WHERE c.id IN (SELECT value FROM json_each(?))"));
    TRY_STATUS(st.bind(1, ids_json(clip_ids)));
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        auto mapped = map_result_row(st);
        if (!mapped.ok()) {
            logging::warn(kLogTarget, "VECTOR_SEARCH: row parse error: " + mapped.error(),
                          {logging::num("id", st.column_int64(0))});
            continue;
        }
        const int64_t id = mapped.value().clip.id;
        out.emplace(id, std::move(mapped).value());
    }
    return out;
}

}  // namespace detail

namespace {

// Every stored search vector of the current model, decoded once and kept
// side by side as the dot phase reads them, with each clip's place. Built
// under the connection's marks; the vectors written since (noted by TEMP
// triggers, clip by clip) are read into it before the next search, and a
// commit elsewhere has it read again whole, so it answers as the table
// would.
struct SearchMatrix {
    db::derived::Marks marks;
    // Each slot is its own candidate row: the dot phase's answer is by slot.
    detail::DecodedVectors vectors;
    // The clip's slot, -1 for whole floats of another length (raw 0); clips
    // whose bytes are no vector are absent, as they are no candidate.
    std::unordered_map<int64_t, int64_t> slot_of;
    // The same by id while ids are dense (0 none, 1 for -1, else slot + 2):
    // a look-up per clip in scope, so an array rather than a hash.
    std::vector<uint32_t> dense;
    // Slots no clip points at any more (replaced or dropped vectors).
    size_t orphans = 0;

    // The clip's slot as in slot_of, or nullopt when it is no candidate.
    std::optional<int64_t> find(int64_t id) const {
        if (!dense.empty()) {
            if (id < 0 || static_cast<uint64_t>(id) >= dense.size() || dense[static_cast<size_t>(id)] == 0)
                return std::nullopt;
            return static_cast<int64_t>(dense[static_cast<size_t>(id)]) - 2;
        }
        auto it = slot_of.find(id);
        if (it == slot_of.end()) return std::nullopt;
        return it->second;
    }
    void set(int64_t id, std::optional<int64_t> slot) {
        if (auto old = find(id); old && *old >= 0) ++orphans;
        if (slot) slot_of[id] = *slot;
        else slot_of.erase(id);
        if (dense.empty()) return;
        if (id < 0 || static_cast<uint64_t>(id) > 8 * slot_of.size() + 1024) {
            dense.clear();
            return;
        }
        if (static_cast<uint64_t>(id) >= dense.size()) dense.resize(static_cast<size_t>(id) + 1, 0);
        dense[static_cast<size_t>(id)] = slot ? static_cast<uint32_t>(*slot + 2) : 0;
    }
    // Places one vector of the matrix's length: in the clip's slot, else in a
    // new one. False when the room kept for growth is used up.
    bool put(int64_t id, std::span<const float> v) {
        auto slot = find(id);
        if (!slot || *slot < 0) {
            const size_t fresh = vectors.slot_count;
            const size_t need = ((fresh / detail::kBlock) + 1) * detail::kBlock * vectors.dim;
            // growing past the room would copy the whole matrix once more
            if (need > vectors.blocks.capacity()) return false;
            if (vectors.blocks.size() < need) vectors.blocks.resize(need, 0.0f);
            ++vectors.slot_count;
            vectors.rows.push_back(fresh);
            vectors.slots.push_back(static_cast<int64_t>(fresh));
            set(id, static_cast<int64_t>(fresh));
            slot = static_cast<int64_t>(fresh);
        }
        detail::place_vector(vectors, static_cast<size_t>(*slot), v);
        return true;
    }
};

// Vectors read per hold of the lock while the matrix is loaded whole.
constexpr int64_t kMatrixSlice = 10000;
// Beyond this many changed clips, or once a quarter of the slots are
// orphans, the matrix is loaded again whole.
constexpr int64_t kMostVectorNotes = 20000;

const char* const kVectorNoteTriggers = R"sql(
CREATE TEMP TABLE IF NOT EXISTS farrowlune_vector_notes (clip_id INTEGER PRIMARY KEY);
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_vector_notes_insert AFTER INSERT ON main.library_search_embeddings
BEGIN INSERT OR IGNORE INTO farrowlune_vector_notes VALUES (NEW.clip_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_vector_notes_delete AFTER DELETE ON main.library_search_embeddings
BEGIN INSERT OR IGNORE INTO farrowlune_vector_notes VALUES (OLD.clip_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_vector_notes_update AFTER UPDATE ON main.library_search_embeddings
BEGIN INSERT OR IGNORE INTO farrowlune_vector_notes VALUES (OLD.clip_id);
      INSERT OR IGNORE INTO farrowlune_vector_notes VALUES (NEW.clip_id); END;
)sql";

// Reads one stored vector into the matrix: a vector of the query's length
// into a slot, another length as -1, bytes that are no vector (or none) as
// no candidate. False when the matrix has no room left.
bool read_into(SearchMatrix& m, int64_t id, std::optional<std::string_view> bytes, std::vector<float>& one) {
    if (!bytes || bytes->size() % 4 != 0) {
        m.set(id, std::nullopt);
        return true;
    }
    if (m.vectors.dim == 0 || bytes->size() != m.vectors.dim * 4) {
        m.set(id, -1);
        return true;
    }
    embeddings::deserialize_f32_le_into(*bytes, one);
    return m.put(id, one);
}

// The vectors of the noted clips read again; false when the matrix must be
// loaded whole instead.
util::Result<bool> apply_vector_notes(db::Connection& conn, SearchMatrix& m) {
    TRY_ASSIGN(int64_t notes, conn.query_scalar<int64_t>("SELECT count(*) FROM temp.farrowlune_vector_notes"));
    if (notes == 0) return true;
    if (notes > kMostVectorNotes) return false;
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT n.clip_id, e.vector FROM temp.farrowlune_vector_notes n "
                                              "LEFT JOIN library_search_embeddings e ON e.clip_id = n.clip_id AND "
                                              "e.model = ?1"));
    TRY_STATUS(st.bind(1, embeddings::LIBRARY_SEARCH_MODEL_KEY));
    const db::Row row(st);
    const db::Row::Col vector_col{1, "vector"};
    std::vector<float> one(m.vectors.dim);
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        std::optional<std::string_view> bytes;
        if (!st.column_is_null(1)) {
            auto blob = row.req_blob(vector_col);
            if (blob.ok()) bytes = *blob;
        }
        if (!read_into(m, st.column_int64(0), bytes, one)) return false;
    }
    TRY_STATUS(st.reset());
    if (m.orphans * 4 > m.vectors.slot_count + 64) return false;
    TRY_STATUS(conn.execute_batch("DELETE FROM temp.farrowlune_vector_notes"));
    return true;
}

// The matrix read whole, in slices between which waiting writers may go:
// what they change meanwhile is noted and read in at the end. Nothing when
// another program committed meanwhile (read it again).
util::Result<std::shared_ptr<SearchMatrix>> load_matrix(db::Connection& conn, size_t dim,
                                                        const db::derived::Marks& marks) {
    TRY_STATUS(conn.execute_batch(kVectorNoteTriggers));
    TRY_STATUS(conn.execute_batch("DELETE FROM temp.farrowlune_vector_notes"));
    TRY_ASSIGN(int64_t rows, conn.query_scalar<int64_t>(
                                 "SELECT count(*) FROM library_search_embeddings WHERE model = ?1",
                                 embeddings::LIBRARY_SEARCH_MODEL_KEY));
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT clip_id, vector FROM library_search_embeddings WHERE model = ?1 "
                                              "AND clip_id > ?2 ORDER BY clip_id LIMIT ?3"));
    const db::Row row(st);
    const db::Row::Col vector_col{1, "vector"};
    auto m = std::make_shared<SearchMatrix>();
    m->vectors.dim = dim;
    m->slot_of.reserve(static_cast<size_t>(rows));
    // Room for a few more vectors, so the clips saved after the load fit
    // in without copying the whole matrix.
    const size_t room = static_cast<size_t>(rows) + static_cast<size_t>(rows) / 20 + 64;
    m->vectors.blocks.reserve(((room + detail::kBlock - 1) / detail::kBlock) * detail::kBlock * dim);
    std::vector<float> one(dim);
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
        TRY_STATUS(st.bind_all(embeddings::LIBRARY_SEARCH_MODEL_KEY, after, kMatrixSlice));
        int64_t read = 0;
        for (;; ++read) {
            TRY_ASSIGN(bool more, st.step());
            if (!more) break;
            after = st.column_int64(0);
            auto bytes = row.req_blob(vector_col);
            if (!bytes.ok() || bytes->size() % 4 != 0) continue;
            if (dim == 0 || bytes->size() != dim * 4) {
                m->slot_of[after] = -1;
                continue;
            }
            const size_t slot = m->vectors.slot_count++;
            m->slot_of[after] = static_cast<int64_t>(slot);
            const size_t need = ((slot / detail::kBlock) + 1) * detail::kBlock * dim;
            if (m->vectors.blocks.size() < need) m->vectors.blocks.resize(need, 0.0f);
            embeddings::deserialize_f32_le_into(*bytes, one);
            detail::place_vector(m->vectors, slot, one);
        }
        TRY_STATUS(st.reset());
        if (read < kMatrixSlice) break;
        if (db::let_waiters_through(conn)) {
            TRY_ASSIGN(db::derived::Marks now, db::derived::marks(conn));
            if (now.outside != marks.outside) return std::shared_ptr<SearchMatrix>();
        }
    }
    int64_t max_id = -1;
    bool non_negative = true;
    for (const auto& [id, slot] : m->slot_of) {
        max_id = std::max(max_id, id);
        non_negative = non_negative && id >= 0;
    }
    if (non_negative && max_id >= 0 && static_cast<uint64_t>(max_id) <= 8 * m->slot_of.size() + 1024) {
        m->dense.assign(static_cast<size_t>(max_id) + 1, 0);
        for (const auto& [id, slot] : m->slot_of) m->dense[static_cast<size_t>(id)] = static_cast<uint32_t>(slot + 2);
    }
    m->vectors.rows.resize(m->vectors.slot_count);
    m->vectors.slots.resize(m->vectors.slot_count);
    for (size_t i = 0; i < m->vectors.slot_count; ++i) {
        m->vectors.rows[i] = i;
        m->vectors.slots[i] = static_cast<int64_t>(i);
    }
    TRY_ASSIGN(bool applied, apply_vector_notes(conn, *m));
    if (!applied) return std::shared_ptr<SearchMatrix>();
    TRY_ASSIGN(m->marks, db::derived::marks(conn));
    if (m->marks.outside != marks.outside) return std::shared_ptr<SearchMatrix>();
    return m;
}

// The matrix for queries of `dim` floats, or null when this connection
// cannot keep one (the plain statements answer then).
util::Result<std::shared_ptr<const SearchMatrix>> search_matrix(db::Connection& conn, size_t dim) {
    using Held = std::shared_ptr<const SearchMatrix>;
    if (!db::derived::accelerated()) return Held();
    TRY_ASSIGN(db::derived::Marks marks, db::derived::marks(conn));
    std::shared_ptr<void>* slot = db::derived::slot(conn, db::derived::Slot::SearchVectors);
    if (!slot) return Held();
    if (auto* held = static_cast<Held*>(slot->get());
        held && (*held)->vectors.dim == dim && (*held)->marks.outside == marks.outside) {
        if ((*held)->marks.same_search_vectors(marks)) return *held;
        // Only the slot holds it (no search runs): brought up to date in place.
        if (held->use_count() == 1) {
            auto m = std::const_pointer_cast<SearchMatrix>(*held);
            TRY_ASSIGN(bool applied, apply_vector_notes(conn, *m));
            if (applied) {
                TRY_ASSIGN(m->marks, db::derived::marks(conn));
                return Held(m);
            }
        }
    }
    // the old matrix goes first: two at once would double the memory
    slot->reset();
    // Another program writing all the while: the plain statements answer.
    for (int attempt = 0; attempt < 3; ++attempt) {
        TRY_ASSIGN(std::shared_ptr<SearchMatrix> m, load_matrix(conn, dim, marks));
        if (!m) {
            TRY_ASSIGN(marks, db::derived::marks(conn));
            continue;
        }
        *slot = std::make_shared<Held>(m);
        return Held(std::move(m));
    }
    return Held();
}

// The candidates in the scan's order (newest update first, equal times by
// larger id) with their raw similarity, from the matrix and one pass over
// the clips in scope.
util::Status matrix_candidates(db::Connection& conn, const SearchMatrix& m, const std::string& scope,
                               std::span<const std::string> targets, std::span<const float> query,
                               std::vector<int64_t>& ids, std::vector<float>& raw) {
    // The clips in scope off the kept keys, in the scan's order, when they
    // can stand in for the rows.
    TRY_ASSIGN(auto keys, keys::library_keys(conn));
    if (keys) {
        const keys::Scope in_scope(targets);
        const std::vector<float> by_slot = detail::dot_search_vectors(m.vectors, query);
        for (uint32_t i : keys->recency_order()) {
            const keys::ClipKey& k = keys->keys[i];
            if (k.pending || !in_scope.contains(k)) continue;
            const std::optional<int64_t> slot = m.find(k.id);
            if (!slot) continue;
            ids.push_back(k.id);
            raw.push_back(*slot >= 0 ? by_slot[static_cast<size_t>(*slot)] : 0.0f);
        }
        return {};
    }
    // The pending deletions are few: taken out here rather than looked up
    // for every clip by the statement.
    TRY_ASSIGN(auto pending, conn.query_all("SELECT clip_id FROM pending_clip_deletions",
                                            [](const db::Statement& st) { return st.column_int64(0); }));
    const std::unordered_set<int64_t> pending_ids(pending.begin(), pending.end());
    // In the scan's order already: the scope index walked backwards.
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT c.id, c.updated_at FROM clips c WHERE " + scope +
                                              " ORDER BY c.updated_at DESC, c.id DESC"));
    const db::Row row(st);
    const db::Row::Col updated_col{1, "updated_at"};
    std::vector<std::tuple<int64_t, int64_t, int64_t>> in_scope;  // updated, id, slot
    in_scope.reserve(m.slot_of.size());
    for (;;) {
        auto stepped = st.step();
        if (!stepped.ok()) {
            logging::warn(kLogTarget, "VECTOR_SEARCH: row parse error: " + stepped.error());
            break;
        }
        if (!stepped.value()) break;
        const int64_t id = st.column_int64(0);
        const std::optional<int64_t> slot = m.find(id);
        if (!slot || pending_ids.contains(id)) continue;
        auto updated = row.req_int(updated_col);
        if (!updated.ok()) {
            logging::warn(kLogTarget, "VECTOR_SEARCH: row parse error: " + updated.error(), {logging::num("id", id)});
            continue;
        }
        in_scope.emplace_back(updated.value(), id, *slot);
    }
    const auto newer_first = [](const auto& a, const auto& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
        return std::get<1>(a) > std::get<1>(b);
    };
    if (!std::is_sorted(in_scope.begin(), in_scope.end(), newer_first))
        std::sort(in_scope.begin(), in_scope.end(), newer_first);
    const std::vector<float> by_slot = detail::dot_search_vectors(m.vectors, query);
    ids.reserve(in_scope.size());
    raw.reserve(in_scope.size());
    for (const auto& [updated, id, slot] : in_scope) {
        ids.push_back(id);
        raw.push_back(slot >= 0 ? by_slot[static_cast<size_t>(slot)] : 0.0f);
    }
    return {};
}

}  // namespace

util::Result<std::optional<std::vector<detail::SemanticHit>>> detail::semantic_hits(db::Connection& conn,
                                                                                     std::span<const float> query,
                                                                                     std::span<const std::string> targets,
                                                                                     std::optional<float> min_score) {
    using Out = std::optional<std::vector<SemanticHit>>;
    TRY_STATUS(search_index::assert_library_search_index_ready(conn));
    const std::optional<std::string> scope = build_vector_scope_condition(targets);
    if (!scope) return Out(std::vector<SemanticHit>());
    TRY_ASSIGN(auto matrix, search_matrix(conn, query.size()));
    TRY_ASSIGN(auto keys, keys::library_keys(conn));
    if (!matrix || !keys) return Out();
    std::vector<int64_t> ids;
    std::vector<float> raw;
    TRY_STATUS(matrix_candidates(conn, *matrix, *scope, targets, query, ids, raw));
    const auto stats = embeddings::E5SearchCalibration::from_raw_scores(raw);
    const float threshold = min_score.value_or(kDefaultMinScore);
    std::vector<SemanticHit> out;
    for (size_t c = 0; c < raw.size(); ++c) {
        if (!passes_minimum(stats, raw[c], threshold)) continue;
        const keys::ClipKey* k = keys->find(ids[c]);
        if (k && k->unreadable) continue;
        out.push_back(SemanticHit{ids[c], raw[c], stats.calibrate(raw[c])});
    }
    std::sort(out.begin(), out.end(), [](const SemanticHit& a, const SemanticHit& b) {
        return compare_relevance(a.raw, a.id, b.raw, b.id) < 0;
    });
    return Out(std::move(out));
}

util::Result<std::vector<ClipWithAccessTime>> vector_search(db::Connection& conn, std::span<const float> query,
                                                            const VectorSearchOptions& options) {
    TRY_STATUS(search_index::assert_library_search_index_ready(conn));
    const std::optional<std::string> scope = build_vector_scope_condition(options.targets);
    if (!scope) {
        logging::debug(kLogTarget, "vector_search: no targets selected; returning empty results");
        return std::vector<ClipWithAccessTime>();
    }

    // Each candidate's clip and raw similarity, in the scan's order.
    std::vector<int64_t> candidate_ids;
    std::vector<float> raw;
    TRY_ASSIGN(auto matrix, search_matrix(conn, query.size()));
    if (matrix) {
        TRY_STATUS(matrix_candidates(conn, *matrix, *scope, options.targets, query, candidate_ids, raw));
    } else {
        TRY_ASSIGN(detail::FetchedVectors fetched, detail::fetch_search_vectors(conn, *scope));
        const detail::DecodedVectors decoded = detail::decode_search_vectors(fetched, query.size());
        raw = detail::dot_search_vectors(decoded, query);
        candidate_ids.reserve(decoded.rows.size());
        for (size_t row : decoded.rows) candidate_ids.push_back(fetched.ids[row]);
    }
    const auto stats = embeddings::E5SearchCalibration::from_raw_scores(raw);
    const size_t candidates = raw.size();
    logging::debug(kLogTarget, "VECTOR_SEARCH: hit_count before threshold=" + std::to_string(candidates));
    logging::debug(kLogTarget, "VECTOR_SEARCH: sorting by " + std::string(types::to_word(options.sort_order)) + " " +
                                   std::string(types::to_word(options.sort_direction)));

    const float threshold = options.min_score.value_or(kDefaultMinScore);
    TRY_ASSIGN(auto tag_ids, load_tag_clip_ids(conn, options.tag_id));
    std::vector<size_t> passing;
    std::vector<int64_t> passing_ids;
    for (size_t c = 0; c < candidates; ++c) {
        const int64_t id = candidate_ids[c];
        if (!detail::passes_minimum(stats, raw[c], threshold)) continue;
        if (tag_ids && !tag_ids->contains(id)) continue;
        passing.push_back(c);
        passing_ids.push_back(id);
    }

    // The score order ranks by scores computed over every candidate, as
    // the whole candidate list would have been scored before the minimum.
    std::optional<std::unordered_map<int64_t, float>> interest;
    if (options.sort_order == SearchSortOrder::Score && !passing.empty()) {
        std::vector<int64_t> all_ids;
        all_ids.reserve(candidates);
        for (size_t c = 0; c < candidates; ++c) all_ids.push_back(candidate_ids[c]);
        interest = detail::compute_interest_scores(conn, all_ids);
    }

    // In relevance order the page is known from the scores and ids alone:
    // only the records up to the page's end are read. A record that cannot
    // be read (a malformed row) is left out of the results and would shift
    // the page, so then the full path below goes on with what was read.
    std::unordered_map<int64_t, ClipWithAccessTime> read_ahead;
    if (matrix && options.sort_order == SearchSortOrder::Relevance) {
        // Only the page's end is put in order: the order is strict (ids
        // decide ties), so the prefix is the one the whole sort gives.
        std::vector<size_t> order = passing;
        const auto [start, end] = detail::page_bounds(order.size(), options.offset, options.limit);
        const bool desc = options.sort_direction == SortDirection::Desc;
        std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(end), order.end(),
                          [&](size_t a, size_t b) {
                              const auto c = compare_relevance(raw[a], candidate_ids[a], raw[b], candidate_ids[b]);
                              return desc ? c < 0 : c > 0;
                          });
        std::vector<int64_t> prefix_ids;
        prefix_ids.reserve(end);
        for (size_t i = 0; i < end; ++i) prefix_ids.push_back(candidate_ids[order[i]]);
        TRY_ASSIGN(read_ahead, detail::load_search_records(conn, prefix_ids));
        if (read_ahead.size() == prefix_ids.size()) {
            std::vector<ClipWithAccessTime> page;
            page.reserve(end - start);
            for (size_t i = start; i < end; ++i) {
                const size_t c = order[i];
                ClipWithAccessTime item = std::move(read_ahead.at(candidate_ids[c]));
                item.similarity_score = stats.calibrate(raw[c]);
                item.match_source = MatchSource::Semantic;
                page.push_back(std::move(item));
            }
            logging::debug(kLogTarget, "vector_search completed",
                           {logging::num("total_candidates", static_cast<uint64_t>(order.size())),
                            logging::num("returned", static_cast<uint64_t>(page.size()))});
            return page;
        }
        // the ids read already (found or not) are not read again
        std::unordered_set<int64_t> done(prefix_ids.begin(), prefix_ids.end());
        std::erase_if(passing_ids, [&](int64_t id) { return done.contains(id); });
    }

    TRY_ASSIGN(auto records, detail::load_search_records(conn, passing_ids));
    records.merge(read_ahead);
    std::vector<ScoredResult> results;
    results.reserve(passing.size());
    for (size_t c : passing) {
        auto it = records.find(candidate_ids[c]);
        if (it == records.end()) continue;
        ScoredResult r{raw[c], std::move(it->second)};
        r.item.similarity_score = stats.calibrate(raw[c]);
        r.item.match_source = MatchSource::Semantic;
        if (interest) {
            auto s = interest->find(r.item.clip.id);
            if (s != interest->end()) r.item.interest_score = s->second;
        }
        results.push_back(std::move(r));
    }
    detail::sort_semantic_results(results, options.sort_order, options.sort_direction);
    if (!results.empty())
        logging::debug(kLogTarget, "VECTOR_SEARCH: sorted first item: score=" + fixed(results[0].score, 4) +
                                       ", title=" + results[0].item.clip.title +
                                       ", accessed_at=" + std::to_string(results[0].item.accessed_at));
    logging::debug(kLogTarget, "VECTOR_SEARCH: threshold=" + fixed(threshold, 2) + ", before=" +
                                   std::to_string(candidates) + ", after=" + std::to_string(results.size()) +
                                   ", min_score_param=" + debug_min_score(options.min_score));

    const auto [start, end] = detail::page_bounds(results.size(), options.offset, options.limit);
    std::vector<ClipWithAccessTime> page;
    page.reserve(end - start);
    for (size_t i = start; i < end; ++i) page.push_back(std::move(results[i].item));
    logging::debug(kLogTarget, "vector_search completed",
                   {logging::num("total_candidates", static_cast<uint64_t>(results.size())),
                    logging::num("returned", static_cast<uint64_t>(page.size()))});
    return page;
}

}  // namespace clips::search
