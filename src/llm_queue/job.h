#pragma once
// The AI job model: what a job is, the queue's whole state, the scheduler's
// pick and the snapshot the front end shows. Plain data and pure functions;
// the queue's operations (llm_queue.h) call them under the queue's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace llm_queue {

enum class AiJobKind { Summary, Perspectives, Tagging, Persona, Clustering, Chat };
enum class AiJobPriority { Background, Analysis, Manual, Interactive };
enum class AiJobStatus { Planned, Queued, Running, Completed, Failed, Cancelled };

// The stored and sent texts ("summary", "background", "queued", ...).
std::string_view to_db_str(AiJobKind k);
std::string_view to_db_str(AiJobPriority p);
std::string_view to_db_str(AiJobStatus s);
// Exactly those texts, case-sensitive; otherwise "unknown ai job kind: {text}"
// (priority, status likewise).
util::Result<AiJobKind> kind_from_db_str(std::string_view text);
util::Result<AiJobPriority> priority_from_db_str(std::string_view text);
util::Result<AiJobStatus> status_from_db_str(std::string_view text);
// The value name log records show ("Summary", ...).
std::string_view value_name(AiJobKind k);

// What a producer hands to the queue.
struct AiJobDescriptor {
    std::optional<int64_t> clip_id;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    std::optional<std::string> dedupe_key;
    AiJobPriority priority = AiJobPriority::Background;
    AiJobKind kind = AiJobKind::Summary;

    AiJobDescriptor with_detail(std::string text) const;
    AiJobDescriptor with_dedupe_key(std::string key) const;
};

struct AiQueueJob {
    uint64_t id = 0;
    uint64_t sequence = 0;
    std::optional<int64_t> clip_id;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    std::optional<std::string> dedupe_key;
    std::optional<std::string> error;
    bool persisted = false;
    AiJobPriority priority = AiJobPriority::Background;
    AiJobKind kind = AiJobKind::Summary;
    AiJobStatus status = AiJobStatus::Queued;

    bool waiting() const { return status == AiJobStatus::Planned || status == AiJobStatus::Queued; }
    bool active() const { return waiting() || status == AiJobStatus::Running; }
};

// One job as the front end sees it; every key always present.
struct AiQueueJobSnapshot {
    std::string id;  // decimal text
    AiJobKind kind = AiJobKind::Summary;
    AiJobPriority priority = AiJobPriority::Background;
    AiJobStatus status = AiJobStatus::Queued;
    std::optional<int64_t> clip_id;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    std::optional<std::string> dedupe_key;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const AiQueueJobSnapshot& s);
// {"jobs": [...]}: the reply of get_ai_queue_snapshot and the payload of
// "ai-queue-updated".
nlohmann::ordered_json snapshot_json(const std::vector<AiQueueJobSnapshot>& jobs);

struct QueueState {
    std::optional<uint64_t> running_job_id;
    std::optional<int64_t> focused_clip_id;
    std::vector<AiQueueJob> jobs;  // in the order they were added
    uint64_t focus_sequence = 0;

    // The one job allowed to start now, if any (changes nothing).
    std::optional<uint64_t> next_runnable_job_id_with_policy(bool allow_background) const;
    std::vector<AiQueueJobSnapshot> snapshot() const;

    AiQueueJob* find(uint64_t id);
    const AiQueueJob* find(uint64_t id) const;
    // Removes the job; false when it was not there.
    bool remove(uint64_t id);
    // Removes the job if it is planned or queued.
    bool cancel_waiting_job(uint64_t id);
    // Removes every planned or queued job of these clips; clears the focus
    // when it is one of them. The number removed.
    uint64_t cancel_queued_clip_jobs_for_clips(const std::vector<int64_t>& clip_ids);
    // Removes every waiting job with one of these keys; a running one keeps
    // its slot until its task ends, no longer tied to its (cancelled) row.
    // The number removed.
    uint64_t cancel_active_jobs_by_dedupe_keys(const std::vector<std::string>& keys);

private:
    bool focused_clip_job(const AiQueueJob& j) const;
};

}  // namespace llm_queue
