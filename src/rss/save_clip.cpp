// The command that turns a feed item into a Read Later or starred clip.
#include "rss/save_clip.h"

#include "clips/automation/automation.h"
#include "clips/crud.h"
#include "clips/db/retry.h"
#include "clips/feature_embedding.h"
#include "config/app_config.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "rss/record_reader.h"
#include "rss/text.h"
#include "runtime/runtime.h"
#include "score_persistence/score_persistence.h"
#include "url_resolver/url_resolver.h"
#include "util/json_util.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;
using lib::Reply;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "farrowlune::rss";

// A copy of the item's row, so the database lock can be released before the link is resolved over
// the network.
struct StoredItem {
    std::string url;
    std::string title;
    std::optional<int64_t> published_at;
    std::optional<std::string> media_url;
    std::optional<std::string> media_type;
};

// An unknown id is an error, not an empty item.
util::Result<StoredItem> read_item(Connection& conn, int64_t item_id) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT url, title, summary, published_at, media_url, media_type "
                                          "FROM feed_items WHERE id = ?1"));
    TRY_STATUS(st.bind(1, item_id));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return util::err(Connection::no_rows_text());
    // The numbers are positions in the SELECT list, so published_at is 3; a change to that list
    // must be matched here. The optional columns keep NULL apart from an empty text or a zero.
    return StoredItem{st.column_text(0), st.column_text(1), st.column<std::optional<int64_t>>(3),
                      st.column<std::optional<std::string>>(4), st.column<std::optional<std::string>>(5)};
}

// What the later steps need from the storing operation, carried out of it by value because they
// run after the connection is released.
struct Stored {
    int64_t clip_id = 0;
    bool is_new = false;
    std::string title;
    std::optional<clips::EmbeddingRequest> embedding_request;
};

// May run more than once for one request, as the retry helper calls it again. It therefore changes
// none of its inputs and builds the parameters afresh on each attempt.
util::Result<Stored> store_clip(Connection& conn, const SaveFeedItemAsClipArgs& args, const StoredItem& item,
                                const std::string& clean_item_title, const std::string& resolved_url) {
    clips::crud::AddClipParams p;
    p.url = resolved_url;
    // A title in the request wins whenever it is present, even if empty, and is cleaned like the
    // item's own, which the caller has already cleaned.
    p.title = args.title ? clean_feed_title(*args.title) : clean_item_title;
    p.markdown = args.content.value_or("");
    p.og_image = args.og_image;
    p.oembed_url = args.oembed_url;
    // The presence of the value decides, not its size: a requested time of 0 still overrides the
    // item's time.
    p.published_at = args.published_at ? args.published_at : item.published_at;
    p.media_url = item.media_url;
    p.media_type = item.media_type;
    p.read_later = args.is_read_later;
    TRY_ASSIGN(clips::crud::AddClipOutcome outcome, clips::crud::add_clip_core(conn, p));
    // Starring also puts the clip in Read Later and takes it out of the archive. COALESCE keeps an
    // earlier Read Later time: at now = 900, a clip with read_later_at 500 ends with starred_at
    // 900 and read_later_at 500, while one with NULL gets 900 for both.
    if (args.is_starred) {
        int64_t now = clips::db::now_unix_secs();
        TRY_STATUS(conn.execute("UPDATE clips SET starred_at = ?1, read_later_at = COALESCE(read_later_at, ?2), "
                                "archived_at = NULL WHERE id = ?3",
                                now, now, outcome.clip_id));
    }
    // Links the item whether the clip is new or was already there. The link also exempts the item
    // from the retention clean-up, which deletes only rows whose clip_id is NULL.
    TRY_STATUS(conn.execute("UPDATE feed_items SET clip_id = ?1 WHERE id = ?2", outcome.clip_id, args.item_id));
    // The title can be moved out because the parameters are not used again; it is the title handed
    // to add_clip_core, not one read back from the database.
    return Stored{outcome.clip_id, outcome.created, std::move(p.title), std::move(outcome.embedding_request)};
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Reply> save_feed_item_as_clip(std::shared_ptr<lib::Invocation> inv) {
    auto args = inv->record<SaveFeedItemAsClipArgs>("args");
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();
    logging::info(kTarget, "save_feed_item_as_clip called",
                  {logging::num("item_id", args.item_id), logging::str("og_image", args.og_image.value_or("None"))});

    // Runs on the blocking pool and drops the lock on return, so no lock is held during the
    // network wait that follows.
    auto read = [state, id = args.item_id] {
        auto db = state->lock();
        return read_item(*db, id);
    };
    auto read_task = runtime::spawn_blocking(read);
    util::Result<StoredItem> item = co_await std::move(read_task);
    if (!item.ok()) co_return lib::err_reply("Failed to fetch feed item info: " + item.error());
    std::string clean_title = clean_feed_title(item->title);

    // Must come before the store, because the clip is stored under the resolved address. Doing it
    // outside the retried operation also means that a database retry does not repeat the network
    // request.
    auto resolve_task = url_resolver::resolve_url(*state->http_client, item->url);
    std::string resolved = co_await std::move(resolve_task);
    if (resolved != item->url)
        logging::info(kTarget, "URL resolved for clipping",
                      {logging::str("original", item->url), logging::str("resolved", resolved)});

    // One copy of the settings, so the test for the automatic pipeline and the flags passed to it
    // agree even if the settings change meanwhile.
    config::AppConfig cfg = config::load_app_config(app);

    // The outer closure owns copies of its data because it runs on a pool thread; the inner one
    // may capture by reference, as it is called while the outer one is still running.
    auto store = [state, args, stored_item = *item, clean_title, resolved] {
        return clips::db::run_db_op_retry(*state, "save_feed_item_as_clip", [&](Connection& conn) {
            return store_clip(conn, args, stored_item, clean_title, resolved);
        });
    };
    auto store_task = runtime::spawn_blocking(store);
    util::Result<Stored> stored = co_await std::move(store_task);
    if (!stored.ok()) co_return lib::err_reply(stored.error());

    // Awaited before the reload, so that the status is read, interest score included, after the
    // embedding step has ended. No request means there is nothing to complete.
    if (stored->embedding_request) {
        auto embed_task = clips::crud::complete_embedding_request(*state, *stored->embedding_request);
        co_await std::move(embed_task);
    }

    // Reads the times back instead of deriving them from the arguments: a clip that already
    // existed may carry earlier values, as with the Read Later time that starring preserves.
    auto reload = [state, id = stored->clip_id] {
        return clips::db::run_db_op_retry(*state, "reload_saved_clip_emit_state",
                                          [&](Connection& conn) { return load_saved_clip_emit_state(conn, id); });
    };
    auto reload_task = runtime::spawn_blocking(reload);
    util::Result<SavedClipEmitState> status = co_await std::move(reload_task);
    if (!status.ok()) co_return lib::err_reply(status.error());

    // Sent for new and existing clips alike, and before "clip-added". Absent values are written as
    // null, so the keys are present in each event.
    ordered_json updated;
    updated["id"] = stored->clip_id;
    updated["starredAt"] = util::json_or_null(status->starred_at);
    updated["readLaterAt"] = util::json_or_null(status->read_later_at);
    updated["archivedAt"] = util::json_or_null(status->archived_at);
    updated["interestScore"] = util::json_or_null(status->interest_score);
    updated["publishedAt"] = util::json_or_null(status->published_at);
    app.emit_quietly("clip-updated", updated);
    logging::info(kTarget, "Saved feed item as clip",
                  {logging::num("item_id", args.item_id), logging::num("clip_id", stored->clip_id),
                   logging::boolean("is_new", stored->is_new)});

    ordered_json added;
    added["id"] = stored->clip_id;
    added["isNew"] = stored->is_new;
    added["fromFeed"] = true;
    added["feedItemId"] = args.item_id;
    added["ogImage"] = util::json_or_null(args.og_image);
    added["title"] = stored->title;
    // Copied from the first event so that both report the same status from the one reload.
    added["readLaterAt"] = updated["readLaterAt"];
    added["starredAt"] = updated["starredAt"];
    added["archivedAt"] = updated["archivedAt"];
    added["publishedAt"] = updated["publishedAt"];
    added["interestScore"] = updated["interestScore"];
    app.emit_quietly("clip-added", added);
    // Started before the profile mark, whose "user-signals-changed" starts
    // the vault export: that export waits for the clip's jobs to be planned.
    if (cfg.enable_summary_feature || cfg.enable_perspectives_feature)
        clips::automation::spawn_auto_ai_pipeline(app, *state, stored->clip_id, cfg.enable_summary_feature,
                                                  cfg.enable_perspectives_feature);
    score_persistence::mark_profile_dirty(app);

    ordered_json reply;
    reply["clipId"] = stored->clip_id;
    reply["isNew"] = stored->is_new;
    reply["title"] = stored->title;
    reply["ogImage"] = util::json_or_null(args.og_image);
    reply["publishedAt"] = util::json_or_null(status->published_at);
    // The reply narrows the score to float, so a stored 0.1 becomes about 0.10000000149, while the
    // events start from the stored double. A receiver should not test the two for equality.
    reply["interestScore"] = status->interest_score ? ordered_json(static_cast<float>(*status->interest_score))
                                                    : ordered_json(nullptr);
    co_return lib::ok_ordered(std::move(reply));
}
#pragma GCC diagnostic pop

}  // namespace

