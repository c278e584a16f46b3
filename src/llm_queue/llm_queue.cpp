/*
 * Runs the AI job queue: a QueueState in memory decides what may start, and rows in ai_jobs mirror
 * it where a database is there. Most operations read the state under the queue lock, release it,
 * do the table step on the blocking pool, then lock again and look the job up afresh, because it
 * may have changed meanwhile. They finish by emitting a snapshot and waking the waiters, each of
 * which calls take_turn to see whether its job is now the pick. The queue lock and the connection
 * lock are never held together. A failed table step is logged and the queue goes on from memory.
 */
#include "llm_queue/llm_queue.h"

#include <atomic>
#include <cassert>
#include <mutex>
#include <set>

#include "clips/db/clips_state.h"
#include "lib/managed.h"
#include "lib/tasks.h"
#include "llm/provider.h"
#include "llm/transport.h"
#include "llm_queue/table.h"
#include "logging/logging.h"
#include "score_persistence/score_persistence.h"
#include "util/text.h"

namespace llm_queue {

namespace {

constexpr std::string_view kTarget = "farrowlune::llm_queue";
// In bytes, not characters; see cut_utf8.
constexpr size_t kStoredErrorLimit = 2048;

// The queue: QUEUE_STATE behind a plain mutex. `held` marks the thread
// holding it, so that a table step under it is caught in debug builds.
std::mutex g_mu;
// Reached only through Locked, which is what keeps the mutex and the g_held mark in step.
QueueState g_state;
thread_local bool g_held = false;

// Ids and sequences are drawn separately and start at 1; raise_job_counters lifts both above
// restored jobs.
std::atomic<uint64_t> NEXT_JOB_ID{1};
std::atomic<uint64_t> NEXT_SEQUENCE{1};
std::atomic<int64_t> g_linger_ms{10000};

// The list of recorded clip ids has a mutex of its own, so recording a cancellation does not need
// the queue lock.
std::mutex g_record_mu;
std::vector<int64_t> g_recorded;

// Keep one only for a short scope without a co_await: the mutex must be unlocked by the thread
// that locked it, and a resumed coroutine may be on another. The mutex is not recursive, so a
// second Locked inside the first would deadlock.
class Locked {
public:
    Locked() : m_lock(g_mu) { g_held = true; }
    ~Locked() { g_held = false; }
    QueueState* operator->() { return &g_state; }
    QueueState& operator*() { return g_state; }

private:
    std::lock_guard<std::mutex> m_lock;
};

// Gives one of three outcomes: the step's value, NoDatabase when no ClipsState is registered, or
// the error text with the operation's name in front. It blocks on the connection lock, and the
// time passed to the step is read after that lock is taken.
template <class T, class Step>
DbOutcome<T> with_db_t(lib::App& app, std::string_view operation, const Step& step) {
    assert(!g_held && "the queue lock is never held with the connection lock");
    auto state = app.state().get<clips::db::ClipsState>();
    if (!state) return NoDatabase{};
    auto db = state->lock();
    util::Result<T> r = step(*db, clips::db::now_unix_secs());
    if (!r.ok()) return std::string(operation) + ": " + r.error();
    return std::move(r).value();
}

// A table step on the blocking pool.
template <class T, class Step>
runtime::Task<DbOutcome<T>> db_step(lib::App& app, std::string operation, Step step) {
    // `app` is captured by reference and must outlive the pool job; the operation name and the
    // step are copied in.
    auto job = [&app, operation, step] { return with_db_t<T>(app, operation, step); };
    co_return co_await runtime::spawn_blocking(job);
}

// Moves a row to a new status and reports nothing back. An error is logged, while a missing
// database or an update that matched no row passes silently; in each case the caller goes on to
// change the memory state.
runtime::Task<void> run_status_step(lib::App& app, std::string operation, uint64_t job_id, AiJobStatus to,
                                    std::string text, std::string warn_text) {
    auto step = [job_id, to, text](clips::db::Connection& conn, int64_t now) {
        return table::transition_job_core(conn, job_id, to, now, text);
    };
    auto run = db_step<int64_t>(app, std::move(operation), step);
    auto r = co_await std::move(run);
    if (auto* e = std::get_if<std::string>(&r))
        logging::warn(kTarget, warn_text, {logging::num("job_id", job_id), logging::str("error", *e)});
}

void emit_and_wake(lib::App& app, const std::vector<AiQueueJobSnapshot>& snap) {
    emit_snapshot(app, snap);
    wake_waiters();
}

// Cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string cut_utf8(std::string s, size_t limit) {
    if (s.size() <= limit) return s;
    // s[end] is the first byte to be dropped; while it is a continuation byte, the cut would split
    // a character, so it moves back. With limit 4 and "abc" followed by a two-byte character, s[4]
    // is the second byte of that character, so the cut falls at 3 and leaves "abc".
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
    return s;
}

// A generation number, not a flag: raising it ends the lingers already under way, while one that
// begins later reads the new value and runs its full time.
std::atomic<uint64_t> g_linger_cut{0};

// Keeps a failed job visible for the linger time, then takes it out of the memory queue. The row
// in the table is not touched.
runtime::Task<void> cleanup_failed_job(lib::App& app, uint64_t job_id) {
    // In slices, so that a test's App can cut the linger short at its end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_linger_ms.load());
    const uint64_t cut = g_linger_cut.load();
    for (auto now = std::chrono::steady_clock::now(); now < until && g_linger_cut.load() == cut;
         now = std::chrono::steady_clock::now()) {
        // The last slice is shortened to the time left: with 10000 ms there are about forty slices
        // of 250 ms.
        auto wait = runtime::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(250)));
        co_await std::move(wait);
    }
    std::optional<std::vector<AiQueueJobSnapshot>> snap;
    {
        Locked q;
        const AiQueueJob* j = q->find(job_id);
        // The queue was unlocked during the wait, so the job may be gone or replaced by now; only
        // one that is still failed is removed.
        if (j && j->status == AiJobStatus::Failed) {
            q->remove(job_id);
            snap = q->snapshot();
        }
    }
    // No wake is needed: a failed job neither holds the slot nor counts in the pick, so its
    // removal lets nothing new start.
    if (snap) emit_snapshot(app, *snap);
}

}  // namespace

