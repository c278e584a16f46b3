// The highlight commands. Each runs its database work as one named
// operation of run_db_op_retry; the two writers send "clip-updated" after it
// has returned, with the lock released. Highlights are no interest signal:
// nothing here marks the profile dirty or touches the clip's row.

#include "clips/db/retry.h"
#include "clips/highlights.h"
#include "lib/commands.h"
#include "util/json_util.h"
#include "util/text.h"

namespace clips {
namespace {

using db::ClipsState;
using db::Connection;
using lib::Reply;
using nlohmann::json;

// Arguments are read before the database is touched, and the blank-text test below is the one
// add_highlight_core relies on, since the core stores whatever it is given.
Reply add_highlight(lib::Invocation& inv) {
    const int64_t clip_id = inv.get<int64_t>("clipId");
    const std::string text = inv.get<std::string>("text");
    const int64_t start = inv.get<int64_t>("startOffset");
    const int64_t end = inv.get<int64_t>("endOffset");
    // The test looks at a trimmed copy or view and leaves the text alone, so " a " passes and is
    // stored with its spaces, while "   " is refused.
    if (util::trim_white_space(text).empty()) return lib::err_reply("Highlight text cannot be empty");
    auto state = inv.state<ClipsState>();
    auto added = db::run_db_op_retry(*state, "add_highlight", [&](Connection& conn) {
        // The time is taken inside the operation, so a retried attempt stamps the second in which
        // it runs, not that of the first try.
        return highlights::add_highlight_core(conn, clip_id, text, start, end, db::now_unix_secs());
    });
    if (!added.ok()) return lib::err_reply(added.error());
    // No query is needed for the flag: the insert has just succeeded, so the clip has at least
    // this highlight.
    inv.app().emit_quietly("clip-updated", json{{"hasHighlight", true}, {"id", clip_id}});
    return lib::ok_ordered(types::to_json(*added));
}

// The three statements are one operation: a retried attempt starts from the
// savepoint of the failed one, so it finds the highlight it is deleting.
Reply delete_highlight(lib::Invocation& inv) {
    const int64_t highlight_id = inv.get<int64_t>("highlightId");
    auto state = inv.state<ClipsState>();
    auto deleted = db::run_db_op_retry(*state, "delete_highlight", [&](Connection& conn) {
        return highlights::delete_highlight_core(conn, highlight_id);
    });
    if (!deleted.ok()) return lib::err_reply(deleted.error());
    // The flag was counted after the deletion: a clip that had two highlights is announced with
    // true, one that lost its last with false.
    inv.app().emit_quietly("clip-updated",
                           json{{"hasHighlight", deleted->clip_has_highlight}, {"id", deleted->clip_id}});
    return lib::ok_reply();
}

// Synchronous: these run on the user-interface thread.

Reply get_highlights_for_clip(lib::Invocation& inv) {
    const int64_t clip_id = inv.get<int64_t>("clipId");
    auto state = inv.state<ClipsState>();
    // The span borrows the local clip_id for a list of one, which works because the operation has
    // finished before this function returns.
    return lib::from_records(db::run_db_op_retry(*state, "get_highlights_for_clip", [&](Connection& conn) {
        return highlights::query_highlights_for_clips(conn, std::span<const int64_t>(&clip_id, 1));
    }));
}

Reply get_highlights_for_clips(lib::Invocation& inv) {
    const auto clip_ids = inv.get<std::vector<int64_t>>("clipIds");
    auto state = inv.state<ClipsState>();
    // The store function runs its own named operation and takes the lock itself, so this call is
    // not wrapped in run_db_op_retry as its neighbours are.
    return lib::from_records(highlights::get_highlights_for_clips(*state, clip_ids));
}

Reply get_highlights_timeline(lib::Invocation& inv) {
    const int64_t limit = inv.get<int64_t>("limit");
    const int64_t offset = inv.get<int64_t>("offset");
    auto state = inv.state<ClipsState>();
    // Limit and offset reach SQLite unclamped: a negative limit means no limit and a negative
    // offset counts as zero.
    return lib::from_records(db::run_db_op_retry(*state, "get_highlights_timeline", [&](Connection& conn) {
        return highlights::get_highlights_timeline_core(conn, limit, offset);
    }));
}

Reply get_highlight_context(lib::Invocation& inv) {
    const int64_t highlight_id = inv.get<int64_t>("highlightId");
    auto state = inv.state<ClipsState>();
    auto ctx = db::run_db_op_retry(*state, "get_highlight_context", [&](Connection& conn) {
        return highlights::get_highlight_context_core(conn, highlight_id);
    });
    // An unknown highlight id arrives here as an error, so the caller gets an error reply and not
    // an empty context.
    if (!ctx.ok()) return lib::err_reply(ctx.error());
    return lib::ok_ordered(types::to_json(*ctx));
}

Reply get_highlights_count(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::from_result(db::run_db_op_retry(
        *state, "get_highlights_count", [](Connection& conn) { return highlights::get_highlights_count_core(conn); }));
}

}  // namespace

// The two writers are attached as blocking commands and the five readers as synchronous ones, so
// slow work added to a reader would hold up the user interface.
FARROWLUNE_COMMANDS(register_highlight_commands) {
    table.attach_blocking("add_highlight", add_highlight);
    table.attach_blocking("delete_highlight", delete_highlight);
    table.attach_sync("get_highlights_for_clip", get_highlights_for_clip);
    table.attach_sync("get_highlights_for_clips", get_highlights_for_clips);
    table.attach_sync("get_highlights_timeline", get_highlights_timeline);
    table.attach_sync("get_highlight_context", get_highlight_context);
    table.attach_sync("get_highlights_count", get_highlights_count);
}

}  // namespace clips
