#include "rss/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <sqlite3.h>

#include "clips/db/clips_state.h"
#include "clips/db/lock_slices.h"
#include "embeddings/embedding_model.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "numeric/dot.h"
#include "rss/clauses.h"
#include "rss/item_vectors.h"
#include "rss/seams.h"
#include "util/json_util.h"
#include "util/text.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;
using lib::Reply;

constexpr std::string_view kTarget = "farrowlune::rss";
constexpr size_t kDim = embeddings::EMBEDDING_DIM;

std::string feed_debug(std::optional<int64_t> feed_id) {
    return feed_id ? "Some(" + std::to_string(*feed_id) + ")" : "None";
}

const char* match_source_text(FeedMatchSource s) {
    switch (s) {
        case FeedMatchSource::Keyword: return "keyword";
        case FeedMatchSource::Semantic: return "semantic";
        case FeedMatchSource::Both: return "both";
    }
    return "keyword";
}

// The page [offset, offset + limit) of a list of `size`, as a start and an
// end; nothing for a negative limit.
struct Window {
    size_t begin = 0, end = 0;
};

Window page_window(size_t size, int64_t limit, int64_t offset) {
    if (limit < 0) return {};
    limit = std::min(limit, kMaxSearchLimit);
    offset = std::max<int64_t>(offset, 0);
    if (static_cast<uint64_t>(offset) >= size) return {};
    size_t begin = static_cast<size_t>(offset);
    size_t end = begin + std::min<size_t>(static_cast<size_t>(limit), size - begin);
    return {begin, end};
}

template <class T>
void keep_window(std::vector<T>& v, Window w) {
    if (w.begin >= w.end) {
        v.clear();
        return;
    }
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(w.end), v.end());
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(w.begin));
}

// The keyword list from `offset`, at most `limit` rows (limit >= 0).
util::Result<std::vector<FeedItemWithScore>> keyword_candidates(Connection& conn, std::string_view trimmed,
                                                                std::optional<int64_t> feed_id, bool unread_only,
                                                                int64_t limit, int64_t offset) {
    SqlParams params;
    std::vector<std::string> clauses;
    if (feed_id) clauses.push_back("f.feed_id = ?" + std::to_string(params.push(*feed_id)));
    if (unread_only) clauses.push_back("f.is_read = 0");
    clauses.push_back(keyword_clause("f.", params.push(like_substring_pattern(trimmed))));
    int n = params.push(limit);
    int m = params.push(offset);
    std::string sql = std::string(kFeedItemSelect) + " WHERE " + join_clauses(clauses) +
                      " ORDER BY COALESCE(f.published_at, f.fetched_at) DESC, f.fetched_at DESC, f.id DESC LIMIT ?" +
                      std::to_string(n) + " OFFSET ?" + std::to_string(m);
    TRY_ASSIGN(Statement st, conn.prepare_cached(sql));
    TRY_STATUS(bind_params(st, params));
    FeedItemColumns columns = FeedItemColumns::of(st);
    std::vector<FeedItemWithScore> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(FeedItem item, map_feed_item(st, columns));
        FeedItemWithScore hit = with_score(std::move(item));
        hit.match_source = FeedMatchSource::Keyword;
        hit.keyword_rank = static_cast<uint32_t>(out.size() + 1);
        out.push_back(std::move(hit));
    }
    return out;
}

// Up to kLanes stored vectors side by side: value i of vector r at
// i * kLanes + r, so that one pass computes all their dot products.
constexpr size_t kLanes = numeric::kLanes;
struct VectorBatch {
    alignas(32) float values[kDim * kLanes];
    int64_t ids[kLanes];
    size_t size = 0;
};