// A function-local static is built on first use, so it is ready even for a call made during static
// initialisation.
runtime::EventCount& queue_notify() {
    static runtime::EventCount notify;
    return notify;
}

void wake_waiters() { queue_notify().notify_all(); }

// Background jobs give way while the score profile is marked dirty or a recalculation is running.
// The answer is a momentary reading; a change of these flags does not by itself wake the waiters
// here.
bool allow_background() {
    return !score_persistence::PROFILE_DIRTY.load() && !score_persistence::RECALCULATING.load();
}

QueueState queue_state_copy() {
    Locked q;
    return *q;
}

std::vector<AiQueueJobSnapshot> current_snapshot() {
    Locked q;
    return q->snapshot();
}

void emit_snapshot(lib::App& app, const std::vector<AiQueueJobSnapshot>& snapshot) {
    if (auto failed = app.try_emit("ai-queue-updated", snapshot_json(snapshot)))
        logging::error(kTarget, "Failed to emit ai-queue-updated", {logging::str("error", *failed)});
}

// Focus changes can arrive out of order, so the caller numbers them. With 5 stored, a late 4 is
// refused with nullopt, while another 5 or a 6 is applied. An empty clip id clears the focus and
// still has to pass the same test.
std::optional<std::vector<AiQueueJobSnapshot>> set_focus_clip(std::optional<int64_t> clip_id, uint64_t sequence) {
    Locked q;
    if (sequence < q->focus_sequence) return std::nullopt;
    q->focus_sequence = sequence;
    q->focused_clip_id = clip_id;
    return q->snapshot();
}

DbOutcome<int64_t> with_db(lib::App& app, std::string_view operation, const TableStep& step) {
    return with_db_t<int64_t>(app, operation, step);
}

