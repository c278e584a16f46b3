// The commands of subscriptions, the feed list and mock feeds, and the
// single-feed fetch.
#include "clips/db/clips_state.h"
#include "feed_url_resolver/mod.h"
#include "lib/commands.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "rss/mod.h"
#include "rss/seams.h"
#include "rss/types.h"
#include "runtime/runtime.h"
#include "url/url.h"
#include "util/text.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;
using lib::Reply;

constexpr std::string_view kTarget = "farrowlune::rss";

// Runs one query and maps each row to a Feed. The optional parameter is bound as ?1, so it must be
// given exactly when the text uses ?1; one bind serves every place where ?1 stands. A failure in
// preparing, binding, stepping or mapping returns that error and drops the rows read so far. No
// rows gives an empty list, not an error.
util::Result<std::vector<Feed>> read_feeds(Connection& conn, std::string_view sql, const std::optional<std::string>& param) {
    TRY_ASSIGN(Statement st, conn.prepare(sql));
    if (param) TRY_STATUS(st.bind(1, *param));
    std::vector<Feed> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(Feed f, map_row_to_feed(st));
        out.push_back(std::move(f));
    }
    return out;
}

// Carries the same columns as the list queries, so that the shared row mapping works here too. A
// single feed has no search behind it, hence the NULL hit count. The aliases unread_count and
// search_hit_count have to stay alike in all these queries, whose column order is not the same
// everywhere.
constexpr const char* kFeedReadBack =
    "SELECT f.id, f.url, f.title, f.site_url, f.icon_url, f.last_fetched_at, f.created_at, f.is_enabled, "
    "(SELECT COUNT(*) FROM feed_items fi WHERE fi.feed_id = f.id AND fi.is_read = 0) as unread_count, "
    "f.folder_id, NULL as search_hit_count FROM feeds f WHERE f.id = ?1";

// Unlike read_feeds, a missing row is an error here. add_feed can meet it when the feed is removed
// between its insert and this read, because the lock is released in between.
util::Result<Feed> read_feed(Connection& conn, int64_t id) {
    TRY_ASSIGN(Statement st, conn.prepare(kFeedReadBack));
    TRY_STATUS(st.bind(1, id));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return util::err(Connection::no_rows_text());
    return map_row_to_feed(st);
}

