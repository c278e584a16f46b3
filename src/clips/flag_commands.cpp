// The status-flag commands: the three toggles, the batch archive, the
// starred and Read Later lists, and the retired pin toggle. Each change runs
// as one retried database operation; its "clip-updated" and the profile
// marking follow once the connection's lock is released.

#include "clips/db/retry.h"
#include "clips/filters.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "score_persistence/score_persistence.h"
#include "util/json_util.h"

namespace clips {
namespace {

using db::ClipsState;
using lib::Reply;
using nlohmann::json;

constexpr std::string_view kTarget = "farrowlune::clips";
constexpr size_t kMaxClipsPerArchive = 100;
constexpr int32_t kDefaultListLimit = 30;

// An optional time as the log lines show it: "Some(1700000000)" or "None".
std::string debug_time(const std::optional<int64_t>& t) { return t ? "Some(" + std::to_string(*t) + ")" : "None"; }

json status_payload(int64_t clip_id, const char* state_key, bool state, const filters::ClipStatusTimestamps& t) {
    return json{{"id", clip_id},
                {state_key, state},
                {"starredAt", util::json_or_null(t.starred_at)},
                {"readLaterAt", util::json_or_null(t.read_later_at)},
                {"archivedAt", util::json_or_null(t.archived_at)}};
}

using ToggleFn = util::Result<filters::ToggleResult> (*)(db::Connection&, int64_t);

// The read, the change and the read-back are one operation, so a retry after
// a disk I/O error starts again from the state before the call: the flag
// flips once whatever failed on the first attempt.
util::Result<filters::ToggleResult> run_toggle(const ClipsState& state, const char* op, ToggleFn fn, int64_t clip_id) {
    return db::run_db_op_retry(state, op, [&](db::Connection& conn) { return fn(conn, clip_id); });
}

void announce(lib::App& app, int64_t clip_id, const char* state_key, const filters::ToggleResult& r) {
    app.emit_quietly("clip-updated", status_payload(clip_id, state_key, r.state, r.times));
    score_persistence::mark_profile_dirty(app);
}

Reply toggle_starred(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    const int64_t clip_id = inv.get<int64_t>("clipId");
    auto r = run_toggle(*state, "toggle_starred", filters::toggle_starred_internal, clip_id);
    if (!r.ok()) return lib::err_reply(r.error());
    announce(inv.app(), clip_id, "isStarred", *r);
    return lib::ok_reply(r->state);
}

Reply toggle_read_later(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    const int64_t clip_id = inv.get<int64_t>("clipId");
    logging::info(kTarget, "🔖 toggle_read_later called clip_id=" + std::to_string(clip_id));
    auto r = run_toggle(*state, "toggle_read_later", filters::toggle_read_later_internal, clip_id);
    if (!r.ok()) return lib::err_reply(r.error());
    logging::info(kTarget, std::string("🔖 toggle_read_later: done is_read_later=") + (r->state ? "true" : "false") +
                               ", read_later_at=" + debug_time(r->times.read_later_at));
    announce(inv.app(), clip_id, "isReadLater", *r);
    return lib::ok_reply(r->state);
}

Reply toggle_archived(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    const int64_t clip_id = inv.get<int64_t>("clipId");
    logging::info(kTarget, "📦 toggle_archived called clip_id=" + std::to_string(clip_id));
    auto r = run_toggle(*state, "toggle_archived", filters::toggle_archived_internal, clip_id);
    if (!r.ok()) return lib::err_reply(r.error());
    logging::info(kTarget, std::string("📦 toggle_archived: done is_archived=") + (r->state ? "true" : "false") +
                               ", archived_at=" + debug_time(r->times.archived_at) +
                               ", read_later_at=" + debug_time(r->times.read_later_at));
    announce(inv.app(), clip_id, "isArchived", *r);
    return lib::ok_reply(r->state);
}

Reply archive_clips(lib::Invocation& inv) {
    auto ids = inv.get<std::vector<int64_t>>("clipIds");
    // Counted as sent, repeats included.
    if (ids.size() > kMaxClipsPerArchive)
        return lib::err_reply("Cannot archive more than " + std::to_string(kMaxClipsPerArchive) + " clips at once");
    if (ids.empty()) return lib::ok_reply(json::array());
    auto state = inv.state<ClipsState>();
    // Filled by the attempt that succeeds. (Handing the list back through the
    // retry's result makes GCC 12 warn, wrongly, of a free of a non-heap
    // object when that result is destroyed.)
    std::vector<filters::ClipStatusUpdate> changed;
    auto done = db::run_db_op_retry(*state, "archive_clips", [&](db::Connection& conn) -> util::Status {
        TRY_ASSIGN(changed, filters::archive_clips_internal(conn, ids));
        return {};
    });
    if (!done.ok()) return lib::err_reply(done.error());
    json archived = json::array();
    for (const auto& u : changed) {
        inv.app().emit_quietly("clip-updated", status_payload(u.clip_id, "isArchived", true, u.times));
        archived.push_back(u.clip_id);
    }
    if (!changed.empty()) score_persistence::mark_profile_dirty(inv.app());
    return lib::ok_reply(archived);
}

using ListFn = util::Result<std::vector<Clip>> (*)(db::Connection&, int64_t, int64_t);

Reply list_flagged(lib::Invocation& inv, ListFn fn) {
    const int64_t limit = inv.opt<int32_t>("limit").value_or(kDefaultListLimit);
    const int64_t offset = inv.opt<int32_t>("offset").value_or(0);
    auto state = inv.state<ClipsState>();
    util::Result<std::vector<Clip>> clips = util::err("");
    {
        auto conn = state->lock();
        clips = fn(*conn, limit, offset);
    }
    if (!clips.ok()) return lib::err_reply(clips.error());
    return lib::ok_ordered(util::to_json_array(*clips));
}

Reply get_starred_clips(lib::Invocation& inv) { return list_flagged(inv, filters::get_starred_clips_internal); }
Reply get_read_later_clips(lib::Invocation& inv) { return list_flagged(inv, filters::get_read_later_clips_internal); }

// Pins are retired: nothing is read or stored.
Reply toggle_clip_pin(lib::Invocation&) { return lib::ok_reply(false); }

}  // namespace

FARROWLUNE_COMMANDS(register_clip_flag_commands) {
    table.attach_blocking("toggle_starred", toggle_starred);
    table.attach_blocking("toggle_read_later", toggle_read_later);
    table.attach_blocking("toggle_archived", toggle_archived);
    table.attach_blocking("archive_clips", archive_clips);
    table.attach_blocking("get_starred_clips", get_starred_clips);
    table.attach_blocking("get_read_later_clips", get_read_later_clips);
    table.attach_blocking("toggle_clip_pin", toggle_clip_pin);
}

}  // namespace clips
