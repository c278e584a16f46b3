#pragma once
// Inside the vault sync: the vault lock, the export without it, and what
// the watcher and the automatic exports ask of the export.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "obsidian_sync/obsidian_sync.h"

namespace obsidian_sync::detail {

std::timed_mutex& vault_lock();
// Whether this process wrote or deleted the note of that file name in the
// last 3 s (the watcher ignores those changes).
bool own_change_recent(const std::string& file_name);
util::Result<SyncResultResponse> export_unlocked(const clips::db::ClipsState& state, const std::filesystem::path& folder,
                                                 bool include_summary, bool include_perspectives,
                                                 const std::vector<int64_t>& held_back, std::optional<int64_t> only_clip);
// Clips whose summary or perspectives job is planned, queued or running.
std::vector<int64_t> clips_with_pending_ai_jobs();

}  // namespace obsidian_sync::detail