// Reads a stored vector of exactly 384 little-endian floats into lane `r`.
bool decode_feature_vector(const void* blob, int bytes, float* lanes, size_t r) {
    if (!blob || bytes != static_cast<int>(kDim * sizeof(float))) return false;
    const auto* b = static_cast<const unsigned char*>(blob);
    for (size_t i = 0; i < kDim; ++i) {
        uint32_t u;
        std::memcpy(&u, b + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
        lanes[i * kLanes + r] = std::bit_cast<float>(u);
    }
    return true;
}

// Each lane's dot product with the query, exactly as feature_dot sums one.
void feature_dots(const float* q, const float* lanes, float out[kLanes]) { numeric::dot_lanes(q, lanes, kDim, out); }

// Every embedded item in scope whose similarity reaches the threshold, in
// scan order (`order` counts the rows), NaN and unusable vectors left out.
// Only ids and vectors are read here; the page's rows are read afterwards,
// so a search over many vectors builds no records it will drop.
util::Result<std::vector<VectorCandidate>> score_stored_vectors(Connection& conn, std::span<const float> query,
                                                                std::optional<int64_t> feed_id, bool unread_only,
                                                                float threshold) {
    SqlParams params;
    std::vector<std::string> clauses = {"fie.model = ?" + std::to_string(params.push(embeddings::FEATURE_MODEL_KEY))};
    const std::vector<std::string> scope = item_scope_clauses(params, feed_id, unread_only);
    clauses.insert(clauses.end(), scope.begin(), scope.end());
    // The order each plan reads the rows in anyway (the table without a
    // scope, the items' index with one), named so that the kept vectors
    // break ties alike.
    std::string sql =
        "SELECT f.id, fie.vector FROM feed_items f JOIN feed_item_embeddings fie ON f.id = fie.feed_item_id WHERE " +
        join_clauses(clauses) + (scope.empty() ? " ORDER BY fie.rowid" : " ORDER BY f.id");
    TRY_ASSIGN(Statement st, conn.prepare_cached(sql));
    TRY_STATUS(bind_params(st, params));
    bool query_ok = query.size() == kDim && usable_feature_vector(query.data());
    std::vector<VectorCandidate> out;
    size_t rows_kept = 0;
    auto batch = std::make_unique<VectorBatch>();
    auto flush = [&] {
        float sims[kLanes];
        if (query_ok) feature_dots(query.data(), batch->values, sims);
        for (size_t r = 0; r < batch->size; ++r) {
            float sim = query_ok ? sims[r] : 0.0f;
            // A NaN anywhere in the vector makes its product NaN; a zero
            // product may come from a vector of zeros, which is none.
            if (std::isnan(sim)) continue;
            if (sim == 0.0f && !usable_feature_vector(batch->values + r, kLanes)) continue;
            if (!(sim >= threshold)) continue;
            out.push_back({batch->ids[r], static_cast<int64_t>(rows_kept++), sim});
        }
        batch->size = 0;
    };
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const void* blob = sqlite3_column_blob(st.raw(), 1);
        int bytes = sqlite3_column_bytes(st.raw(), 1);
        if (!decode_feature_vector(blob, bytes, batch->values, batch->size)) continue;
        batch->ids[batch->size++] = st.column_int64(0);
        if (batch->size == kLanes) flush();
    }
    flush();
    return out;
}

// The rows of the given items, in the order of `ids`.
util::Result<std::vector<FeedItem>> read_items_by_id(Connection& conn, const std::vector<int64_t>& ids) {
    std::vector<FeedItem> out;
    if (ids.empty()) return out;
    TRY_ASSIGN(Statement st,
               conn.prepare_cached(std::string(kFeedItemSelect) + " WHERE f.id IN (SELECT value FROM json_each(?1))"));
    TRY_STATUS(st.bind(1, json_array_i64(ids)));
    FeedItemColumns columns = FeedItemColumns::of(st);
    std::unordered_map<int64_t, FeedItem> by_id;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(FeedItem item, map_feed_item(st, columns));
        int64_t id = item.id;
        by_id.emplace(id, std::move(item));
    }
    for (int64_t id : ids) {
        auto it = by_id.find(id);
        if (it != by_id.end()) out.push_back(it->second);
    }
    return out;
}

