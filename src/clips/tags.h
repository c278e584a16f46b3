#pragma once
// The tag store: creating, renaming, attaching and detaching tags, a clip's
// tags, a tag's clips, the listing of the tags in use with their counts and
// the counting of tags over the clips a library search finds. Every function
// taking a Connection runs while its caller holds the connection's lock and
// never suspends; none emits events (the commands do that after releasing
// the lock). The library search itself belongs to the search module, which
// hands its operations to this one through set_library_search.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clips/db/connection.h"
#include "clips/mod.h"
#include "clips/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace clips::tags {

// Every tag that at least one clip not pending deletion carries, with the
// number of such clips (archived ones count), by name under NOCASE.
util::Result<std::vector<TagWithCount>> get_all_tags_internal(db::Connection& conn);

// Every tag, by name under NOCASE, with the number of distinct matched
// clips carrying it (0 for the others). Pending deletion is not tested here:
// the matches come from the searches, which leave such clips out.
util::Result<std::vector<TagWithCount>> count_tags_for_matches(db::Connection& conn,
                                                               std::span<const int64_t> matched_clip_ids);

// One counting search: the query as the user typed it, the mode it runs in,
// the query vector for semantic and hybrid, the optional minimum score and
// the scope targets.
struct SearchRequest {
    std::string query;
    SearchMode mode = SearchMode::Hybrid;
    std::optional<std::vector<float>> embedding;
    std::optional<float> min_score;
    std::vector<std::string> targets{"all"};
};

// The ids of the clips a search finds, each search run with no tag
// restriction, no paging (limit 2147483647, offset 0) and its default order.
using MatchedClipIds = util::Result<std::vector<int64_t>>;
using MatchSearch = std::function<MatchedClipIds(db::Connection&, const SearchRequest&)>;

// One page of the timeline's search: the text as received (untrimmed), the
// query vector for semantic and hybrid (absent: the search embeds it), the
// scope targets, the tag the hits must carry, the page (handed over
// unchanged) and the options.
struct UnifiedSearchRequest {
    std::string query;
    std::optional<std::vector<float>> embedding;
    std::vector<std::string> targets;
    std::optional<int64_t> tag_id;
    int32_t limit = 50;
    int32_t offset = 0;
    std::optional<float> min_score;
    SortDirection direction = SortDirection::Desc;
    SearchMode mode = SearchMode::Hybrid;
    SearchSortOrder sort = SearchSortOrder::Relevance;
};

// What the tag counting, the filter counts and the timeline need of the
// library search.
struct LibrarySearch {
    // Whether search by meaning can serve the query (given untrimmed).
    std::function<bool(std::string_view query)> is_semantic_query_eligible;
    // Under the caller's lock: success, or the index's not-ready text
    // ("LIBRARY_SEARCH_INDEX_NOT_READY: {indexed}/{total}") or a database error.
    std::function<util::Status(db::Connection&)> assert_library_search_index_ready;
    // Awaited with no lock held: the query's search vector or an error text.
    std::function<runtime::Task<util::Result<std::vector<float>>>(std::string query)> embed_search_query;
    MatchSearch keyword_search;
    MatchSearch vector_search;
    MatchSearch search_hybrid_matches;

    // The timeline's search: one page of hits in the requested order, each
    // with its tags, snippet, scores and match source; under the caller's
    // lock. Database failures come back as the database's text.
    std::function<util::Result<std::vector<ClipWithAccessTime>>(db::Connection&, const UnifiedSearchRequest&)>
        search_unified_with_options;

    // Everything the tag and filter counting use.
    bool complete() const {
        return is_semantic_query_eligible && assert_library_search_index_ready && embed_search_query &&
               keyword_search && vector_search && search_hybrid_matches;
    }
    // Everything the timeline's search path uses.
    bool serves_timeline() const {
        return is_semantic_query_eligible && assert_library_search_index_ready && embed_search_query &&
               search_unified_with_options;
    }
};

// The reply of a search (timeline, tag or filter counting) while no library
// search is installed.
inline constexpr const char* kLibrarySearchUnavailable = "Library search is not available";

// Installs the library search (any thread); returns the one it replaces.
LibrarySearch set_library_search(LibrarySearch search);
// A copy of the installed library search (empty members until installed).
LibrarySearch library_search();

// The search of the request's mode, then count_tags_for_matches over what it
// found. Semantic without a vector fails with "Missing semantic query
// embedding", hybrid with "Missing hybrid query embedding"; a search failure
// is returned unchanged.
util::Result<std::vector<TagWithCount>> get_all_tags_for_search(db::Connection& conn, const SearchRequest& request,
                                                                const LibrarySearch& search);

// The result of create_tag_core: the tag, and whether a row was inserted
// (false: a tag of that name under NOCASE existed and is returned as stored).
struct CreatedTag {
    Tag tag;
    bool inserted = false;
};

// The name trimmed of White_Space; "Tag name cannot be empty" when nothing is
// left, before the database is touched.
util::Result<CreatedTag> create_tag_core(db::Connection& conn, std::string_view name, int64_t now_secs);
// Refuses a name another tag holds under NOCASE ("Tag '{name}' already
// exists") before it tests that the tag exists ("Tag not found"); the tag
// may change only the letter case of its own name. Returns the tag read back.
util::Result<Tag> rename_tag_core(db::Connection& conn, int64_t tag_id, std::string_view new_name);
// INSERT OR IGNORE: an existing pair keeps its time; a missing clip or tag
// fails through the foreign keys. Returns the tag read back, or nothing when
// that read failed (the attachment stands).
util::Result<std::optional<Tag>> add_tag_to_clip_core(db::Connection& conn, int64_t clip_id, int64_t tag_id,
                                                      int64_t now_secs);
// The tags of each listed clip, by name under NOCASE, read with one
// statement whatever the number of ids (they travel as one JSON array
// text); a clip without tags has no entry, and no ids run no statement. A
// tag row that cannot be read is skipped with a warning naming its clip.
util::Result<std::unordered_map<int64_t, std::vector<Tag>>> get_tags_for_clips(db::Connection& conn,
                                                                                std::span<const int64_t> clip_ids);
// Removing a pair that does not exist is no error.
util::Status remove_tag_from_clip_core(db::Connection& conn, int64_t clip_id, int64_t tag_id);
// The clip's tags by name under NOCASE; none for an id without a clip.
util::Result<std::vector<Tag>> get_clip_tags_core(db::Connection& conn, int64_t clip_id);
// One page of the tag's clips that are neither archived nor pending
// deletion, newest saved first, ties by id newest first (offset paging
// neither repeats nor skips). Defaults: 30 from offset 0; a negative limit
// means no limit.
util::Result<std::vector<Clip>> get_clips_by_tag_core(db::Connection& conn, int64_t tag_id,
                                                      std::optional<int32_t> limit, std::optional<int32_t> offset);

}  // namespace clips::tags