std::string job_error_text(const llm::SummaryError& e) { return llm::debug_text(e); }
std::string job_error_text(const std::string& e) { return llm::debug_quoted(e); }

void set_failed_job_linger_for_tests(std::chrono::milliseconds linger) { g_linger_ms.store(linger.count()); }

void end_lingering_for_tests() { g_linger_cut.fetch_add(1); }

void reset_queue_for_tests() {
    Locked q;
    *q = QueueState{};
}

namespace {
// Lifts the counter to `floor` and never lowers it. A failed exchange reloads `cur`, so the loop
// also ends when another thread has already gone past the floor.
void raise_to(std::atomic<uint64_t>& counter, uint64_t floor) {
    uint64_t cur = counter.load();
    while (cur < floor && !counter.compare_exchange_weak(cur, floor)) {
    }
}
}  // namespace

void raise_job_counters(uint64_t max_id) {
    // With 41 as the highest restored id, the next one drawn is at least 42. The largest value is
    // kept as it is, since adding one would wrap to 0.
    const uint64_t next = max_id == UINT64_MAX ? UINT64_MAX : max_id + 1;
    raise_to(NEXT_JOB_ID, next);
    raise_to(NEXT_SEQUENCE, next);
}

// Puts the restored jobs in place of the persisted copies that have the same ids. Jobs that live
// only in memory stay, ahead of the restored ones in the list.
std::vector<AiQueueJobSnapshot> merge_recovered_jobs(std::vector<AiQueueJob> restored) {
    std::set<uint64_t> ids;
    for (const auto& j : restored) ids.insert(j.id);
    Locked q;
    std::erase_if(q->jobs, [&](const AiQueueJob& j) { return j.persisted && ids.count(j.id); });
    // Runs after the erase, so that find sees what is left. A slot held by a replaced or vanished
    // job would otherwise stop each later pick, as next_runnable_job_id_with_policy returns
    // nothing while running_job_id is set.
    if (q->running_job_id && (ids.count(*q->running_job_id) || !q->find(*q->running_job_id))) q->running_job_id.reset();
    for (auto& j : restored) q->jobs.push_back(std::move(j));
    return q->snapshot();
}

void start_failed_job_cleanup(lib::App& app, uint64_t job_id) { lib::spawn_detached(app, cleanup_failed_job(app, job_id)); }

std::vector<int64_t> recorded_clip_cancellations() {
    std::lock_guard lk(g_record_mu);
    return g_recorded;
}

