// Semantic search. What costs is reading every vector in scope, so the scan
// reads only the clip id, its update time and the vector; the full records
// are read afterwards for the candidates that pass the minimum and the tag.
// Statistics, order and page stay what they would be with every record read
// up front: the statistics cover every candidate, and a stable sort of the
// passing candidates keeps the order they have in the sorted whole.

#include <cstdio>

#include "clips/db/row.h"
#include "clips/helpers.h"
#include "clips/search/detail.h"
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
        float* block = out.blocks.data() + (slot / kBlock) * kBlock * dim;
        const size_t lane = slot % kBlock;
        for (size_t i = 0; i < dim; ++i) block[i * kBlock + lane] = one[i];
    }
    return out;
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

util::Result<std::vector<ClipWithAccessTime>> vector_search(db::Connection& conn, std::span<const float> query,
                                                            const VectorSearchOptions& options) {
    TRY_STATUS(search_index::assert_library_search_index_ready(conn));
    const std::optional<std::string> scope = build_vector_scope_condition(options.targets);
    if (!scope) {
        logging::debug(kLogTarget, "vector_search: no targets selected; returning empty results");
        return std::vector<ClipWithAccessTime>();
    }

    TRY_ASSIGN(detail::FetchedVectors fetched, detail::fetch_search_vectors(conn, *scope));
    const detail::DecodedVectors decoded = detail::decode_search_vectors(fetched, query.size());
    const std::vector<float> raw = detail::dot_search_vectors(decoded, query);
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
        const int64_t id = fetched.ids[decoded.rows[c]];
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
        for (size_t c = 0; c < candidates; ++c) all_ids.push_back(fetched.ids[decoded.rows[c]]);
        interest = detail::compute_interest_scores(conn, all_ids);
    }

    TRY_ASSIGN(auto records, detail::load_search_records(conn, passing_ids));
    std::vector<ScoredResult> results;
    results.reserve(passing.size());
    for (size_t c : passing) {
        auto it = records.find(fetched.ids[decoded.rows[c]]);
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
