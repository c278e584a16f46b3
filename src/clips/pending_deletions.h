#pragma once
// Deletion with a five-second undo. A request marks up to 100 clips pending
// (a row in `pending_clip_deletions`); every listing and count hides them at
// once, an undo removes the mark, and a finaliser deletes the clips whose
// window has passed — run by a detached timer task per request, by the
// `finalize_expired_clip_deletions` command and by the start-up open. The
// `*_core` functions run on a connection whose lock the caller holds; the
// others take ClipsState::lock() themselves (no retry) and emit only after
// releasing it. Timer tasks stop touching the App once it is exiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "clips/db/clips_state.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace lib {
class App;
}

namespace clips::pending_deletions {

inline constexpr int64_t kUndoWindowSecs = 5;
inline constexpr size_t kMaxClipsPerRequest = 100;

// The ids of at least 1, each once, in the order of first occurrence.
std::vector<int64_t> unique_clip_ids(std::span<const int64_t> ids);

// Marks the clips pending until now + delay (a negative delay counts as 0),
// renewing both times of a clip already pending. Returns the ids that name
// a clip, in request order. More than 100 distinct ids: "Cannot delete more
// than 100 clips at once" and nothing written. One transaction.
util::Result<std::vector<int64_t>> request_clip_deletions_core(db::Connection& conn, std::span<const int64_t> clip_ids,
                                                               int64_t now, int64_t delay_secs);
// One "clip-delete-pending" {id, clipId, expiresAt} per id, in order.
void emit_pending_events(lib::App& app, std::span<const int64_t> clip_ids, int64_t expires_at);
// Starts a detached task that sleeps until `expires_at` and then runs one
// finaliser pass (every row due by then, whichever request made it).
void schedule_finalize(lib::App& app, db::ClipsState state, int64_t expires_at);

// Deletes the clips whose window has ended by `now` (oldest expiry first,
// then by id) and returns their ids. Emits nothing.
util::Result<std::vector<int64_t>> finalize_expired_clip_deletions_core(db::Connection& conn, int64_t now);
// The same under the lock, then "clip-deleted" for one clip or
// "clips-deleted" for several, and the profile marked dirty. The count.
util::Result<int64_t> finalize_expired_clip_deletions_for_app(lib::App& app, const db::ClipsState& state, int64_t now);

// Removes the pending marks of the ids (at least 1, each once) in one
// transaction: all or none. Returns the ids that were pending.
util::Result<std::vector<int64_t>> undo_clip_deletions_core(db::Connection& conn, std::span<const int64_t> clip_ids);
util::Status undo_clip_deletion(lib::App& app, const db::ClipsState& state, int64_t clip_id);
// The number of clips restored.
util::Result<int64_t> undo_clip_deletions(lib::App& app, const db::ClipsState& state, std::span<const int64_t> clip_ids);
// One "clip-updated" {id, pendingDeletionUndone: true} per id.
void emit_undo_events(lib::App& app, std::span<const int64_t> clip_ids);

// From now on no timer task of this App touches it (it is going away);
// waits for a pass that is running. Called at exit.
void close_finalize_timers(lib::App& app);

namespace testing {
// How a timer task waits (by default runtime::sleep_for); returns the one it
// replaces. Empty restores the default.
using TimerSleep = std::function<runtime::Task<void>(std::chrono::seconds)>;
TimerSleep set_timer_sleep(TimerSleep sleep);
}  // namespace testing

}  // namespace clips::pending_deletions
