/*
 * Holds the job model's logic: the mapping between enums and texts, the JSON for the front end,
 * and the operations on QueueState. Nothing here locks, waits or touches the database, so the
 * caller must keep other threads away from the state during a call. The scheduler's pick is
 * computed afresh from the job list each time and is not stored; running_job_id is what blocks a
 * second start. Jobs are found by a linear search on their id.
 */
#include "llm_queue/job.h"

#include <algorithm>

namespace llm_queue {

namespace {

// The position in the table is the enum value, so "tagging", at index 2 of kKinds, gives
// AiJobKind::Tagging.
template <class E, size_t N>
util::Result<E> from_text(std::string_view text, const std::string_view (&texts)[N], const char* what) {
    for (size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return util::err(std::string("unknown ai job ") + what + ": " + std::string(text));
}

// These tables are indexed by the enums' numeric values. Their order must match the declarations
// in job.h, and a new enumerator needs its text at the same position, or lookups give the wrong
// text or read past the end.
constexpr std::string_view kKinds[] = {"summary", "perspectives", "tagging", "persona", "clustering", "chat"};
constexpr std::string_view kKindNames[] = {"Summary", "Perspectives", "Tagging", "Persona", "Clustering", "Chat"};
constexpr std::string_view kPriorities[] = {"background", "analysis", "manual", "interactive"};
constexpr std::string_view kStatuses[] = {"planned", "queued", "running", "completed", "failed", "cancelled"};

nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view to_db_str(AiJobKind k) { return kKinds[static_cast<size_t>(k)]; }
std::string_view to_db_str(AiJobPriority p) { return kPriorities[static_cast<size_t>(p)]; }
std::string_view to_db_str(AiJobStatus s) { return kStatuses[static_cast<size_t>(s)]; }
std::string_view value_name(AiJobKind k) { return kKindNames[static_cast<size_t>(k)]; }

util::Result<AiJobKind> kind_from_db_str(std::string_view text) { return from_text<AiJobKind>(text, kKinds, "kind"); }
util::Result<AiJobPriority> priority_from_db_str(std::string_view text) {
    return from_text<AiJobPriority>(text, kPriorities, "priority");
}
util::Result<AiJobStatus> status_from_db_str(std::string_view text) {
    return from_text<AiJobStatus>(text, kStatuses, "status");
}

// Works on a copy, so one descriptor can serve as the base for several jobs.
AiJobDescriptor AiJobDescriptor::with_detail(std::string text) const {
    AiJobDescriptor d = *this;
    d.detail = std::move(text);
    return d;
}

AiJobDescriptor AiJobDescriptor::with_dedupe_key(std::string key) const {
    AiJobDescriptor d = *this;
    d.dedupe_key = std::move(key);
    return d;
}

nlohmann::ordered_json to_json(const AiQueueJobSnapshot& s) {
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["kind"] = to_db_str(s.kind);
    j["priority"] = to_db_str(s.priority);
    j["status"] = to_db_str(s.status);
    // A missing value is written as null and not left out, which keeps the set of keys the same
    // for each job.
    j["clipId"] = s.clip_id ? nlohmann::ordered_json(*s.clip_id) : nlohmann::ordered_json(nullptr);
    j["title"] = opt_text(s.title);
    j["detail"] = opt_text(s.detail);
    j["dedupeKey"] = opt_text(s.dedupe_key);
    j["error"] = opt_text(s.error);
    return j;
}

nlohmann::ordered_json snapshot_json(const std::vector<AiQueueJobSnapshot>& jobs) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& s : jobs) a.push_back(to_json(s));
    nlohmann::ordered_json j;
    j["jobs"] = std::move(a);
    return j;
}

// Two empty optionals would compare equal, so both are tested first: without a focus, a job that
// has no clip is not focused. Only summaries and perspectives profit from the focus.
bool QueueState::focused_clip_job(const AiQueueJob& j) const {
    return focused_clip_id && j.clip_id && *j.clip_id == *focused_clip_id &&
           (j.kind == AiJobKind::Summary || j.kind == AiJobKind::Perspectives);
}

// Scores each queued job and returns the best. A focused background summary gets 250: ahead of
// analysis at 200, behind manual at 300. Other background work gets 120, and tagging comes last
// with 100.
std::optional<uint64_t> QueueState::next_runnable_job_id_with_policy(bool allow_background) const {
    // One job runs at a time, so nothing may start while the slot is taken, whatever its priority.
    if (running_job_id) return std::nullopt;
    const AiQueueJob* best = nullptr;
    int best_score = 0;
    for (const auto& j : jobs) {
        if (j.status != AiJobStatus::Queued) continue;
        const bool focused = focused_clip_job(j);
        // With background work held back, the focused clip's summary and perspectives may still
        // run.
        if (!allow_background && j.priority == AiJobPriority::Background && !focused) continue;
        int score = 0;
        switch (j.priority) {
            case AiJobPriority::Interactive: score = 400; break;
            case AiJobPriority::Manual: score = 300; break;
            case AiJobPriority::Analysis: score = 200; break;
            case AiJobPriority::Background: score = focused ? 250 : (j.kind == AiJobKind::Tagging ? 100 : 120); break;
        }
        // Equal scores go to the lower sequence, that is, to the job added earlier; the result
        // does not depend on the position in the vector.
        if (!best || score > best_score || (score == best_score && j.sequence < best->sequence)) {
            best = &j;
            best_score = score;
        }
    }
    return best ? std::optional<uint64_t>(best->id) : std::nullopt;
}

std::vector<AiQueueJobSnapshot> QueueState::snapshot() const {
    std::vector<AiQueueJobSnapshot> out;
    out.reserve(jobs.size());
    for (const auto& j : jobs) {
        // Aggregate initialisation goes by position, so this list must follow the field order of
        // AiQueueJobSnapshot.
        AiQueueJobSnapshot s{std::to_string(j.id), j.kind, j.priority, j.status, j.clip_id, j.title, j.detail, j.dedupe_key, j.error};
        // The reader's clip: its waiting summary or perspectives is what the
        // user asked for by opening it.
        if (j.status == AiJobStatus::Queued && focused_clip_job(j)) s.priority = AiJobPriority::Manual;
        out.push_back(std::move(s));
    }
    return out;
}

// The pointer leads into the vector: adding or erasing a job can invalidate it, so it should not
// be kept past such a step.
AiQueueJob* QueueState::find(uint64_t id) {
    for (auto& j : jobs)
        if (j.id == id) return &j;
    return nullptr;
}

const AiQueueJob* QueueState::find(uint64_t id) const {
    for (const auto& j : jobs)
        if (j.id == id) return &j;
    return nullptr;
}

bool QueueState::remove(uint64_t id) {
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const AiQueueJob& j) { return j.id == id; });
    if (it == jobs.end()) return false;
    jobs.erase(it);
    return true;
}