// The vector list: the whole scored list sorted, cut at the threshold and
// paged (limit >= 0, offset >= 0).
util::Result<std::vector<FeedItemWithScore>> vector_candidates(Connection& conn, std::span<const float> query,
                                                               std::optional<int64_t> feed_id, bool unread_only,
                                                               int64_t limit, int64_t offset, float threshold) {
    TRY_ASSIGN(std::optional<KeptCandidates> kept, kept_vector_candidates(conn, query, feed_id, unread_only, threshold));
    std::vector<VectorCandidate> scored;
    if (kept) {
        scored = std::move(kept->candidates);
    } else {
        TRY_ASSIGN(scored, score_stored_vectors(conn, query, feed_id, unread_only, threshold));
    }
    // Most similar first, equal similarities in row order: the order a
    // stable sort of the rows gives, sorted only as far as the page ends.
    // Candidates of gone items drop out up to there (the sorted part shrinks
    // and is sorted on).
    Window w;
    for (size_t checked = 0;;) {
        w = page_window(scored.size(), limit, offset);
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(w.end), scored.end(),
                          [](const VectorCandidate& a, const VectorCandidate& b) {
                              if (a.similarity != b.similarity) return a.similarity > b.similarity;
                              return a.order < b.order;
                          });
        if (!kept || !kept->unchecked || checked >= w.end) break;
        TRY_ASSIGN(size_t gone, drop_gone_items(conn, scored, checked, w.end));
        checked = w.end - gone;
        if (gone == 0) break;
    }
    keep_window(scored, w);
    std::vector<int64_t> ids;
    for (const auto& s : scored) ids.push_back(s.id);
    TRY_ASSIGN(std::vector<FeedItem> items, read_items_by_id(conn, ids));
    std::vector<FeedItemWithScore> out;
    for (size_t i = 0, j = 0; i < items.size(); ++i) {
        while (scored[j].id != items[i].id) ++j;
        FeedItemWithScore hit = with_score(std::move(items[i]));
        hit.match_source = FeedMatchSource::Semantic;
        hit.similarity_score = scored[j].similarity;
        out.push_back(std::move(hit));
    }
    return out;
}

struct RrfEntry {
    FeedItemWithScore record;
    std::optional<uint32_t> keyword_rank;
    std::optional<float> similarity;
    float fused = 0.0f;
    bool from_keyword = false;
    bool from_semantic = false;
};

float rrf_score(size_t rank) { return 1.0f / static_cast<float>(rank + kRrfK); }

// Fused order: fused score, then the keyword rank (present first, lower
// first), then similarity (present first, higher first), then id, newest
// first. A total order, so equal fused scores come out alike on every run.
bool fused_before(const RrfEntry& a, const RrfEntry& b) {
    if (a.fused != b.fused) return a.fused > b.fused;
    if (a.keyword_rank.has_value() != b.keyword_rank.has_value()) return a.keyword_rank.has_value();
    if (a.keyword_rank && *a.keyword_rank != *b.keyword_rank) return *a.keyword_rank < *b.keyword_rank;
    if (a.similarity.has_value() != b.similarity.has_value()) return a.similarity.has_value();
    if (a.similarity && *a.similarity != *b.similarity) return *a.similarity > *b.similarity;
    return a.record.id > b.record.id;
}

std::vector<FeedItemWithScore> rrf_merge_feed_items(std::vector<FeedItemWithScore> keyword,
                                                    std::vector<FeedItemWithScore> semantic) {
    std::vector<RrfEntry> entries;
    std::unordered_map<int64_t, size_t> index;
    for (size_t r = 0; r < keyword.size(); ++r) {
        RrfEntry e;
        e.keyword_rank = static_cast<uint32_t>(r + 1);
        e.fused = rrf_score(r + 1);
        e.from_keyword = true;
        e.record = std::move(keyword[r]);
        index.emplace(e.record.id, entries.size());
        entries.push_back(std::move(e));
    }
    for (size_t r = 0; r < semantic.size(); ++r) {
        float s = rrf_score(r + 1);
        auto it = index.find(semantic[r].id);
        if (it != index.end()) {
            RrfEntry& e = entries[it->second];
            e.fused += s;
            e.from_semantic = true;
            e.similarity = semantic[r].similarity_score;
            continue;
        }
        RrfEntry e;
        e.similarity = semantic[r].similarity_score;
        e.fused = s;
        e.from_semantic = true;
        e.record = std::move(semantic[r]);
        index.emplace(e.record.id, entries.size());
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(), fused_before);
    std::vector<FeedItemWithScore> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
        FeedItemWithScore r = std::move(e.record);
        r.match_source = e.from_keyword && e.from_semantic ? FeedMatchSource::Both
                         : e.from_keyword                  ? FeedMatchSource::Keyword
                                                           : FeedMatchSource::Semantic;
        r.keyword_rank = e.keyword_rank;
        r.similarity_score = e.from_semantic ? e.similarity : std::nullopt;
        out.push_back(std::move(r));
    }
    return out;
}

