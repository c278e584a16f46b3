#pragma once
// Inside the vault sync: the vault lock, the export without it, and what
// the watcher and the automatic exports ask of the export.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "obsidian_sync/notes.h"
#include "obsidian_sync/obsidian_sync.h"

namespace obsidian_sync::detail {

std::timed_mutex& vault_lock();
// Whether a note was changed after its export wrote it (an export stamps
// the file's time with its export time, so its own writes never are).
bool edited_since_export(const std::filesystem::path& note, const NoteFields& fields);
// The same for a file by name: a note of ours, edited (or made unreadable).
bool note_edited_since_export(const std::filesystem::path& note);
util::Result<SyncResultResponse> export_unlocked(const clips::db::ClipsState& state, const std::filesystem::path& folder,
                                                 bool include_summary, bool include_perspectives,
                                                 const std::vector<int64_t>& held_back, std::optional<int64_t> only_clip);
// Clips whose summary or perspectives job is planned, queued or running.
std::vector<int64_t> clips_with_pending_ai_jobs();

}  // namespace obsidian_sync::detail