// A running or finished job is left alone and gives false, the same answer as for an unknown id.
bool QueueState::cancel_waiting_job(uint64_t id) {
    const AiQueueJob* j = find(id);
    if (!j || !j->waiting()) return false;
    return remove(id);
}

// Jobs without a clip do not match, and neither do running ones: with a running and a queued job
// for clip 7, cancelling 7 removes one and returns 1.
uint64_t QueueState::cancel_queued_clip_jobs_for_clips(const std::vector<int64_t>& clip_ids) {
    auto listed = [&](std::optional<int64_t> c) {
        return c && std::find(clip_ids.begin(), clip_ids.end(), *c) != clip_ids.end();
    };
    const size_t before = jobs.size();
    std::erase_if(jobs, [&](const AiQueueJob& j) { return j.waiting() && listed(j.clip_id); });
    // Done even when no job was removed, so the focus does not go on pointing at a cancelled clip.
    if (listed(focused_clip_id)) focused_clip_id.reset();
    return before - jobs.size();
}

// Jobs without a key, and jobs that are completed, failed or cancelled, are passed over.
uint64_t QueueState::cancel_active_jobs_by_dedupe_keys(const std::vector<std::string>& keys) {
    auto listed = [&](const AiQueueJob& j) {
        return j.active() && j.dedupe_key && std::find(keys.begin(), keys.end(), *j.dedupe_key) != keys.end();
    };
    uint64_t removed = 0;
    for (auto it = jobs.begin(); it != jobs.end();) {
        if (!listed(*it)) {
            ++it;
        } else if (it->status == AiJobStatus::Running) {
            // Its task still runs: the slot stays taken until it completes
            // or fails, so two jobs never run at once. Its row is cancelled
            // already and must not be rewritten.
            it->persisted = false;
            ++it;
        } else {
            // erase returns the element after the removed one, so the iterator must not be
            // advanced as well.
            it = jobs.erase(it);
            ++removed;
        }
    }
    return removed;
}

}  // namespace llm_queue