// Draws the id, tries to store a row, and only then adds the job to the memory queue; until that
// point the scheduler cannot pick it. Failure to store does not fail the call: the job is added
// with `persisted` false, and later steps then leave the table alone.
runtime::Task<uint64_t> enqueue_job(lib::App& app, AiJobDescriptor d, AiJobStatus initial) {
    AiQueueJob job;
    job.id = NEXT_JOB_ID.fetch_add(1);
    job.sequence = NEXT_SEQUENCE.fetch_add(1);
    job.clip_id = d.clip_id;
    job.title = std::move(d.title);
    job.detail = std::move(d.detail);
    job.dedupe_key = std::move(d.dedupe_key);
    job.priority = d.priority;
    job.kind = d.kind;
    job.status = initial;
    // Chat jobs live in memory only and get no row.
    if (job.kind != AiJobKind::Chat) {
        auto step = [job](clips::db::Connection& conn, int64_t now) -> util::Result<int64_t> {
            TRY_STATUS(table::persist_job_core(conn, job, now));
            return int64_t{1};
        };
        auto insert = db_step<int64_t>(app, "persist_ai_job", step);
        auto r = co_await std::move(insert);
        if (std::holds_alternative<int64_t>(r)) {
            job.persisted = true;
        } else if (std::holds_alternative<NoDatabase>(r)) {
            logging::debug(kTarget, "AI job persistence skipped because ClipsState is unavailable; using in-memory queue",
                           {logging::num("job_id", job.id)});
        } else if (const std::string& e = std::get<std::string>(r); e.find("duplicate_active_ai_job") != std::string::npos) {
            // An active row for equivalent work is already there. The lookup only serves the log:
            // the new job keeps its own id and runs as a separate in-memory job, not joined to the
            // existing one.
            auto find = [job](clips::db::Connection& conn, int64_t) {
                return table::find_active_equivalent_job_id_core(conn, job);
            };
            auto look = db_step<std::optional<uint64_t>>(app, "find_duplicate_ai_job", find);
            auto found = co_await std::move(look);
            if (auto* id = std::get_if<std::optional<uint64_t>>(&found); id && *id) {
                logging::warn(kTarget, "Duplicate active AI job already exists in DB; using independent in-memory ticket",
                              {logging::num("job_id", job.id), logging::num("existing_job_id", **id)});
            } else if (auto* err = std::get_if<std::string>(&found)) {
                logging::warn(kTarget, "Failed to resolve duplicate AI job", {logging::str("error", *err)});
            } else {
                logging::warn(kTarget, "Duplicate AI job found but existing id was missing; using in-memory ticket",
                              {logging::num("job_id", job.id)});
            }
        } else {
            logging::warn(kTarget, "Failed to persist AI job; keeping in-memory queue state",
                          {logging::num("job_id", job.id), logging::str("error", e)});
        }
    }
    // Taken before the job is moved into the queue.
    const uint64_t id = job.id;
    std::vector<AiQueueJobSnapshot> snap;
    {
        Locked q;
        q->jobs.push_back(std::move(job));
        snap = q->snapshot();
    }
    emit_and_wake(app, snap);
    co_return id;
}

runtime::Task<uint64_t> enqueue_ai_job(lib::App& app, AiJobDescriptor descriptor) {
    auto t = enqueue_job(app, std::move(descriptor), AiJobStatus::Queued);
    co_return co_await std::move(t);
}

// Turns a planned job into a queued one, which makes it eligible for the pick. A job that is
// already queued also gives true, so a repeated call is harmless; one that is missing, running or
// finished gives false.
runtime::Task<bool> activate_planned_ai_job(lib::App& app, uint64_t job_id) {
    bool persisted = false;
    {
        Locked q;
        const AiQueueJob* j = q->find(job_id);
        persisted = j && j->status == AiJobStatus::Planned && j->persisted;
    }
    if (persisted) {
        auto step = run_status_step(app, "activate_ai_job", job_id, AiJobStatus::Queued, "",
                                    "Failed to persist AI job activation");
        co_await std::move(step);
    }
    std::vector<AiQueueJobSnapshot> snap;
    {
        Locked q;
        AiQueueJob* j = q->find(job_id);
        // Checked again because the lock was released for the table step, in which time the job
        // may have been cancelled.
        if (!j || (j->status != AiJobStatus::Planned && j->status != AiJobStatus::Queued)) co_return false;
        j->status = AiJobStatus::Queued;
        snap = q->snapshot();
    }
    emit_and_wake(app, snap);
    co_return true;
}

