// The clip checks every clip AI job runs, and the events that end a summary
// without one.
#include <nlohmann/json.hpp>

#include "clips/automation/automation.h"
#include "clips/db/retry.h"
#include "lib/app.h"
#include "logging/logging.h"

namespace clips::automation {
namespace {

constexpr std::string_view kTarget = "farrowlune::clips::automation";

}  // namespace

// A missing row is a successful false; only a database failure gives an error. Clips waiting in
// pending_clip_deletions still count as existing, because only the clips table is read.
util::Result<bool> clip_exists(const db::ClipsState& state, int64_t clip_id) {
    return db::run_db_op_retry(state, "clip_exists", [&](db::Connection& conn) -> util::Result<bool> {
        TRY_ASSIGN(auto row, conn.query_row("SELECT 1 FROM clips WHERE id = ?1",
                                            [](const db::Statement&) { return true; }, clip_id));
        return row.has_value();
    });
}

// Stricter than clip_exists: a row that is still in clips but also listed in
// pending_clip_deletions gives false. Takes no lock itself, so it suits a caller that already
// holds the connection.
bool clip_is_available_for_summary(db::Connection& conn, int64_t clip_id) {
    auto row = conn.query_row(
        "SELECT 1\n         FROM clips c\n         WHERE c.id = ?1\n           AND NOT EXISTS (\n"
        "               SELECT 1 FROM pending_clip_deletions pcd WHERE pcd.clip_id = c.id\n           )",
        [](const db::Statement&) { return true; }, clip_id);
    return row.ok() && row->has_value();
}

// Holds the state's lock for this one query, then hands the locked connection to the overload
// above.
bool clip_is_available_for_summary(const db::ClipsState& state, int64_t clip_id) {
    auto db = state.lock();
    return clip_is_available_for_summary(*db, clip_id);
}

// Three outcomes: nothing lets the job go on, the caller's own cancellation error means the row is
// gone, and "db_error" means the probe could not tell. Keeping the last two apart matters, since
// emit_summary_failure_events ends a cancelled clip quietly but reports a database error.
std::optional<SummaryError> clip_ai_preflight_error(const db::ClipsState& state, int64_t clip_id,
                                                    const SummaryError& cancellation) {
    util::Result<bool> exists = clip_exists(state, clip_id);
    if (!exists.ok()) {
        SummaryError e;
        e.error_type = "db_error";
        e.message = "Failed to check whether clip " + std::to_string(clip_id) + " exists: " + exists.error();
        return e;
    }
    if (*exists) return std::nullopt;
    return cancellation;
}

// The type string must stay equal to the one emit_summary_failure_events compares with; otherwise
// a deleted clip would be shown to the user as an AI error.
SummaryError summary_cancellation_error() {
    return SummaryError::make("clip_cancelled", "Summary generation cancelled because the clip was deleted.");
}

namespace detail {

// The probe waits for the database and may retry, so it runs on the blocking pool while the
// coroutine is suspended. Parameters are taken by value so that they live in the coroutine's frame
// across that wait.
runtime::Task<std::optional<SummaryError>> preflight_task(db::ClipsState state, int64_t clip_id,
                                                          SummaryError cancellation) {
    auto check = [state, clip_id, cancellation] { return clip_ai_preflight_error(state, clip_id, cancellation); };
    auto task = runtime::spawn_blocking(check);
    co_return co_await std::move(task);
}

}  // namespace detail

llm_queue::Preflight<SummaryError> clip_preflight(db::ClipsState state, int64_t clip_id, SummaryError cancellation) {
    // Not a coroutine itself: each look is a fresh task owning its copies.
    return [state = std::move(state), clip_id, cancellation = std::move(cancellation)] {
        // The captures are copied, not moved, so the same callable can be used again for the next
        // look.
        return detail::preflight_task(state, clip_id, cancellation);
    };
}

// try_emit hands back a text when it fails; that is logged and otherwise ignored, so callers need
// not handle it.
void emit_clip_summary_terminal(lib::App& app, int64_t clip_id) {
    if (auto failed = app.try_emit("clip-summary-generated", nlohmann::json{{"id", clip_id}}))
        logging::error(kTarget, "Failed to emit clip-summary-generated terminal event",
                       {logging::num("clip_id", clip_id), logging::str("emit_err", *failed)});
}

void emit_clip_summary_generated_error(lib::App& app, int64_t clip_id, std::string_view message) {
    nlohmann::json payload{{"id", clip_id}, {"error", std::string(message)}};
    if (auto failed = app.try_emit("clip-summary-generated", payload))
        logging::error(kTarget, "Failed to emit clip-summary-generated error event for clip_id " +
                                    std::to_string(clip_id) + ": " + llm::debug_quoted(*failed));
}

// The result tells the caller how to answer: generate_summary turns true into a successful empty
// reply and false into an error reply.
bool emit_summary_failure_events(lib::App& app, int64_t clip_id, std::string_view operation, const SummaryError& error) {
    if (error.error_type == "clip_cancelled") {
        emit_clip_summary_terminal(app, clip_id);
        return true;
    }
    nlohmann::json payload{{"operation", std::string(operation)},
                           {"clip_id", clip_id},
                           {"error_type", error.error_type},
                           {"message", error.message},
                           {"status_code", error.status_code}};
    // A failed "ai-error" is only logged, and the second event is still sent, because that one
    // ends the clip's loading state.
    if (auto failed = app.try_emit("ai-error", payload))
        logging::error(kTarget, "Failed to emit summary ai-error event",
                       {logging::num("clip_id", clip_id), logging::str("emit_error", *failed),
                        logging::str("operation", operation)});
    emit_clip_summary_generated_error(app, clip_id, error.message);
    return false;
}

}  // namespace clips::automation