// Runs detached from add_feed, so it holds its own ClipsState by value, while the app is only
// referenced and has to outlive the task. The event goes out after the embedding pass, so
// listeners refresh once that work is over. With nothing inserted the pass is skipped, but the
// event is still sent with a total of 0, which also covers a failed first fetch.
runtime::Task<void> after_register(lib::App& app, ClipsState state, uint64_t inserted, int64_t id) {
    if (inserted > 0) {
        auto pass = run_embedding_pass(app, state);
        co_await std::move(pass);
    }
    app.emit_quietly("feed-refresh-complete", {{"totalInserted", inserted}, {"id", id}});
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Reply> add_feed(std::shared_ptr<lib::Invocation> inv) {
    // The coroutine takes the invocation as a shared pointer by value, so it stays alive across
    // every suspension below.
    std::string entered = inv->get<std::string>("url");
    bool auto_fetch = inv->opt<bool>("autoFetch").value_or(true);
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();

    // When the resolver finds nothing, the entered text itself is tried as the feed address.
    // Trimming comes after that choice and so covers both cases.
    auto resolve_task = feed_url_resolver::try_resolve(entered);
    std::optional<std::string> resolved = co_await std::move(resolve_task);
    std::string address = std::string(util::trim_white_space(resolved ? *resolved : entered));

    // Parsing only checks the address; what gets stored and compared is the trimmed text, not the
    // parsed form. Two spellings of one address that differ in a single character therefore count
    // as two feeds.
    auto parsed = url::parse(address);
    if (!parsed.ok()) co_return lib::err_reply("Invalid feed URL: " + parsed.error());
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        co_return lib::err_reply("Invalid feed URL scheme: " + address);

    // Captures by value because it runs away from this coroutine. One lock covers the duplicate
    // check, the insert and last_insert_rowid: without it another caller could add the same
    // address after the check, or insert a row of its own and change the id read back.
    auto insert = [state, address, auto_fetch]() -> util::Result<int64_t> {
        auto db = state->lock();
        Connection& conn = *db;
        int64_t now = clips::db::now_unix_secs();
        TRY_ASSIGN(auto existing, conn.query_row("SELECT id FROM feeds WHERE url = ?1",
                                                 [](const Statement& st) { return st.column_int64(0); }, address));
        if (existing) return util::err("Feed already exists with id: " + std::to_string(*existing));
        TRY_STATUS(conn.execute("INSERT INTO feeds (url, created_at) VALUES (?1, ?2)", address, now));
        int64_t id = conn.last_insert_rowid();
        logging::info(kTarget, "Added new feed", {logging::num("id", id), logging::boolean("auto_fetch", auto_fetch)});
        return id;
    };
    // The lock lives only inside the lambda, so it is free again before the network fetch starts
    // and is not held across a co_await.
    auto insert_task = runtime::spawn_blocking(insert);
    util::Result<int64_t> inserted_id = co_await std::move(insert_task);
    if (!inserted_id.ok()) co_return lib::err_reply(inserted_id.error());
    int64_t id = *inserted_id;

    // The feed row is already stored at this point, so a failed fetch is only logged. The command
    // still succeeds, with inserted left at 0 and the feed lacking whatever the fetch would have
    // filled in.
    if (auto_fetch) {
        int32_t cap = max_items_per_refresh(app);
        auto fetch_task = fetch_feed_internal(app, *state, *state->http_client, id, cap);
        util::Result<FetchOutcome> fetched = co_await std::move(fetch_task);
        uint64_t inserted = 0;
        if (fetched.ok()) {
            inserted = fetched->inserted;
            logging::info(kTarget, "Fetch-on-Register completed", {logging::num("id", id), logging::num("inserted", inserted)});
        } else {
            logging::warn(kTarget, "Fetch-on-Register failed (feed registered without metadata)",
                          {logging::num("id", id), logging::str("error", fetched.error())});
        }
        // Detached: the reply does not wait for the embedding pass. Refused
        // once exit has begun.
        (void)lib::spawn_detached(app, after_register(app, *state, inserted, id));
    }

    // Reads the row again, under a new lock, so that the reply shows what the fetch wrote. The
    // values known at insert time were only the address and the creation time.
    auto read_back = [state, id] {
        auto db = state->lock();
        return read_feed(*db, id);
    };
    auto read_task = runtime::spawn_blocking(read_back);
    util::Result<Feed> feed = co_await std::move(read_task);
    if (!feed.ok()) co_return lib::err_reply(feed.error());
    // With autoFetch false neither this event nor feed-refresh-complete is sent; the reply is then
    // the only notice of the new feed.
    if (auto_fetch) app.emit_quietly("feed-added", {{"id", id}});
    co_return lib::ok_ordered(to_json(*feed));
}
#pragma GCC diagnostic pop

// Stricter than the fetch inside add_feed: a fetch error becomes the reply, and the embedding pass
// is awaited, so the caller gets its answer only after the pass has ended. The pass and the event
// also follow a fetch that inserted nothing.
runtime::Task<Reply> fetch_feed(std::shared_ptr<lib::Invocation> inv) {
    int64_t feed_id = inv->get<int64_t>("feedId");
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();
    int32_t cap = max_items_per_refresh(app);
    auto fetch_task = fetch_feed_internal(app, *state, *state->http_client, feed_id, cap);
    util::Result<FetchOutcome> fetched = co_await std::move(fetch_task);
    if (!fetched.ok()) co_return lib::err_reply(fetched.error());
    auto pass = run_embedding_pass(app, *state);
    co_await std::move(pass);
    app.emit_quietly("feed-refresh-complete", {{"totalInserted", fetched->inserted}, {"id", feed_id}});
    co_return lib::ok_reply(fetched->inserted);
}

Reply get_all_feeds(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto query = inv.opt<std::string>("query");
    bool unread_only = inv.opt<bool>("unreadOnly").value_or(false);
    // Stays empty for a missing or blank query, which turns the hit count off. A query of " news "
    // is trimmed and becomes "%news%", a match anywhere in the text.
    std::optional<std::string> pattern;
    if (query) {
        std::string t(util::trim_white_space(*query));
        if (!t.empty()) pattern = "%" + escape_like_pattern(t) + "%";
    }
    // The NULL form has no ?1, which fits read_feeds binding nothing when there is no pattern.
    // With a pattern, ?1 appears twice but is one parameter. A missing summary makes its LIKE
    // NULL, which does no harm here: a matching title still makes the OR true, and otherwise the
    // item is not counted.
    std::string hits = "NULL as search_hit_count";
    if (pattern)
        hits = std::string("(SELECT COUNT(*) FROM feed_items fi WHERE fi.feed_id = f.id AND (fi.title LIKE ?1 ESCAPE '\\' "
                           "OR fi.summary LIKE ?1 ESCAPE '\\')") +
               (unread_only ? " AND fi.is_read = 0" : "") + ") as search_hit_count";
    // The query does not narrow the list: a feed without hits is still returned, with a hit count
    // of 0. Likewise unreadOnly changes only the hit count. Feeds outside any folder come last,
    // and within a folder titles sort without regard to ASCII case, with missing titles first.
    std::string sql =
        "SELECT f.id, f.url, f.title, f.site_url, f.icon_url, f.last_fetched_at, f.created_at, f.is_enabled, "
        "(SELECT COUNT(*) FROM feed_items fi WHERE fi.feed_id = f.id AND fi.is_read = 0) as unread_count, "
        "f.folder_id, " + hits + " FROM feeds f ORDER BY f.folder_id NULLS LAST, f.title COLLATE NOCASE";
    auto db = state->lock();
    auto feeds = read_feeds(*db, sql, pattern);
    if (!feeds.ok()) return lib::err_reply(feeds.error());
    return lib::ok_ordered(to_json_array(*feeds));
}

Reply remove_feed(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t id = inv.get<int64_t>("feedId");
    // The lambda gives the TRY macros something to return from and ends the lock before the event
    // is sent. The transaction is declared after the lock, so it is destroyed first, while the
    // connection is still held. An early error return leaves it uncommitted.
    util::Result<int64_t> deleted = [&]() -> util::Result<int64_t> {
        auto db = state->lock();
        TRY_ASSIGN(auto tx, clips::db::Transaction::begin(*db));
        TRY_ASSIGN(int64_t items, db->execute("DELETE FROM feed_items WHERE feed_id = ?1", id));
        // An id without a feed deletes no rows, which is not an error: the command replies ok and
        // the event is sent all the same.
        TRY_STATUS(db->execute("DELETE FROM feeds WHERE id = ?1", id));
        TRY_STATUS(tx.commit());
        return items;
    }();
    if (!deleted.ok()) return lib::err_reply(deleted.error());
    logging::info(kTarget, "Removed feed and its items", {logging::num("id", id), logging::num("deleted_items", *deleted)});
    inv.app().emit_quietly("feed-removed", {{"ids", {id}}});
    return lib::ok_reply();
}

Reply remove_feeds_batch(lib::Invocation& inv) {
    auto ids = inv.get<std::vector<int64_t>>("feedIds");
    // An empty list is answered before the lock is taken, with no event and no log entry.
    if (ids.empty()) return lib::ok_reply(0);
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    util::Result<int64_t> total = [&]() -> util::Result<int64_t> {
        // One transaction spans the whole list, so an error at any id leaves the batch
        // uncommitted, including the ids already handled.
        TRY_ASSIGN(auto tx, clips::db::Transaction::begin(*db));
        int64_t sum = 0;
        for (int64_t id : ids) {
            TRY_ASSIGN(int64_t items, db->execute("DELETE FROM feed_items WHERE feed_id = ?1", id));
            sum += items;
            TRY_STATUS(db->execute("DELETE FROM feeds WHERE id = ?1", id));
        }
        TRY_STATUS(tx.commit());
        return sum;
    }();
    if (!total.ok()) return lib::err_reply(total.error());
    logging::info(kTarget, "Batch removed feeds and their items",
                  {logging::num("feed_count", static_cast<uint64_t>(ids.size())), logging::num("total_deleted_items", *total)});
    inv.app().emit_quietly("feed-removed", {{"ids", ids}});
    // Replies with the length of the list it was given, not with rows deleted: three ids give 3
    // even if one of them names no feed. The number of deleted items goes only to the log.
    return lib::ok_reply(static_cast<uint32_t>(ids.size()));
}

Reply clear_all_feed_data(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    // Items are deleted before feeds so that no item is left pointing at a feed that is gone.
    auto items = db->execute("DELETE FROM feed_items");
    if (!items.ok()) return lib::err_reply(items.error());
    auto feeds = db->execute("DELETE FROM feeds");
    if (!feeds.ok()) return lib::err_reply(feeds.error());
    logging::info(kTarget, "Cleared all feed data",
                  {logging::num("deleted_items", *items), logging::num("deleted_feeds", *feeds)});
    inv.app().emit_quietly("feed-refreshed", nullptr);
    return lib::ok_reply();
}

Reply update_feed_interval(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t id = inv.get<int64_t>("feedId");
    int64_t interval = inv.get<int64_t>("intervalSecs");
    auto db = state->lock();
    // An unknown id updates no row and still replies ok.
    auto r = db->execute("UPDATE feeds SET fetch_interval = ?1 WHERE id = ?2", interval, id);
    if (!r.ok()) return lib::err_reply(r.error());
    logging::info(kTarget, "Updated feed interval", {logging::num("feed_id", id), logging::num("interval", interval)});
    return lib::ok_reply();
}

// ---- mock feeds ---------------------------------------------------------------

Reply create_mock_feed(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    std::string title = inv.get<std::string>("title");
    int64_t now = clips::db::now_unix_secs();
    // The prefix is what marks a feed as mock: get_mock_feeds selects by address alone. The
    // current second is appended, so at second 1000 the address is the prefix followed by "1000".
    std::string address = std::string(kMockPrefix) + std::to_string(now);
    auto db = state->lock();
    auto r = db->execute("INSERT INTO feeds (url, title, created_at, is_enabled, folder_id) VALUES (?1, ?2, ?3, 1, NULL)",
                         address, title, now);
    if (!r.ok()) return lib::err_reply(r.error());
    return lib::ok_reply(db->last_insert_rowid());
}

Reply get_mock_feeds(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    // The LIKE text spells out the address form that create_mock_feed builds from kMockPrefix, so
    // the two have to change together. The unread count is a fixed 0 here and says nothing about
    // the stored items.
    auto feeds = read_feeds(*db,
                            "SELECT id, url, title, site_url, icon_url, last_fetched_at, created_at, is_enabled, "
                            "folder_id, 0 AS unread_count, NULL AS search_hit_count FROM feeds "
                            "WHERE url LIKE 'farrowlune://mock/%'",
                            std::nullopt);
    if (!feeds.ok()) return lib::err_reply(feeds.error());
    return lib::ok_ordered(to_json_array(*feeds));
}

runtime::Task<Reply> add_mock_items_to_feed(std::shared_ptr<lib::Invocation> inv) {
    auto state = inv->state<ClipsState>();
    lib::App& app = inv->app();
    int64_t feed_id = inv->get<int64_t>("feedId");
    // Only the upper end is limited. A count of zero or less skips the loop, yet the fetch time is
    // still updated and both events are sent with 0.
    int32_t count = std::min(inv->get<int32_t>("count"), kMaxMockItemsPerCall);
    std::optional<int32_t> age_minutes = inv->opt<int32_t>("ageMinutes");
    bool hot = inv->get<bool>("isHot");

    auto write = [state, feed_id, count, age_minutes, hot]() -> util::Result<int32_t> {
        int64_t now = clips::db::now_unix_secs();
        std::time_t t = static_cast<std::time_t>(now);
        std::tm tm{};
        // Uses the variant that fills a local tm, since other threads may be converting times too.
        // The clock text is UTC and takes 9 of the 16 bytes, terminator included.
        gmtime_r(&t, &tm);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
        auto db = state->lock();
        Connection& conn = *db;
        // Has to come before the first insert, so that invented articles cannot end up in a real
        // subscription.
        TRY_STATUS(verify_is_mock_feed(conn, feed_id));
        // Minutes are widened to 64 bits before the multiplication, so a large value does not
        // overflow. Without an age, items that are not hot are all published at the current time.
        int64_t age = age_minutes ? static_cast<int64_t>(*age_minutes) * 60 : 0;
        int32_t inserted = 0;
        for (int32_t i = 0; i < count; ++i) {
            std::string guid = "mock-" + std::to_string(now) + "-" + std::to_string(i);
            std::string url = "https://" + std::string(kMockArticleHost) + "/" + std::to_string(feed_id) + "/" + guid;
            std::string title = "[Mock] Article #" + std::to_string(i + 1) + " - " + clock;
            std::string summary = "Highly relevant mock content for testing banner behavior. GUID: " + guid;
            // Hot items lie in the future, each one second later than the one before: now + 1, now
            // + 2 and so on. Others are spread backwards over the age: 4 items over 60 minutes are
            // published 0, 900, 1800 and 2700 seconds ago, so the full age is not reached.
            // Multiplying before dividing keeps the remainder from being lost at each step. The
            // count is above zero inside the loop, so the division is defined.
            int64_t published = hot ? now + i + 1 : now - (static_cast<int64_t>(i) * age) / count;
            auto r = conn.execute("INSERT INTO feed_items (feed_id, guid, url, title, summary, published_at, fetched_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                  feed_id, guid, url, title, summary, published, now);
            // A failed insert is left out of the total and does not stop the remaining ones.
            if (r.ok() && *r > 0) ++inserted;
        }
        auto upd = conn.execute("UPDATE feeds SET last_fetched_at = ?1 WHERE id = ?2", now, feed_id);
        if (!upd.ok())
            return util::err("Failed to update last_fetched_at for feed " + std::to_string(feed_id) + ": " + upd.error());
        return inserted;
    };
    auto write_task = runtime::spawn_blocking(write);
    util::Result<int32_t> inserted = co_await std::move(write_task);
    if (!inserted.ok()) co_return lib::err_reply(inserted.error());
    // Sent before the embedding pass so that views can show the items at once;
    // feed-refresh-complete follows when the pass is done.
    app.emit_quietly("feed-fetched", {{"id", feed_id}, {"insertedCount", *inserted}});
    auto pass = run_embedding_pass(app, *state);
    co_await std::move(pass);
    app.emit_quietly("feed-refresh-complete", {{"totalInserted", *inserted}, {"id", feed_id}});
    co_return lib::ok_reply(*inserted);
}

Reply queue_mock_items(lib::Invocation& inv) {
    int64_t feed_id = inv.get<int64_t>("feedId");
    uint64_t count = inv.get<uint64_t>("count");
    // Touches only the in-memory queues, under their own lock, and writes no items. Calls for one
    // feed add up: 3 and then 2 leave 5 pending.
    auto queues = mock_pending_queues().lock();
    (*queues)[feed_id] += count;
    return lib::ok_reply();
}

Reply clear_mock_feed_items(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t feed_id = inv.get<int64_t>("feedId");
    util::Result<uint64_t> deleted = [&]() -> util::Result<uint64_t> {
        auto db = state->lock();
        TRY_STATUS(verify_is_mock_feed(*db, feed_id));
        auto n = delete_feed_items_internal(*db, feed_id);
        if (!n.ok()) return util::err("Failed to delete items for feed " + std::to_string(feed_id) + ": " + n.error());
        // A NULL fetch time puts the feed back to the state of one that has not been fetched yet.
        auto upd = db->execute("UPDATE feeds SET last_fetched_at = NULL WHERE id = ?1", feed_id);
        if (!upd.ok())
            return util::err("Failed to reset last_fetched_at for feed " + std::to_string(feed_id) + ": " + upd.error());
        return *n;
    }();
    if (!deleted.ok()) return lib::err_reply(deleted.error());
    // isClear tells listeners this apart from a fetch that brought nothing new, which also reports
    // an insertedCount of 0.
    inv.app().emit_quietly("feed-fetched", {{"id", feed_id}, {"insertedCount", 0}, {"isClear", true}});
    return lib::ok_reply(*deleted);
}

Reply delete_mock_feed(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t feed_id = inv.get<int64_t>("feedId");
    // The check, the item deletion and the feed deletion share one lock, in that order: nothing is
    // deleted for a feed that is not mock, and the items go before the feed they belong to.
    util::Status done = [&]() -> util::Status {
        auto db = state->lock();
        TRY_STATUS(verify_is_mock_feed(*db, feed_id));
        auto n = delete_feed_items_internal(*db, feed_id);
        if (!n.ok()) return util::err("Failed to delete items for feed " + std::to_string(feed_id) + ": " + n.error());
        auto del = db->execute("DELETE FROM feeds WHERE id = ?1", feed_id);
        if (!del.ok()) return util::err("Failed to delete mock feed " + std::to_string(feed_id) + ": " + del.error());
        return util::ok();
    }();
    if (!done.ok()) return lib::err_reply(done.error());
    inv.app().emit_quietly("feed-removed", {{"ids", {feed_id}}});
    return lib::ok_reply();
}

}  // namespace

// The names are the keys under which the handlers are called. The kind of attachment follows the
// signature: coroutines share ownership of the invocation and go through attach_async, while plain
// functions borrow it for one call and go through attach_blocking.
FARROWLUNE_COMMANDS(register_feed_commands) {
    table.attach_async("add_feed", add_feed);
    table.attach_async("fetch_feed", fetch_feed);
    table.attach_blocking("get_all_feeds", get_all_feeds);
    table.attach_blocking("remove_feed", remove_feed);
    table.attach_blocking("remove_feeds_batch", remove_feeds_batch);
    table.attach_blocking("clear_all_feed_data", clear_all_feed_data);
    table.attach_blocking("update_feed_interval", update_feed_interval);
    table.attach_blocking("create_mock_feed", create_mock_feed);
    table.attach_blocking("get_mock_feeds", get_mock_feeds);
    table.attach_async("add_mock_items_to_feed", add_mock_items_to_feed);
    table.attach_blocking("queue_mock_items", queue_mock_items);
    table.attach_blocking("clear_mock_feed_items", clear_mock_feed_items);
    table.attach_blocking("delete_mock_feed", delete_mock_feed);
}

}  // namespace rss
