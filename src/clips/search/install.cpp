// Hands the library search to the tag counting, the filter counts and the
// timeline (clips::tags::LibrarySearch) once the database is open.

#include "clips/search/search.h"

#include "clips/db/derived.h"
#include "clips/search_index.h"
#include "lib/services.h"

namespace clips::search {
namespace {

// The ids of what a counting search finds, in its order.
std::vector<int64_t> ids_of(const std::vector<ClipWithAccessTime>& results) {
    std::vector<int64_t> ids;
    ids.reserve(results.size());
    for (const auto& r : results) ids.push_back(r.clip.id);
    return ids;
}

tags::MatchedClipIds keyword_ids(db::Connection& conn, const tags::SearchRequest& request) {
    if (db::derived::accelerated()) return keyword_match_ids(conn, request.query, request.targets);
    TRY_ASSIGN(auto found, keyword_search(conn, request.query, request.targets, std::nullopt, kAllResults, 0,
                                          SearchSortOrder::Relevance, SortDirection::Desc));
    return ids_of(found);
}

tags::MatchedClipIds vector_ids(db::Connection& conn, const tags::SearchRequest& request) {
    if (!request.embedding) return util::err("Failed to generate embedding for semantic search");
    VectorSearchOptions options;
    options.min_score = request.min_score;
    options.targets = request.targets;
    TRY_ASSIGN(auto found, vector_search(conn, *request.embedding, options));
    return ids_of(found);
}

tags::MatchedClipIds hybrid_ids(db::Connection& conn, const tags::SearchRequest& request) {
    if (!request.embedding) return util::err("Failed to generate embedding for hybrid search");
    TRY_ASSIGN(auto found, search_hybrid_matches(conn, request.query, *request.embedding, request.targets,
                                                 std::nullopt, request.min_score, SearchSortOrder::Relevance,
                                                 SortDirection::Desc));
    return ids_of(found);
}

util::Result<std::vector<ClipWithAccessTime>> unified(db::Connection& conn, const tags::UnifiedSearchRequest& r) {
    SearchOptions options;
    options.mode = r.mode;
    options.sort_order = r.sort;
    options.sort_direction = r.direction;
    options.min_score = r.min_score;
    return search_unified_with_options(conn, r.query, r.embedding, r.targets, r.tag_id, r.limit, r.offset, options);
}

[[maybe_unused]] const bool g_installed = [] {
    lib::startup_services().add_after_database([](lib::App&) { tags::set_library_search(library_search_operations()); });
    return true;
}();

}  // namespace

tags::LibrarySearch library_search_operations() {
    tags::LibrarySearch search;
    search_index::fill_library_search(search);
    search.keyword_search = keyword_ids;
    search.vector_search = vector_ids;
    search.search_hybrid_matches = hybrid_ids;
    search.search_unified_with_options = unified;
    return search;
}

}  // namespace clips::search
