// The deletion commands: the undoable requests with their undo and the
// finaliser run on demand, and the immediate single and batch deletions.
// Async bodies do their database work on the blocking pool and await the
// job cancellation only after the connection's lock is released.

#include "clips/crud.h"
#include "clips/db/retry.h"
#include "clips/pending_deletions.h"
#include "lib/commands.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"
#include "runtime/runtime.h"
#include "score_persistence/score_persistence.h"
#include "util/json_util.h"

namespace clips {
namespace {

using db::ClipsState;
using lib::Reply;
using nlohmann::json;
namespace pd = pending_deletions;

constexpr std::string_view kTarget = "farrowlune::clips";
constexpr size_t kMaxClipsPerBatch = 100;

struct Requested {
    std::vector<int64_t> accepted;
    int64_t expires_at = 0;
};

// The request under the connection's lock, taken directly (no retry). The
// window starts when the rows are written, rounded up to the next whole
// second: a request that waited for the lock, or came late in a second,
// still leaves its clips five full seconds before any finaliser pass (its
// own timer's or another request's) may take them, and the front end counts
// its undo toast from the key press, before this.
runtime::Task<util::Result<Requested>> request_pending(std::shared_ptr<ClipsState> state, std::vector<int64_t> ids) {
    auto job = [state, ids]() -> util::Result<Requested> {
        auto conn = state->lock();
        const int64_t now = db::now_unix_secs_rounded_up();
        TRY_ASSIGN(auto accepted, pd::request_clip_deletions_core(*conn, ids, now, pd::kUndoWindowSecs));
        return Requested{std::move(accepted), now + pd::kUndoWindowSecs};
    };
    auto task = runtime::spawn_blocking(job);
    co_return co_await std::move(task);
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Reply> request_clip_deletions(std::shared_ptr<lib::Invocation> inv) {
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();
    auto request = request_pending(state, inv->get<std::vector<int64_t>>("clipIds"));
    auto requested = co_await std::move(request);
    if (!requested.ok()) co_return lib::err_reply(requested.error());
    const std::vector<int64_t>& accepted = requested->accepted;
    if (accepted.empty()) co_return lib::ok_reply(0);
    auto cancel = llm_queue::cancel_clip_jobs_for_clips(app, accepted);
    co_await std::move(cancel);
    pd::emit_pending_events(app, accepted, requested->expires_at);
    pd::schedule_finalize(app, *state, requested->expires_at);
    const auto count = static_cast<uint64_t>(accepted.size());
    logging::debug(kTarget, "Clips entered pending deletion", {logging::num("count", count)});
    co_return lib::ok_reply(count);
}

runtime::Task<Reply> request_clip_deletion(std::shared_ptr<lib::Invocation> inv) {
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();
    const int64_t clip_id = inv->get<int64_t>("clipId");
    auto request = request_pending(state, {clip_id});
    auto requested = co_await std::move(request);
    if (!requested.ok()) co_return lib::err_reply(requested.error());
    if (requested->accepted.empty()) co_return lib::ok_reply();
    auto cancel = llm_queue::cancel_clip_jobs(app, clip_id);
    co_await std::move(cancel);
    pd::emit_pending_events(app, requested->accepted, requested->expires_at);
    pd::schedule_finalize(app, *state, requested->expires_at);
    logging::debug(kTarget, "Clip entered pending deletion", {logging::num("clip_id", clip_id)});
    co_return lib::ok_reply();
}

runtime::Task<Reply> delete_clip(std::shared_ptr<lib::Invocation> inv) {
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();
    const int64_t clip_id = inv->get<int64_t>("clipId");
    auto job = [state, clip_id] {
        return db::run_db_op_retry(*state, "delete_clip",
                                   [&](db::Connection& conn) { return crud::delete_clip_core(conn, clip_id); });
    };
    auto task = runtime::spawn_blocking(job);
    util::Result<std::optional<crud::LinkedFeedItem>> item = co_await std::move(task);
    if (!item.ok()) co_return lib::err_reply(item.error());
    auto cancel = llm_queue::cancel_clip_jobs(app, clip_id);
    co_await std::move(cancel);
    logging::info(kTarget, "Deleted clip", {logging::num("clip_id", clip_id)});
    json payload{{"id", clip_id}, {"clipId", clip_id}, {"feedItemId", nullptr}, {"feedInterestScore", nullptr}};
    if (*item) {
        payload["feedItemId"] = (*item)->feed_item_id;
        payload["feedInterestScore"] = json(util::json_f32((*item)->interest_score));
    }
    app.emit_quietly("clip-deleted", payload);
    score_persistence::mark_profile_dirty(app);
    co_return lib::ok_reply();
}

runtime::Task<Reply> delete_clips(std::shared_ptr<lib::Invocation> inv) {
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();
    auto ids = inv->get<std::vector<int64_t>>("clipIds");
    // Counted as sent, repeats included.
    if (ids.size() > kMaxClipsPerBatch)
        co_return lib::err_reply("Cannot delete more than " + std::to_string(kMaxClipsPerBatch) + " clips at once");
    if (ids.empty()) co_return lib::ok_reply(0);
    auto job = [state, ids] {
        return db::run_db_op_retry(*state, "delete_clips",
                                   [&](db::Connection& conn) { return crud::delete_clips_core(conn, ids); });
    };
    auto task = runtime::spawn_blocking(job);
    util::Result<int64_t> deleted = co_await std::move(task);
    if (!deleted.ok()) co_return lib::err_reply(deleted.error());
    auto cancel = llm_queue::cancel_clip_jobs_for_clips(app, ids);
    co_await std::move(cancel);
    logging::info(kTarget, "Deleted clips batch", {logging::num("count", *deleted)});
    app.emit_quietly("clips-deleted", json{{"ids", ids}, {"count", *deleted}});
    if (*deleted > 0) score_persistence::mark_profile_dirty(app);
    co_return lib::ok_reply(*deleted);
}
#pragma GCC diagnostic pop

// Synchronous: these run on the user-interface thread.

Reply finalize_expired_clip_deletions(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::from_result(pd::finalize_expired_clip_deletions_for_app(inv.app(), *state, db::now_unix_secs()));
}

Reply undo_clip_deletions(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::from_result(pd::undo_clip_deletions(inv.app(), *state, inv.get<std::vector<int64_t>>("clipIds")));
}

Reply undo_clip_deletion(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::from_status(pd::undo_clip_deletion(inv.app(), *state, inv.get<int64_t>("clipId")));
}

}  // namespace

FARROWLUNE_COMMANDS(register_clip_deletion_commands) {
    table.attach_async("request_clip_deletions", request_clip_deletions);
    table.attach_async("request_clip_deletion", request_clip_deletion);
    table.attach_async("delete_clip", delete_clip);
    table.attach_async("delete_clips", delete_clips);
    table.attach_sync("finalize_expired_clip_deletions", finalize_expired_clip_deletions);
    table.attach_sync("undo_clip_deletions", undo_clip_deletions);
    table.attach_sync("undo_clip_deletion", undo_clip_deletion);
}

}  // namespace clips