// Starts the job only if it is the scheduler's pick. A persisted job is claimed in its row first,
// without the queue lock, and the pick is then tested a second time; a claim that turns out to be
// stale is undone. A job without a row starts within the first lock.
runtime::Task<StartOutcome> try_start_job(lib::App& app, uint64_t job_id, bool allow) {
    // Needs the queue lock held and the job present, as `j` is used unchecked. Both callers have
    // just seen the id come back as the pick, which proves that the job exists.
    auto start_in_memory = [&](Locked& q) {
        AiQueueJob* j = q->find(job_id);
        q->running_job_id = job_id;
        j->status = AiJobStatus::Running;
        return StartOutcome{StartOutcome::Kind::Started, q->snapshot()};
    };
    {
        Locked q;
        // An empty pick also differs from job_id, so this covers a taken slot and an empty queue
        // as well.
        if (q->next_runnable_job_id_with_policy(allow) != job_id) co_return StartOutcome{};
        if (!q->find(job_id)->persisted) co_return start_in_memory(q);
    }
    auto claim = [job_id](clips::db::Connection& conn, int64_t now) {
        return table::transition_job_core(conn, job_id, AiJobStatus::Running, now, "");
    };
    auto run = db_step<int64_t>(app, "start_ai_job", claim);
    auto claimed = co_await std::move(run);
    bool from_memory = false;
    if (auto* rows = std::get_if<int64_t>(&claimed); rows && *rows == 0) {
        // The pick's row is not queued. Left alone, the job would block the
        // queue while it stays the pick: the row decides what it is now.
        auto read = [job_id](clips::db::Connection& conn, int64_t) -> util::Result<std::optional<std::string>> {
            return conn.query_row("SELECT status FROM ai_jobs WHERE id = ?1",
                                  [](const clips::db::Statement& st) { return st.column_text(0); }, std::to_string(job_id));
        };
        auto look = db_step<std::optional<std::string>>(app, "read_ai_job_status", read);
        auto status = co_await std::move(look);
        auto* text = std::get_if<std::optional<std::string>>(&status);
        // A row that is gone or has ended means there is nothing left to run. Any other status,
        // such as "running", and also a failed read, lets the job start from memory so that it
        // does not block the queue.
        const bool finished = text && (!*text || **text == "completed" || **text == "failed" || **text == "cancelled");
        if (finished) {
            logging::debug(kTarget, "AI job was not started because DB row was not queued",
                           {logging::num("job_id", job_id)});
            Locked q;
            // The row has already ended, so only the memory entry goes. Dropped tells take_turn to
            // wake the others, for whom the pick may now have changed.
            q->remove(job_id);
            co_return StartOutcome{StartOutcome::Kind::Dropped, {}};
        }
        logging::warn(kTarget, "AI job row could not be claimed; starting it from memory",
                      {logging::num("job_id", job_id),
                       logging::str("row_status", text && *text ? **text : std::get_if<std::string>(&status)
                                                                            ? std::get<std::string>(status)
                                                                            : std::string("no database"))});
        from_memory = true;
    } else if (std::holds_alternative<NoDatabase>(claimed)) {
        logging::debug(kTarget, "AI job was not started because ClipsState is unavailable", {logging::num("job_id", job_id)});
        from_memory = true;
    } else if (auto* e = std::get_if<std::string>(&claimed)) {
        logging::warn(kTarget, "AI job was not started from DB", {logging::num("job_id", job_id), logging::str("error", *e)});
        from_memory = true;
    }
    // These flags carry the decision out of the locked scope, because undoing a claim takes the
    // connection lock and with_db_t asserts that the queue lock is not held.
    bool cancel_claim = false, rollback_claim = false;
    StartOutcome out;
    {
        Locked q;
        AiQueueJob* j = q->find(job_id);
        if (!j) {
            // The job was cancelled in memory while its row was being claimed, so the row must not
            // stay running. If the start came from memory, no claim was made and there is nothing
            // to undo.
            cancel_claim = !from_memory;
        } else if (q->next_runnable_job_id_with_policy(allow) != job_id) {
            // The job still exists but is no longer the pick, for example because an interactive
            // job at 400 arrived while a manual one at 300 was being claimed. Its row goes back to
            // queued and it waits for another turn.
            rollback_claim = !from_memory;
        } else {
            // Cuts the tie to a row that could not be claimed; complete_job and fail_job then do
            // not write to it.
            if (from_memory) j->persisted = false;
            out = start_in_memory(q);
        }
    }
    if (cancel_claim) cancel_started_ai_job_claim(app, job_id);
    if (rollback_claim) rollback_started_ai_job_claim(app, job_id);
    co_return out;
}

