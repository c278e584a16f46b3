// The clip commands: adding a clip, reading clips one by one, by ids and page
// by page, counting and looking up, editing title, content and summary,
// bumping, the database diagnostics and the paused tag generation. Async
// bodies run their database work on the blocking pool; none holds the
// connection's lock while it emits an event or awaits the embedding.

#include "clips/crud.h"
#include "clips/db/retry.h"
#include "clips/feature_embedding.h"
#include "clips/mod.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "runtime/runtime.h"
#include "score_persistence/score_persistence.h"
#include "util/json_util.h"
#include "util/text.h"

namespace clips {
namespace {

using db::ClipsState;
using lib::Reply;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "farrowlune::clips";

// Folds three outcomes into two reply kinds: an error becomes an error reply, while a missing
// value is still a success, only without a value. A present value counts even when it is empty
// text, so a clip with an empty body answers "" and an unknown id answers nothing.
template <class T>
Reply from_optional(util::Result<std::optional<T>> r) {
    if (!r.ok()) return lib::err_reply(r.error());
    return *r ? lib::ok_reply(json(**r)) : lib::ok_reply();
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Reply> add_clip(std::shared_ptr<lib::Invocation> inv) {
    // The invocation arrives as a shared pointer held by value, so it stays alive across both
    // suspensions below.
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();
    // `read_later` and the two media fields are not filled from the arguments. A clip added here
    // therefore starts archived, and adding a known address again refreshes it without asking for
    // a new embedding.
    crud::AddClipParams params;
    params.url = inv->get<std::string>("url");
    params.title = inv->get<std::string>("title");
    params.markdown = inv->opt<std::string>("markdown").value_or("");
    params.og_image = inv->opt<std::string>("ogImage");
    params.oembed_url = inv->opt<std::string>("oembedUrl");
    params.published_at = inv->opt<int64_t>("publishedAt");

    // The closure owns copies because it runs on a pool thread. They are const inside it, so a
    // repeated attempt starts from the same input as the first.
    auto save = [state, params] {
        return db::run_db_op_retry(*state, "add_clip",
                                   [&](db::Connection& conn) { return crud::add_clip_core(conn, params); });
    };
    auto save_task = runtime::spawn_blocking(save);
    util::Result<crud::AddClipOutcome> outcome = co_await std::move(save_task);
    // Leaving here keeps the event and the profile mark below for saves that were really stored.
    if (!outcome.ok()) co_return lib::err_reply(outcome.error());

    // The reply waits for the vector, so a listener of "clip-added" finds it.
    if (outcome->embedding_request) {
        // Only the end of the embedding step is awaited and no result is read from it, so the
        // reply reports the save alone.
        auto embed_task = crud::complete_embedding_request(*state, *outcome->embedding_request);
        co_await std::move(embed_task);
    }
    // `isNew` tells an insert from a refresh. `oembedUrl` is the address from the request, or
    // null, and not the stored column, which the save may have cleared or kept from earlier.
    app.emit_quietly("clip-added", json{{"id", outcome->clip_id},
                                        {"isNew", outcome->created},
                                        {"title", params.title},
                                        {"oembedUrl", util::json_or_null(params.oembed_url)}});
    score_persistence::mark_profile_dirty(app);
    co_return lib::ok_reply(outcome->clip_id);
}

// Paused: the arguments are accepted and dropped; the key goes nowhere.
runtime::Task<Reply> generate_clip_tags(std::shared_ptr<lib::Invocation> inv) {
    logging::info(kTarget, "AI tag generation paused: source retained but disabled",
                  {logging::num("clip_id", inv->get<int64_t>("clipId"))});
    co_return lib::ok_ordered(ordered_json::array());
}

// A constant empty list; neither the arguments nor the database are looked at.
runtime::Task<Reply> get_pinned_clips(std::shared_ptr<lib::Invocation>) { co_return lib::ok_ordered(ordered_json::array()); }
#pragma GCC diagnostic pop

// Absent arguments are passed on as empty optionals, because the core holds the defaults. The lock
// lasts until the return, so the JSON is built under it as well.
Reply get_clips(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    auto clips = crud::get_clips_core(*db, inv.opt<int32_t>("limit"), inv.opt<int32_t>("offset"),
                                      inv.opt<std::string>("sortBy"));
    if (!clips.ok()) return lib::err_reply(clips.error());
    return lib::ok_ordered(util::to_json_array(*clips));
}

// A clip that does not exist is a success without a value, so callers must tell that apart from an
// error reply.
Reply get_clip(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    auto clip = crud::get_clip_core(*db, inv.get<int64_t>("clipId"));
    if (!clip.ok()) return lib::err_reply(clip.error());
    return *clip ? lib::ok_ordered(types::to_json(**clip)) : lib::ok_reply();
}

Reply get_clip_content(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    return from_optional(crud::get_clip_content_core(*db, inv.get<int64_t>("clipId")));
}

Reply get_clip_summary(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    return from_optional(crud::get_clip_summary_core(*db, inv.get<int64_t>("clipId")));
}

// The text is stored untrimmed and no event is emitted. An id without a clip also answers success,
// since an UPDATE that matches no row is not an error.
Reply save_clip_summary(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    return lib::from_status(
        crud::save_clip_summary_core(*db, inv.get<int64_t>("clipId"), inv.get<std::string>("summary")));
}

Reply get_clip_count(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    return lib::from_result(crud::get_clip_count_core(*db));
}

// Takes no lock of its own: the function called locks the state itself and must not be entered
// with the lock held.
Reply check_clip_exists(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return from_optional(crud::check_clip_exists_internal(*state, inv.get<std::string>("url")));
}

// The trimmed title is what gets checked, stored and emitted: "  Hello " becomes "Hello", and a
// title of blanks is refused before the lock is taken.
Reply update_clip_title(lib::Invocation& inv) {
    const int64_t clip_id = inv.get<int64_t>("clipId");
    const std::string raw = inv.get<std::string>("title");
    const std::string title(util::trim_white_space(raw));
    if (title.empty()) return lib::err_reply("Title cannot be empty");
    auto state = inv.state<ClipsState>();
    // Declared outside the block so that the status outlives the lock, which ends with the inner
    // scope.
    util::Status stored;
    {
        auto db = state->lock();
        stored = crud::update_clip_title_core(*db, clip_id, title);
    }
    if (!stored.ok()) return lib::err_reply(stored.error());
    // After the lock is released: a listener in the core may use the database.
    inv.app().emit_quietly("clip-updated", json{{"id", clip_id}, {"title", title}});
    // Logs the length in characters, not the title itself.
    logging::debug(kTarget, "Clip title updated",
                   {logging::num("clip_id", clip_id), logging::num("title_len", static_cast<uint64_t>(util::char_count(title)))});
    return lib::ok_reply();
}

Reply update_clip_content(lib::Invocation& inv) {
    const int64_t clip_id = inv.get<int64_t>("clipId");
    auto state = inv.state<ClipsState>();
    // The starting error is only a placeholder; the block below overwrites it before it is read.
    util::Result<std::optional<int64_t>> published_at = util::err("");
    {
        auto db = state->lock();
        published_at = crud::update_clip_content_core(*db, clip_id, inv.get<std::string>("content"),
                                                      inv.opt<std::string>("oembedUrl"), inv.opt<int64_t>("publishedAt"));
    }
    // An unknown id ends here, so no event goes out for it. From here on `published_at` is the
    // time the row holds after the update and not the argument: with 100 stored and 200 passed in,
    // the event carries 100.
    if (!published_at.ok()) return lib::err_reply(published_at.error());
    // After the lock is released: a listener in the core may use the database.
    inv.app().emit_quietly("clip-updated",
                           json{{"id", clip_id},
                                {"contentUpdated", true},
                                {"publishedAt", util::json_or_null(*published_at)}});
    logging::debug(kTarget, "📝 Clip content updated: id=" + std::to_string(clip_id));
    return lib::ok_reply();
}

// Hands over the state itself rather than a locked connection. The function's name differs from
// the command's so that it does not clash with `clips::get_db_debug_stats`, which it calls.
Reply db_debug_stats(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::ok_ordered(to_json(clips::get_db_debug_stats(*state)));
}

// Synchronous: these run on the user-interface thread.

Reply get_clips_by_ids(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto ids = inv.get<std::vector<int64_t>>("ids");
    // The reply may be shorter than the request: for ids 7, 3, 7, 99 with no clip 99 it holds
    // clips 7 and 3, so callers must match by id and not by position.
    auto clips = crud::get_clips_by_ids(*state, ids);
    if (!clips.ok()) return lib::err_reply(clips.error());
    return lib::ok_ordered(util::to_json_array(*clips));
}

Reply get_read_later_ids(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::from_result(crud::get_read_later_ids(*state));
}

// Passes the state unlocked, because the retry helper supplies the connection for each attempt.
// Capturing the id by reference is enough, as the call finishes before this function returns.
Reply bump_clip(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    const int64_t clip_id = inv.get<int64_t>("clipId");
    return lib::from_status(
        db::run_db_op_retry(*state, "bump_clip", [&](db::Connection& conn) { return crud::bump_clip_core(conn, clip_id); }));
}

}  // namespace

// The strings are the names callers use, so renaming a function here is free and renaming a string
// is not. Coroutines taking a shared invocation go to `attach_async`. Handlers taking a plain
// reference fit both `attach_blocking` and `attach_sync`, so for them the choice of call alone
// decides the thread; slow database work belongs with the former.
FARROWLUNE_COMMANDS(register_clip_commands) {
    table.attach_async("add_clip", add_clip);
    table.attach_blocking("get_clips", get_clips);
    table.attach_blocking("get_clip", get_clip);
    table.attach_blocking("get_clip_content", get_clip_content);
    table.attach_blocking("get_clip_summary", get_clip_summary);
    table.attach_blocking("save_clip_summary", save_clip_summary);
    table.attach_async("get_pinned_clips", get_pinned_clips);
    table.attach_blocking("get_clip_count", get_clip_count);
    table.attach_blocking("check_clip_exists", check_clip_exists);
    table.attach_blocking("update_clip_title", update_clip_title);
    table.attach_blocking("update_clip_content", update_clip_content);
    table.attach_blocking("get_db_debug_stats", db_debug_stats);
    table.attach_async("generate_clip_tags", generate_clip_tags);
    table.attach_sync("get_clips_by_ids", get_clips_by_ids);
    table.attach_sync("get_read_later_ids", get_read_later_ids);
    table.attach_sync("bump_clip", bump_clip);
}

}  // namespace clips
