#pragma once
// Vault sync: the Read Later list as one Markdown note per clip in the
// user's vault folder (obsidian_sync/notes.h), kept current when sync is on
// or exported by hand, and edits of a note's starred, archived and delete
// keys flowing back into the library.
//
// Decisions this module makes:
// - Only our own notes are touched: files at the top of the folder whose
//   front matter carries farrowlune_id. A symbolic link is never read,
//   replaced or deleted; other files are never opened for writing.
// - A note is rewritten only when its text (apart from the export time)
//   differs; a renamed clip's note moves to its new name. The file's time is
//   set to the export time, so an import changes a clip only from a note
//   edited after it was written: a stale note never reverts the app. An
//   edit not imported yet is never written over by an export; the import
//   stamps a note it has read back to its export time, so it counts once.
// - One export at a time (a process-wide vault lock). Automatic exports run
//   on one thread of this module's own; a burst of "user-signals-changed"
//   coalesces into one further export; while a note carries AI content, a
//   clip whose summary or perspectives job is still pending is held back
//   until its "ai-pipeline-completed" (the export first waits for the
//   pipelines already started to plan their jobs, so a clip saved just now
//   is never written before its jobs are known). A per-clip export finding
//   the vault busy waits 2 s and tries once more.
// - The watcher is one thread polling inotify and an eventfd (its stop);
//   changes of top-level notes are imported after 1 s of quiet, and the
//   changes our own exports made are ignored.
// - Events go out after the database lock is released; threads reach the
//   App only holding a ticket of its task tracker, and the exit stops and
//   joins them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "util/result.h"

namespace lib {
class App;
}

namespace obsidian_sync {

struct SyncResultResponse {
    int64_t created = 0;
    int64_t updated = 0;
    int64_t deleted = 0;
    std::vector<std::string> errors;
};
nlohmann::ordered_json to_json(const SyncResultResponse& r);

struct ImportStats {
    int64_t scanned_count = 0;
    int64_t valid_item_count = 0;
    int64_t archived_count = 0;
    int64_t unarchived_count = 0;
    int64_t starred_count = 0;
    int64_t unstarred_count = 0;
    int64_t deleted_count = 0;
    int64_t missing_count = 0;
    std::vector<std::string> errors;
};
nlohmann::ordered_json to_json(const ImportStats& s);

inline constexpr const char* kPathNotConfigured = "Obsidian export path not configured";

// The folder check of both commands: blank is not set; a ".." or a missing
// parent fails (clips::helpers::validate_file_path); the folder must exist.
util::Result<std::filesystem::path> checked_folder(const std::optional<std::string>& path);

// Exports the Read Later list (all of it, or only `only_clip`, which then
// deletes nothing). Clips in `held_back` keep their notes as they are.
util::Result<SyncResultResponse> export_read_later(const clips::db::ClipsState& state, const std::filesystem::path& folder,
                                                   bool include_summary, bool include_perspectives,
                                                   const std::vector<int64_t>& held_back = {},
                                                   std::optional<int64_t> only_clip = std::nullopt);

// Reads the vault's edits into the library and sends each changed clip's
// event (and one profile mark when anything changed).
util::Result<ImportStats> import_changes(lib::App& app, const clips::db::ClipsState& state, const std::filesystem::path& folder);

// Set-up and the commands' entry points.
void setup_obsidian_export_listener(lib::App& app, clips::db::ClipsState state);
// Removes the listeners and stops (joins) the export thread; the exit's.
void stop_obsidian_export_listener();
void start_obsidian_file_watcher(lib::App& app, clips::db::ClipsState state);
// Stops the watcher (joined) and starts one again per the settings; the
// status text.
std::string restart_obsidian_watcher(lib::App& app, const clips::db::ClipsState& state);
void stop_obsidian_file_watcher(lib::App& app);

// Tests: whether the automatic export thread is idle; how many automatic
// full exports ran.
bool exports_idle();
uint64_t full_exports_run();
// Tests: the wait before a per-clip export's second try (2 s).
void set_retry_wait_for_tests(std::optional<std::chrono::milliseconds> wait);

}  // namespace obsidian_sync