// Fresh interest scores for the hits; a failed scorer leaves the stored ones.
void rescore_hits(Connection& conn, std::vector<FeedItemWithScore>& hits) {
    if (hits.empty()) return;
    std::vector<int64_t> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    auto scores = compute_feed_item_scores(conn, ids);
    if (!scores.ok()) return;
    for (auto& h : hits) {
        auto it = scores->find(h.id);
        h.interest_score = it == scores->end() ? std::nullopt : std::optional<float>(it->second);
    }
}

runtime::Task<Reply> search_feed_items(std::shared_ptr<lib::Invocation> inv) {
    auto state = inv->state<ClipsState>();
    std::string query = inv->get<std::string>("query");
    std::optional<int64_t> feed_id = inv->opt<int64_t>("feedId");
    bool unread_only = inv->opt<bool>("unreadOnly").value_or(false);
    int64_t limit = inv->opt<int32_t>("limit").value_or(50);
    int64_t offset = inv->opt<int32_t>("offset").value_or(0);
    std::string mode = inv->opt<std::string>("searchMode").value_or("hybrid");
    logging::debug(kTarget, "search_feed_items: query='" + query + "', mode='" + mode + "', feed_id=" + feed_debug(feed_id));

    // The query is embedded before the database lock is taken, so no other
    // database user waits for the model.
    std::optional<std::vector<float>> vector;
    if (mode != "keyword") {
        auto embed = embed_search_query(query);
        util::Result<std::vector<float>> v = co_await std::move(embed);
        if (!v.ok()) co_return lib::err_reply("Failed to embed query: " + v.error());
        vector = std::move(v).value();
    }
    auto job = [state, query, feed_id, unread_only, limit, offset, mode, vector]() -> Reply {
        auto db = state->lock();
        // Bringing the kept vectors up to date lets waiting writers through
        // between its slices.
        clips::db::LentLock lent(db);
        util::Result<std::vector<FeedItemWithScore>> hits =
            mode == "semantic"  ? vector_search_feed_items(*db, *vector, feed_id, unread_only, limit, offset, std::nullopt)
            : mode == "keyword" ? keyword_search_feed_items(*db, query, feed_id, unread_only, limit, offset)
                                : search_feed_items_hybrid(*db, query, vector,
                                                           HybridSearchArgs{feed_id, std::nullopt, limit, offset, unread_only});
        if (!hits.ok()) return lib::err_reply(hits.error());
        rescore_hits(*db, *hits);
        return lib::ok_ordered(to_json_array(*hits));
    };
    Reply reply = co_await runtime::spawn_blocking(job);
    co_return reply;
}

}  // namespace

float feature_dot(const float* a, const float* b) { return numeric::dot(a, b, kDim); }

FeedItemWithScore with_score(FeedItem item) {
    FeedItemWithScore s;
    static_cast<FeedItem&>(s) = std::move(item);
    // A hit's own "hasChat" and "hasHighlight" stay null; the linked clip's
    // travel inside "clip".
    s.has_chat.reset();
    s.has_highlight.reset();
    return s;
}