// Does its table step on the calling thread, not on the pool, so it can block. Zero rows changed
// means that the row had already left the running state, which is logged and otherwise accepted.
void cancel_started_ai_job_claim(lib::App& app, uint64_t job_id) {
    auto r = with_db_t<int64_t>(app, "cancel_started_ai_job_claim", [job_id](clips::db::Connection& conn, int64_t now) {
        return table::cancel_started_job_claim_core(conn, job_id, now, "cancelled_during_start_race");
    });
    if (auto* rows = std::get_if<int64_t>(&r); rows && *rows == 0)
        logging::debug(kTarget, "AI job start claim cancellation skipped because DB row was no longer running",
                       {logging::num("job_id", job_id)});
    if (auto* e = std::get_if<std::string>(&r))
        logging::warn(kTarget, "Failed to cancel AI job DB status after memory job disappeared during start",
                      {logging::num("job_id", job_id), logging::str("error", *e)});
}

// The counterpart for a job that still exists: its row returns to queued instead of being
// cancelled. It blocks in the same way.
void rollback_started_ai_job_claim(lib::App& app, uint64_t job_id) {
    auto r = with_db_t<int64_t>(app, "rollback_ai_job_start", [job_id](clips::db::Connection& conn, int64_t) {
        return table::rollback_running_job_to_queued_core(conn, job_id);
    });
    if (auto* rows = std::get_if<int64_t>(&r); rows && *rows == 0)
        logging::debug(kTarget, "AI job start claim rollback skipped because DB row was no longer running",
                       {logging::num("job_id", job_id)});
    if (auto* e = std::get_if<std::string>(&r))
        logging::warn(kTarget, "Failed to roll back AI job DB status after memory start lost the race",
                      {logging::num("job_id", job_id), logging::str("error", *e)});
}

// Writes the row first and frees the slot afterwards, so the next job does not start before the
// attempt to store this one's end is over. The job leaves the memory list at once, without the
// linger that a failed one gets.
runtime::Task<void> complete_job(lib::App& app, uint64_t job_id) {
    bool persisted = false;
    {
        Locked q;
        const AiQueueJob* j = q->find(job_id);
        persisted = j && j->persisted;
    }
    if (persisted) {
        auto step = run_status_step(app, "complete_ai_job", job_id, AiJobStatus::Completed, "",
                                    "Failed to persist AI job completion");
        co_await std::move(step);
    }
    std::vector<AiQueueJobSnapshot> snap;
    {
        Locked q;
        q->remove(job_id);
        // The slot is cleared only if it is this job's, so a call for another id does not free a
        // slot that is in use.
        if (q->running_job_id == job_id) q->running_job_id.reset();
        snap = q->snapshot();
    }
    emit_and_wake(app, snap);
}

// Stores the cleaned error in the row and the memory job, frees the slot, and leaves the job on
// view until cleanup_failed_job removes it.
runtime::Task<void> fail_job(lib::App& app, uint64_t job_id, std::string error) {
    // The work's text may quote a request: no key is kept, nor a whole page.
    auto key_of = [&app]() -> std::string {
        auto p = llm::active_provider(app);
        return p && p->api_key ? *p->api_key : std::string();
    };
    auto read_key = runtime::spawn_blocking(key_of);
    const std::string key = co_await std::move(read_key);
    // The key is scrubbed before the cut. The other way round, a cut through the middle of the key
    // would leave a piece that no longer matches the whole.
    error = cut_utf8(llm::scrub_key(std::move(error), key), kStoredErrorLimit);

    bool persisted = false;
    {
        Locked q;
        const AiQueueJob* j = q->find(job_id);
        persisted = j && j->persisted;
    }
    if (persisted) {
        auto step = run_status_step(app, "fail_ai_job", job_id, AiJobStatus::Failed, error, "Failed to persist AI job failure");
        co_await std::move(step);
    }
    std::vector<AiQueueJobSnapshot> snap;
    {
        Locked q;
        if (AiQueueJob* j = q->find(job_id)) {
            j->status = AiJobStatus::Failed;
            j->error = error;
        }
        // Outside the test above on purpose of order: the slot must come free even if the job has
        // left the list, or nothing else could start.
        if (q->running_job_id == job_id) q->running_job_id.reset();
        snap = q->snapshot();
    }
    emit_and_wake(app, snap);
    lib::spawn_detached(app, cleanup_failed_job(app, job_id));
}

