#pragma once
// The clip writer and the reads and edits of single clips and id lists.
// `add_clip_core` is the one operation that stores a clip from outside
// material (the add command, a saved feed item, the loopback API); callers
// run it inside their own clips::db::run_db_op_retry, whose per-attempt
// savepoint makes the save atomic and a retry harmless, then complete the
// returned EmbeddingRequest (clips/feature_embedding.h) before they emit
// events. Every `*_core` runs on a connection whose lock the caller holds and
// never suspends; the functions taking ClipsState take the lock themselves
// (no retry) and must not be called while it is held. Errors are the
// database's own texts unless a function says otherwise.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "clips/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace clips::crud {

// The select list of the twenty Clip columns for queries over clips_view.
extern const char* const kClipViewColumns;

// The mapper of the library's own clip reads; the same mapping as
// helpers::row_to_clip.
util::Result<Clip> build_clip(const db::Statement& row);

// A save request. The title and body are stored as given (no trimming, no
// fallback); the address is cleaned of tracking parameters before use.
struct AddClipParams {
    std::string url;
    std::string title;
    std::string markdown;
    std::optional<std::string> og_image;
    std::optional<std::string> oembed_url;
    std::optional<int64_t> published_at;
    std::optional<std::string> media_url;
    std::optional<std::string> media_type;
    // Put the clip in Read Later (and out of the archive); a new clip saved
    // without it starts archived.
    bool read_later = false;
};

struct AddClipOutcome {
    int64_t clip_id = 0;
    // A row was inserted (false: the clip stored under the cleaned address
    // was refreshed).
    bool created = false;
    // Present for a new clip and for a save with read_later: the feature
    // embedding is then to be (re)computed.
    std::optional<EmbeddingRequest> embedding_request;
};

// Inserts the clip, or refreshes the one stored under the cleaned address,
// and links the unlinked feed item whose address equals the address as
// passed in. Emits nothing.
util::Result<AddClipOutcome> add_clip_core(db::Connection& conn, const AddClipParams& params);

// The id of the clip stored under the address once cleaned of tracking
// parameters (as every save stores it), or nothing.
util::Result<std::optional<int64_t>> check_clip_exists_internal_core(db::Connection& conn, std::string_view url);
util::Result<std::optional<int64_t>> check_clip_exists_internal(const db::ClipsState& state, std::string_view url);

// The clips of the ids in the order asked, each once at its first
// occurrence; ids without a clip or pending deletion are left out. Read in
// statements of at most 900 ids. A row that cannot be mapped is skipped with
// a warning naming its id; any other failure fails the read.
util::Result<std::vector<Clip>> get_clips_by_ids_core(db::Connection& conn, std::span<const int64_t> ids);
util::Result<std::vector<Clip>> get_clips_by_ids(const db::ClipsState& state, std::span<const int64_t> ids);

// Ids of the Read Later clips not pending deletion, newest Read Later time
// first (archived ones included).
util::Result<std::vector<int64_t>> get_read_later_ids(const db::ClipsState& state);

// One clip by id, pending deletion or not; nothing when there is none.
util::Result<std::optional<Clip>> get_clip_core(db::Connection& conn, int64_t clip_id);
// The same on the blocking pool, for callers on the runtime.
runtime::Task<util::Result<std::optional<Clip>>> get_clip(db::ClipsState state, int64_t clip_id);

// One page of clips not pending deletion, newest first by `created_at`, or
// by `updated_at` when `sort_by` is exactly "updated_at"; ties by id,
// newest first, so offset paging neither repeats nor skips. Defaults:
// 30 clips from offset 0.
util::Result<std::vector<Clip>> get_clips_core(db::Connection& conn, std::optional<int32_t> limit,
                                               std::optional<int32_t> offset, const std::optional<std::string>& sort_by);

// The stored summary; nothing when it is NULL or there is no such clip.
util::Result<std::optional<std::string>> get_clip_summary_core(db::Connection& conn, int64_t clip_id);
// The stored body; "" for a NULL body, nothing when there is no such clip.
util::Result<std::optional<std::string>> get_clip_content_core(db::Connection& conn, int64_t clip_id);
// The number of clips not pending deletion.
util::Result<int64_t> get_clip_count_core(db::Connection& conn);

util::Status save_clip_summary_core(db::Connection& conn, int64_t clip_id, std::string_view summary);
// Stores the title as given and touches `updated_at`; an id without a clip
// changes nothing and is no error.
util::Status update_clip_title_core(db::Connection& conn, int64_t clip_id, std::string_view title);
// Replaces the body (repaired as a save repairs it), clears the oEmbed
// address for X posts and X's oEmbed endpoint, else keeps or replaces it,
// fills `published_at` only when empty, touches `updated_at`. Returns the
// publication time after the update; "Clip not found: {id}" when there is
// no such clip.
util::Result<std::optional<int64_t>> update_clip_content_core(db::Connection& conn, int64_t clip_id,
                                                              std::string_view content,
                                                              const std::optional<std::string>& oembed_url,
                                                              std::optional<int64_t> published_at);
// Sets `updated_at` to now; an id without a clip is no error.
util::Status bump_clip_core(db::Connection& conn, int64_t clip_id);

// The one routine that removes clip rows. Refuses while foreign keys are off
// on the connection (the cascades that remove tags links, highlights, chats,
// perspectives, embeddings and pending rows would not run); otherwise, in
// one transaction (a savepoint inside one), unlinks the feed items of every
// id and deletes every clip. Returns the number of clips deleted; repeated
// ids and ids without a clip add 0.
util::Result<int64_t> delete_clips_core(db::Connection& conn, std::span<const int64_t> ids);

// The feed item a clip came from, as the immediate single deletion reports it.
struct LinkedFeedItem {
    int64_t feed_item_id = 0;
    std::optional<float> interest_score;
};
// The `delete_clip` step: reads the first feed item linked to the clip, then
// deletes the clip with delete_clips_core (its count is not looked at).
util::Result<std::optional<LinkedFeedItem>> delete_clip_core(db::Connection& conn, int64_t clip_id);

// Clips saved on one local calendar day that are not archived, with the
// heat-map level of that count. snake_case keys.
struct ClipsDailyActivity {
    std::string date;  // "YYYY-MM-DD" in the local time zone (TZ)
    int64_t count = 0;
    int64_t level = 0;
};
nlohmann::ordered_json to_json(const ClipsDailyActivity& a);
// 0 for 0, 1 for 1-2, 2 for 3-5, 3 for 6-9, 4 from 10.
int64_t activity_level(int64_t count);
// One entry per local day with a counted clip (pending deletion included),
// oldest first; any row that cannot be read fails the whole list.
util::Result<std::vector<ClipsDailyActivity>> get_daily_activity_core(db::Connection& conn);

}  // namespace clips::crud