nlohmann::ordered_json to_json(const FeedItemWithScore& s) {
    nlohmann::ordered_json j;
    write_feed_item_keys(j, s);
    j["similarityScore"] = util::json_f32(s.similarity_score);
    j["matchSource"] = s.match_source ? nlohmann::ordered_json(match_source_text(*s.match_source))
                                      : nlohmann::ordered_json(nullptr);
    j["keywordRank"] = util::json_or_null(s.keyword_rank);
    j["hasChat"] = util::json_or_null(s.has_chat);
    j["hasHighlight"] = util::json_or_null(s.has_highlight);
    write_feed_item_extras(j, s);
    return j;
}

util::Result<std::vector<FeedItemWithScore>> keyword_search_feed_items(Connection& conn, std::string_view query,
                                                                        std::optional<int64_t> feed_id,
                                                                        bool unread_only, int64_t limit,
                                                                        int64_t offset) {
    std::string_view trimmed = util::trim_white_space(query);
    std::vector<FeedItemWithScore> out;
    if (!trimmed.empty() && limit >= 0) {
        TRY_ASSIGN(out, keyword_candidates(conn, trimmed, feed_id, unread_only, std::min(limit, kMaxSearchLimit),
                                           std::max<int64_t>(offset, 0)));
    }
    logging::debug(kTarget, "keyword_search_feed_items: query='" + std::string(query) + "', feed_id=" +
                                feed_debug(feed_id) + ", results=" + std::to_string(out.size()));
    return out;
}

util::Result<std::vector<FeedItemWithScore>> vector_search_feed_items(Connection& conn,
                                                                       std::span<const float> query_vector,
                                                                       std::optional<int64_t> feed_id,
                                                                       bool unread_only, int64_t limit, int64_t offset,
                                                                       std::optional<float> min_similarity) {
    float threshold = min_similarity.value_or(kDefaultMinSimilarity);
    std::vector<FeedItemWithScore> out;
    if (limit >= 0) {
        TRY_ASSIGN(out, vector_candidates(conn, query_vector, feed_id, unread_only, std::min(limit, kMaxSearchLimit),
                                          std::max<int64_t>(offset, 0), threshold));
    }
    logging::debug(kTarget, "vector_search_feed_items: feed_id=" + feed_debug(feed_id) +
                                ", threshold=" + util::format_f32(threshold) + ", results=" + std::to_string(out.size()));
    return out;
}

util::Result<std::vector<FeedItemWithScore>> search_feed_items_hybrid(Connection& conn, std::string_view query,
                                                                       std::optional<std::vector<float>> query_vector,
                                                                       const HybridSearchArgs& args) {
    if (!query_vector) {
        auto v = embeddings::embed_text(query);
        if (!v.ok()) return util::err("Failed to embed query: " + v.error());
        query_vector = std::move(v).value();
    }
    if (args.limit < 0) return std::vector<FeedItemWithScore>{};
    int64_t depth = 2 * std::min(args.limit, kMaxSearchLimit);
    // The semantic list first: bringing the kept vectors up to date may let
    // writers through, and both lists are to see the same items.
    TRY_ASSIGN(std::vector<FeedItemWithScore> semantic,
               vector_candidates(conn, *query_vector, args.feed_id, args.unread_only, depth, 0,
                                 args.min_similarity.value_or(kDefaultMinSimilarity)));
    std::string_view trimmed = util::trim_white_space(query);
    std::vector<FeedItemWithScore> keyword;
    if (!trimmed.empty()) {
        TRY_ASSIGN(keyword, keyword_candidates(conn, trimmed, args.feed_id, args.unread_only, depth, 0));
    }
    logging::debug(kTarget, "search_feed_items_hybrid: keyword=" + std::to_string(keyword.size()) +
                                ", semantic=" + std::to_string(semantic.size()));
    std::vector<FeedItemWithScore> fused = rrf_merge_feed_items(std::move(keyword), std::move(semantic));
    keep_window(fused, page_window(fused.size(), args.limit, args.offset));
    return fused;
}

FARROWLUNE_COMMANDS(register_feed_item_search_commands) {
    table.attach_async("search_feed_items", search_feed_items);
}

}  // namespace rss