// The conversion that nlohmann::json finds by argument type. The item id and both flags are
// required; the other fields are optional, which is what lets store_clip tell an absent title or
// time from a given one.
void from_json(const nlohmann::json& j, SaveFeedItemAsClipArgs& a) {
    using namespace config::detail;
    detail::read_record([&] {
        // This list names the same fields as the reads below; a new field has to be added in both
        // places.
        detail::RecordFields r(j, "SaveFeedItemAsClipArgs",
                               {"itemId", "isReadLater", "isStarred", "content", "title", "ogImage", "oembedUrl",
                                "publishedAt"});
        a.item_id = r.required("itemId", read_i64);
        a.is_read_later = r.required("isReadLater", read_bool);
        a.is_starred = r.required("isStarred", read_bool);
        a.content = r.optional("content", read_text);
        a.title = r.optional("title", read_text);
        a.og_image = r.optional("ogImage", read_text);
        a.oembed_url = r.optional("oembedUrl", read_text);
        a.published_at = r.optional("publishedAt", read_i64);
    });
}

// A clip that has vanished since it was stored gives an error, not a status full of nulls. The
// column numbers follow the SELECT list, not the struct, which declares published_at before
// interest_score.
util::Result<SavedClipEmitState> load_saved_clip_emit_state(Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT starred_at, read_later_at, archived_at, interest_score, published_at "
                                          "FROM clips WHERE id = ?1"));
    TRY_STATUS(st.bind(1, clip_id));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return util::err(Connection::no_rows_text());
    SavedClipEmitState s;
    s.starred_at = st.column<std::optional<int64_t>>(0);
    s.read_later_at = st.column<std::optional<int64_t>>(1);
    s.archived_at = st.column<std::optional<int64_t>>(2);
    s.interest_score = st.column<std::optional<double>>(3);
    s.published_at = st.column<std::optional<int64_t>>(4);
    return s;
}

FARROWLUNE_COMMANDS(register_save_feed_item_commands) { table.attach_async("save_feed_item_as_clip", save_feed_item_as_clip); }

}  // namespace rss
