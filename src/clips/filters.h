#pragma once
// The status flags of a clip — starred, Read Later, archived — each stored as
// the Unix second it was set (NULL: off). Starred stands alone; Read Later
// and archived are the two ends of one reading list, so the toggles move a
// clip from one to the other. Every function runs on a connection whose
// lock the caller holds (the commands: one run_db_op_retry operation each,
// so a toggle's read, change and read-back are one attempt) and never
// suspends. Errors are the database's own texts.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "clips/db/connection.h"
#include "clips/types.h"
#include "util/result.h"

namespace clips::filters {

struct ClipStatusTimestamps {
    std::optional<int64_t> starred_at;
    std::optional<int64_t> read_later_at;
    std::optional<int64_t> archived_at;
};

// The flag's new state (true: on after the call) and the three times read
// back after the change.
struct ToggleResult {
    bool state = false;
    ClipStatusTimestamps times;
};

// One clip that a batch archive changed, with its times after the change.
struct ClipStatusUpdate {
    int64_t clip_id = 0;
    ClipStatusTimestamps times;
};

// "Query returned no rows" for an id without a clip.
util::Result<ClipStatusTimestamps> get_clip_status_timestamps(db::Connection& conn, int64_t clip_id);

util::Result<ToggleResult> toggle_starred_internal(db::Connection& conn, int64_t clip_id);
// Off archives the clip (now); on takes it out of the archive.
util::Result<ToggleResult> toggle_read_later_internal(db::Connection& conn, int64_t clip_id);
// Off puts the clip back in Read Later (now); on takes it out of Read Later.
util::Result<ToggleResult> toggle_archived_internal(db::Connection& conn, int64_t clip_id);

// Archives, in one transaction and with one shared time, every clip of the
// list (in order, repeats kept) that is not archived yet or still in Read
// Later; returns those it changed. The list's length is not checked here.
util::Result<std::vector<ClipStatusUpdate>> archive_clips_internal(db::Connection& conn, std::span<const int64_t> clip_ids);

// Starred clips that are neither archived nor pending deletion, newest
// star first (ties: newest id first), paged by LIMIT and OFFSET as given.
util::Result<std::vector<Clip>> get_starred_clips_internal(db::Connection& conn, int64_t limit, int64_t offset);
// Read Later clips that are neither archived nor pending deletion, newest
// Read Later time first (ties: newest id first).
util::Result<std::vector<Clip>> get_read_later_clips_internal(db::Connection& conn, int64_t limit, int64_t offset);

}  // namespace clips::filters