runtime::Task<void> cancel_held_ai_job(lib::App& app, std::optional<uint64_t>& job_id) {
    if (!job_id) co_return;
    // Empties the caller's holder before the cancellation begins, so a second call finds nothing
    // to do. The holder is taken by reference and must stay alive until this line has run.
    const uint64_t id = *std::exchange(job_id, std::nullopt);
    auto cancel = cancel_ai_job(app, id);
    co_await std::move(cancel);
}

// Affects planned and queued jobs only; for a running one both the table step and the removal are
// skipped. A snapshot is sent and the waiters are woken in either case, so the cancelled job's own
// waiter finds it gone.
runtime::Task<void> cancel_ai_job(lib::App& app, uint64_t job_id) {
    bool persisted = false;
    {
        Locked q;
        const AiQueueJob* j = q->find(job_id);
        persisted = j && j->waiting() && j->persisted;
    }
    if (persisted) {
        auto step = run_status_step(app, "cancel_ai_job", job_id, AiJobStatus::Cancelled, "cancelled",
                                    "Failed to persist AI job cancellation");
        co_await std::move(step);
    }
    std::vector<AiQueueJobSnapshot> snap;
    {
        Locked q;
        // Tests again that the job is waiting, since it may have started during the table step.
        q->cancel_waiting_job(job_id);
        snap = q->snapshot();
    }
    emit_and_wake(app, snap);
}

// The result counts the jobs removed from memory, not the rows changed. An empty list returns 0
// without a table step, a snapshot or a wake.
runtime::Task<uint64_t> cancel_clip_jobs_for_clips(lib::App& app, std::vector<int64_t> clip_ids) {
    if (clip_ids.empty()) co_return 0;
    {
        std::lock_guard lk(g_record_mu);
        // Recorded before the table step, so the ids are in recorded_clip_cancellations even if
        // that step fails. Repeated ids are kept as they come.
        g_recorded.insert(g_recorded.end(), clip_ids.begin(), clip_ids.end());
    }
    auto step = [clip_ids](clips::db::Connection& conn, int64_t now) {
        return table::cancel_waiting_clip_jobs_core(conn, clip_ids, now, "clip_deleted");
    };
    auto run = db_step<int64_t>(app, "cancel_ai_clip_jobs", step);
    auto r = co_await std::move(run);
    if (auto* e = std::get_if<std::string>(&r))
        logging::warn(kTarget, "Failed to persist AI clip job cancellation", {logging::str("error", *e)});
    uint64_t removed = 0;
    std::vector<AiQueueJobSnapshot> snap;
    {
        Locked q;
        removed = q->cancel_queued_clip_jobs_for_clips(clip_ids);
        snap = q->snapshot();
    }
    emit_and_wake(app, snap);
    co_return removed;
}

runtime::Task<uint64_t> cancel_clip_jobs(lib::App& app, int64_t clip_id) {
    auto task = cancel_clip_jobs_for_clips(app, {clip_id});
    co_return co_await std::move(task);
}

// Sends no snapshot and wakes nobody; take_turn does both after it returns.
runtime::Task<void> cancel_waiting_job_for_preflight(lib::App& app, uint64_t job_id) {
    bool persisted = false;
    {
        Locked q;
        const AiQueueJob* j = q->find(job_id);
        persisted = j && j->waiting() && j->persisted;
    }
    if (persisted) {
        auto step = run_status_step(app, "preflight_cancel_ai_job", job_id, AiJobStatus::Cancelled, "preflight_cancelled",
                                    "Failed to persist preflight AI job cancellation");
        co_await std::move(step);
    }
    Locked q;
    q->cancel_waiting_job(job_id);
}

