// The reading-progress commands and the daily activity of the library. The
// two writes are retried database operations announced with
// "reading-progress-updated" once the lock is released; the reads take the
// connection's lock directly.

#include "clips/crud.h"
#include "clips/db/retry.h"
#include "clips/mod.h"
#include "lib/commands.h"
#include "util/json_util.h"

namespace clips {
namespace {

using db::ClipsState;
using lib::Reply;

void announce_progress(lib::App& app, const ReadingProgressUpdatedPayload& p) {
    app.emit_quietly("reading-progress-updated", nlohmann::json(to_json(p)));
}

Reply save_reading_progress(lib::Invocation& inv) {
    const int64_t clip_id = inv.get<int64_t>("clipId");
    const int64_t current = inv.get<int64_t>("currentIndex");
    const int64_t total = inv.get<int64_t>("total");
    // Checked before the state is fetched, so a refused pair of numbers costs no lock and no
    // retry.
    if (auto s = validate_reading_progress(current, total); !s.ok()) return lib::err_reply(s.error());
    auto state = inv.state<ClipsState>();
    // The operation may run more than once, so it must hold nothing but the database work; an
    // event emitted inside it could go out for an attempt that failed.
    auto max_index = db::run_db_op_retry(*state, "save_reading_progress", [&](db::Connection& conn) {
        return save_reading_progress_core(conn, current, total, clip_id);
    });
    if (!max_index.ok()) return lib::err_reply(max_index.error());
    // The fields are filled by position and are all integers, so a swapped pair would still
    // compile. The order is clip id, current index, highest index as returned by the core
    // function, total.
    announce_progress(inv.app(), {clip_id, current, *max_index, total});
    return lib::ok_reply();
}

Reply reset_reading_progress(lib::Invocation& inv) {
    const int64_t clip_id = inv.get<int64_t>("clipId");
    auto state = inv.state<ClipsState>();
    auto s = db::run_db_op_retry(*state, "reset_reading_progress",
                                 [&](db::Connection& conn) { return reset_reading_progress_core(conn, clip_id); });
    if (!s.ok()) return lib::err_reply(s.error());
    // Zeros, although the columns now hold NULL: listeners show no progress.
    announce_progress(inv.app(), {clip_id, 0, 0, 0});
    return lib::ok_reply();
}

Reply get_reading_progress(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    // The error is a placeholder: the result has to outlive the inner block, whose end releases
    // the lock before the reply is built.
    util::Result<ReadingProgress> p = util::err("");
    {
        auto conn = state->lock();
        p = get_reading_progress_core(*conn, inv.get<int64_t>("clipId"));
    }
    if (!p.ok()) return lib::err_reply(p.error());
    return lib::ok_ordered(to_json(*p));
}

Reply get_daily_activity(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    util::Result<std::vector<crud::ClipsDailyActivity>> days = util::err("");
    {
        // The lock covers the query alone; turning the days into JSON happens after the block,
        // when other users of the connection can proceed.
        auto conn = state->lock();
        days = crud::get_daily_activity_core(*conn);
    }
    if (!days.ok()) return lib::err_reply(days.error());
    return lib::ok_ordered(util::to_json_array(*days));
}

}  // namespace

FARROWLUNE_COMMANDS(register_clip_progress_commands) {
    table.attach_blocking("save_reading_progress", save_reading_progress);
    table.attach_blocking("reset_reading_progress", reset_reading_progress);
    table.attach_blocking("get_reading_progress", get_reading_progress);
    table.attach_blocking("get_daily_activity", get_daily_activity);
}

}  // namespace clips
