#pragma once
// The table ai_jobs that mirrors the queue: one plain function per queue
// operation, each on an open connection the caller has locked. None logs or
// retries; each returns SQLite's message for a failed statement. `now` is
// Unix seconds.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clips/db/connection.h"
#include "llm_queue/job.h"
#include "util/result.h"

namespace llm_queue::table {

using clips::db::Connection;

// The prefix of an insert refused because an active row holds the same
// dedupe key.
inline constexpr std::string_view kDuplicatePrefix = "duplicate_active_ai_job: ";

util::Status persist_job_core(Connection& conn, const AiQueueJob& job, int64_t now);
// The active row that made `job`'s insert a duplicate: by dedupe key, else
// by kind, priority, clip, title and detail (NULL matching NULL).
util::Result<std::optional<uint64_t>> find_active_equivalent_job_id_core(Connection& conn, const AiQueueJob& job);
// Rows changed (0 or 1). `text` is the failure text (failed) or the reason
// (cancelled); the other targets ignore it.
util::Result<int64_t> transition_job_core(Connection& conn, uint64_t id, AiJobStatus to, int64_t now,
                                          const std::string& text);
util::Result<int64_t> cancel_started_job_claim_core(Connection& conn, uint64_t id, int64_t now, const std::string& reason);
util::Result<int64_t> rollback_running_job_to_queued_core(Connection& conn, uint64_t id);
// One statement per clip, no transaction: the first failure stops and keeps
// what was done.
util::Result<int64_t> cancel_waiting_clip_jobs_core(Connection& conn, const std::vector<int64_t>& clip_ids, int64_t now,
                                                    const std::string& reason);
// All or nothing, in one transaction; no keys, no statement.
util::Result<int64_t> cancel_active_jobs_by_dedupe_keys_core(Connection& conn, const std::vector<std::string>& keys,
                                                             int64_t now, const std::string& reason);

// The start-up statements of the queue's restore.
// Every running row back to queued (started_at cleared); the rows changed.
util::Result<int64_t> recover_stale_running_jobs_core(Connection& conn);
// Active rows and those failed within the last 10 seconds of `now`, by
// sequence, each `persisted`. A row that does not read (id, sequence, kind,
// priority or status) is left out and named with its id text and why; a
// failing statement fails the load.
struct UnreadableRow {
    std::string id_text;
    std::string error;
};
struct LoadedJobs {
    std::vector<AiQueueJob> jobs;
    std::vector<UnreadableRow> unreadable;
};
util::Result<LoadedJobs> load_active_jobs_core(Connection& conn, int64_t now);
// Cancels one active row by its id as stored (an unreadable row); the rows
// changed.
util::Result<int64_t> cancel_row_by_id_text_core(Connection& conn, const std::string& id_text, int64_t now,
                                                 const std::string& reason);
// Deletes finished rows older than 30 days, except the row with the highest
// id; the rows deleted.
inline constexpr int64_t kFinishedJobRetentionSecs = 30 * 24 * 3600;
util::Result<int64_t> prune_finished_jobs_core(Connection& conn, int64_t now);
// The highest id over all rows, finished ones included; 0 for none.
util::Result<uint64_t> max_persisted_job_id_core(Connection& conn);
// All or nothing, in one transaction; an empty set touches nothing.
util::Result<int64_t> cancel_active_jobs_by_ids_core(Connection& conn, const std::set<uint64_t>& ids, int64_t now,
                                                     const std::string& reason);

}  // namespace llm_queue::table