// Covers running jobs as well as waiting ones. A waiting job is removed, while a running one stays
// in its slot and merely loses its tie to the row.
runtime::Task<void> cancel_active_ai_jobs_by_dedupe_keys(lib::App& app, std::vector<std::string> keys, std::string reason) {
    auto step = [keys, reason](clips::db::Connection& conn, int64_t now) {
        return table::cancel_active_jobs_by_dedupe_keys_core(conn, keys, now, reason);
    };
    auto run = db_step<int64_t>(app, "cancel_ai_dedupe_jobs", step);
    auto r = co_await std::move(run);
    int64_t rows = 0;
    if (auto* n = std::get_if<int64_t>(&r)) rows = *n;
    if (auto* e = std::get_if<std::string>(&r))
        logging::warn(kTarget, "Failed to persist AI dedupe job cancellation", {logging::str("error", *e)});
    uint64_t removed = 0;
    std::vector<AiQueueJobSnapshot> snap;
    {
        Locked q;
        removed = q->cancel_active_jobs_by_dedupe_keys(keys);
        snap = q->snapshot();
    }
    // Either count is reason enough: a running job with a row can give rows = 1 and removed = 0.
    // When nothing matched, the front end and the waiters are left in peace.
    if (removed > 0 || rows > 0) emit_and_wake(app, snap);
}

namespace detail {

// One round of a waiter's loop. Wait means that it is not this job's turn and the caller should
// try again after a wake; the other results settle the matter.
runtime::Task<Turn> take_turn(lib::App& app, uint64_t job_id, bool preflight_failed) {
    const bool allow = allow_background();
    bool waiting = false;
    std::optional<std::vector<AiQueueJobSnapshot>> gone;
    {
        Locked q;
        const AiQueueJob* j = q->find(job_id);
        if (!j) gone = q->snapshot();
        else waiting = j->waiting();
    }
    if (gone) {
        emit_and_wake(app, *gone);
        co_return Turn::Gone;
    }
    // A failed preflight cancels only a job that is still waiting; otherwise the normal start
    // attempt follows.
    if (preflight_failed && waiting) {
        auto cancel = cancel_waiting_job_for_preflight(app, job_id);
        co_await std::move(cancel);
        emit_and_wake(app, current_snapshot());
        co_return Turn::PreflightCancelled;
    }
    auto start = try_start_job(app, job_id, allow);
    StartOutcome started = co_await std::move(start);
    switch (started.kind) {
        // Emits without a wake: the slot has just been taken, so no other job could start.
        case StartOutcome::Kind::Started: emit_snapshot(app, started.snapshot); co_return Turn::Started;
        case StartOutcome::Kind::Dropped: emit_and_wake(app, current_snapshot()); co_return Turn::Gone;
        case StartOutcome::Kind::NotStarted: break;
    }
    co_return Turn::Wait;
}

JobTicket::JobTicket(lib::App& app, uint64_t job_id) : m_app(&app), m_job_id(job_id), m_exiting(app.exiting_state()) {}

// Asks the exit state that the ticket holds itself and not the App, which may already be destroyed
// at this point.
bool JobTicket::exiting() const { return m_exiting && m_exiting->get(); }

JobTicket::~JobTicket() {
    // A disarmed ticket has nothing to clean up.
    if (!m_armed) return;
    // The work's coroutine was destroyed where it waited. At exit the App
    // may be gone already and the row stays running for the restore;
    // otherwise the job must not hold the running slot for ever.
    if (exiting()) return;
    // Read only after the exit test. The id is copied because the ticket is gone by the time the
    // detached task runs.
    lib::App& app = *m_app;
    const uint64_t id = m_job_id;
    lib::spawn_detached_fn(app, [&app, id]() { return fail_job(app, id, "Job abandoned: its task was destroyed"); });
}

// An exception_ptr can be examined only by rethrowing it. The pointer must not be null, as
// rethrowing a null one is undefined.
std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Lets a caller tell a cancellation from a real failure; the same non-null rule holds.
bool is_cancelled(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const runtime::Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

}  // namespace llm_queue
