#pragma once
// The six older substring searches of the command surface (no view calls
// them; the library's own search is the timeline's). Plain SQL LIKE over
// titles, addresses and article texts: the typed text goes between two
// percent signs without escaping, so a "%" or "_" in it keeps its wildcard
// meaning, which their callers have always relied on. Patterns are bound,
// never spliced. Clips pending deletion are never found.
//
// Each function takes the state and locks its connection itself, only after
// the early exits (a blank query, a negative limit, a short word), and holds
// the lock for all its statements without suspending. Nothing is written and
// nothing is emitted. A statement that cannot be prepared, bound or stepped
// fails the whole call with SQLite's text; a row that does not map to a clip
// is skipped with a warning naming its id.
//
// Limits and offsets are the front end's signed 32-bit values: a negative
// limit answers an empty list, a negative offset counts as 0, and the row
// bound of a statement (L + O, or (L + O) × 2) is worked out in 64 bits and
// clamped to [0, 2147483647], so the widest page never wraps. Offset-paged
// lists end their order with the clip id, newest first, so pages neither
// repeat nor skip clips of equal times.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clips/db/clips_state.h"
#include "clips/types.h"
#include "util/result.h"

namespace clips::like_search {

using types::ClipSearchResult;
using types::ClipSearchResultWithAccess;

// The whole query in the title ("title" / 1.0), then, unless `use_fts` is
// false or the query is shorter than 3 characters, every word in the article
// text ("content" / 0.5; a clip found by its title keeps "title"). At most
// `limit` (default 50) rows per statement and in the answer, by score, then
// newest update.
util::Result<std::vector<ClipSearchResult>> search_clips(const db::ClipsState& state, std::string_view query,
                                                         std::optional<int32_t> limit, std::optional<bool> use_fts);

// Every word in the title ("title" / 1.0), newest update first. Defaults:
// 30 from offset 0.
util::Result<std::vector<ClipSearchResult>> search_clips_like(const db::ClipsState& state, std::string_view query,
                                                              std::optional<int32_t> limit,
                                                              std::optional<int32_t> offset);

// The whole query in the address, score 0.95: "title" when the title holds
// the query too (both lower-cased in full Unicode), else "url". Newest update
// first. Defaults: 30 from offset 0.
util::Result<std::vector<ClipSearchResult>> search_clips_by_url(const db::ClipsState& state, std::string_view query,
                                                                std::optional<int32_t> limit,
                                                                std::optional<int32_t> offset);

// The whole `url_query` in the address and every word of `text_query` in the
// title ("url+title" / 1.0) or, for the other clips, in the article text
// ("url+content" / 0.9); every "url+title" hit comes first. A blank query of
// either kind answers an empty list. Defaults: 30 from offset 0.
util::Result<std::vector<ClipSearchResult>> search_clips_url_and_text(const db::ClipsState& state,
                                                                      std::string_view url_query,
                                                                      std::string_view text_query,
                                                                      std::optional<int32_t> limit,
                                                                      std::optional<int32_t> offset);

// Every word in the article text ("content" / 0.5), newest update first,
// without the `exclude_ids`. A word shorter than 3 characters answers an
// empty list. The statement reads up to twice the page bound so that
// excluded clips still leave a full page. Defaults: 30 from offset 0.
util::Result<std::vector<ClipSearchResult>> search_clips_fts(const db::ClipsState& state, std::string_view query,
                                                             std::optional<int32_t> limit,
                                                             std::optional<int32_t> offset,
                                                             std::span<const int64_t> exclude_ids);

// The whole query in the title ("title" / 1.0), then in the address ("url" /
// 0.95), then, unless `enable_fts` is false or the query is shorter than 3
// characters, every word in the article text ("content" / 0.5); a clip keeps
// its first kind. Up to `limit` (default 50) rows per pass; the answer is the
// `limit` highest clip ids, each with its tags by name under NOCASE. It
// carries no access time despite its name.
util::Result<std::vector<ClipSearchResultWithAccess>> search_clips_with_access_time(const db::ClipsState& state,
                                                                                     std::string_view query,
                                                                                     std::optional<int32_t> limit,
                                                                                     std::optional<bool> enable_fts);

}  // namespace clips::like_search
