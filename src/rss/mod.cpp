/*
 * Fetches one feed and has its items stored, or, for a mock feed, inserts as many made-up items as
 * its queue entry asks for. fetch_feed_internal runs the steps in turn: it reads the feed row,
 * branches on the address, transfers, parses and hands the result to store_fetched_feed. A step
 * that fails ends the fetch with its error text. Database reads, mock inserts and parsing run as
 * blocking tasks, and the connection lock taken for the feed row is released before the transfer
 * begins. The remaining functions serve the mock feeds and small database tasks.
 */
#include "rss/mod.h"
#include "runtime/runtime.h"

#include <chrono>
#include <ctime>

#include "clips/db/retry.h"
#include "logging/logging.h"
#include "rss/feed_parser.h"
#include "rss/feed_write.h"
#include "rss/writer.h"

namespace rss {

namespace {

constexpr std::string_view kTarget = "farrowlune::rss";

// gmtime_r fills the local tm, where gmtime would share one buffer between threads. The result
// takes nine bytes with its terminator; 3661 gives "01:01:01".
std::string utc_clock(int64_t now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

struct FeedRow {
    std::string url;
    std::optional<std::string> title;
};

// Mock fetches in the same second continue the index of the previous one,
// so their guids (and addresses) never collide.
uint64_t reserve_mock_fetch_indexes(int64_t now, uint64_t count) {
    // The counters are shared by all calls in the process and change only under mu. Two calls in
    // the same second with counts 3 and 2 get 0 and 3, and so use the indexes 0 to 2 and 3 to 4.
    static std::mutex mu;
    static int64_t last_now = -1;
    static uint64_t next = 0;
    std::lock_guard lk(mu);
    if (now != last_now) {
        last_now = now;
        next = 0;
    }
    uint64_t first = next;
    next += count;
    return first;
}

util::Result<FetchOutcome> inject_mock_items(const clips::db::ClipsState& state, int64_t feed_id) {
    // This lock is held to the end of the function, so it is still held when the connection lock
    // is taken below. Code that needs both must take them in the same order, or two threads could
    // wait for each other.
    auto queues = mock_pending_queues().lock();
    auto it = queues->find(feed_id);
    if (it == queues->end()) return FetchOutcome{};
    // The count is copied first because erasing the entry invalidates the iterator.
    uint64_t count = it->second;
    queues->erase(it);
    if (count == 0) return FetchOutcome{};
    logging::debug(kTarget, "Found pending mock items! Injecting...",
                   {logging::num("feed_id", feed_id), logging::num("count", count)});
    int64_t now = clips::db::now_unix_secs();
    std::string clock = utc_clock(now);
    uint64_t first_index = reserve_mock_fetch_indexes(now, count);
    auto db = state.lock();
    clips::db::Connection& conn = *db;
    FetchOutcome out;
    // k counts from 1 for the title and the time, while the guid uses first_index + k - 1. With
    // first_index 3 and count 2 the guids end in 3 and 4, the titles say #1 and #2, and the times
    // are now + 1 and now + 2, which puts the last one on top of a newest-first list.
    for (uint64_t k = 1; k <= count; ++k) {
        std::string guid = "mock-fetch-" + std::to_string(now) + "-" + std::to_string(first_index + k - 1);
        std::string url = "https://" + std::string(kMockArticleHost) + "/fetch/" + std::to_string(feed_id) + "/" + guid;
        std::string title = "[Mock Fetch] New Article #" + std::to_string(k) + " - " + clock;
        auto r = conn.execute(
            "INSERT INTO feed_items (feed_id, guid, url, title, summary, published_at, fetched_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            feed_id, guid, url, title,
            std::string("This item was discovered during a manual refresh simulation. \xF0\x9F\x92\x85\xE2\x9C\xA8"),
            now + static_cast<int64_t>(k), now);
        if (!r.ok()) return util::err("Failed to insert mock item during fetch: " + r.error());
        if (*r > 0) ++out.inserted;
    }
    // Reached only when items were queued; a mock fetch with nothing pending returns earlier and
    // leaves last_fetched_at as it was.
    auto upd = conn.execute("UPDATE feeds SET last_fetched_at = ?1 WHERE id = ?2", now, feed_id);
    if (!upd.ok()) return util::err("Failed to update last_fetched_at during mock fetch: " + upd.error());
    return out;
}

// What the download step yields: a parsed feed with its raw body, or the
// error text of the step that failed.
struct Downloaded {
    ParsedFeed feed;
    std::string body;
};

// The step's text for a failed exchange or an error status; nothing when the
// response can be parsed.
std::optional<std::string> download_error(const std::optional<http::Response>& resp,
                                          const std::optional<http::Failure>& failure) {
    // The failure is looked at first because the response is dereferenced without a check
    // afterwards: the exchange has to yield one or the other. Only a failure at the send step gets
    // the prefix; the message of any other passes through unchanged.
    if (failure) {
        if (failure->at == http::FailedAt::Send) return "Failed to fetch feed: " + failure->message;
        return failure->message;
    }
    if (!resp->success()) return "HTTP error: " + http::status_text(resp->status);
    return std::nullopt;
}

util::Result<Downloaded> parse_downloaded(http::Response& resp) {
    auto parsed = parse_feed(resp.body, resp.effective_url);
    if (!parsed.ok()) return util::err("Failed to parse feed: " + parsed.error());
    // The body is moved out once parsing is done with it, so the response must not be read again
    // after this call.
    return Downloaded{std::move(parsed).value(), std::move(resp.body)};
}

}  // namespace

MockPendingQueues& mock_pending_queues() {
    // Created on the first call and shared from then on, so whoever queues mock items and
    // inject_mock_items work on the same map, each through its lock.
    static MockPendingQueues queues{std::map<int64_t, uint64_t>{}};
    return queues;
}

// The result needs ESCAPE '\' in the LIKE expression, since SQLite has no escape character by
// default. The backslash is escaped as well, so that one in the text stays literal: 50%_a becomes
// 50\%\_a.
std::string escape_like_pattern(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// The decision rests on the stored address, not on anything the caller says about the feed. The
// prefix has to stand at the very start; an address that contains it further on is refused.
util::Status verify_is_mock_feed(clips::db::Connection& conn, int64_t feed_id) {
    auto url = conn.query_scalar<std::string>("SELECT url FROM feeds WHERE id = ?1", feed_id);
    if (!url.ok()) return util::err("Feed " + std::to_string(feed_id) + " not found: " + url.error());
    if (url->size() > kMockPrefix.size() - 1 && url->rfind(kMockPrefix, 0) == 0) return util::ok();
    return util::err("Operation not allowed on non-mock feed (ID: " + std::to_string(feed_id) + ", URL: " + *url + ")");
}

// Deletes for whatever feed it is given, so a caller meant for mock feeds has to run
// verify_is_mock_feed first.
util::Result<uint64_t> delete_feed_items_internal(clips::db::Connection& conn, int64_t feed_id) {
    TRY_ASSIGN(int64_t n, conn.execute("DELETE FROM feed_items WHERE feed_id = ?1", feed_id));
    return static_cast<uint64_t>(n);
}

// The state and the client are copied into the coroutine's frame, but app is a reference used
// after the last suspension, so it must outlive the whole task.
runtime::Task<util::Result<FetchOutcome>> fetch_feed_internal(lib::App& app, clips::db::ClipsState state,
                                                              http::Client client, int64_t feed_id, int32_t cap) {
    using R = util::Result<FetchOutcome>;
    auto started = std::chrono::steady_clock::now();

    // Runs on another thread with its own copy of the state. The lock is local to the lambda and
    // is gone before the coroutine resumes. A failed query and a missing row are told apart, yet
    // both end as "Feed not found".
    auto read_row = [state, feed_id]() -> util::Result<FeedRow> {
        auto db = state.lock();
        auto row = db->query_row("SELECT url, title FROM feeds WHERE id = ?1",
                                 [](const clips::db::Statement& st) {
                                     return FeedRow{st.column_text(0), st.column_opt_text(1)};
                                 },
                                 feed_id);
        if (!row.ok()) return util::err("Feed not found: " + row.error());
        if (!*row) return util::err("Feed not found: " + std::string(clips::db::Connection::no_rows_text()));
        return std::move(**row);
    };
    auto read_task = runtime::spawn_blocking(read_row);
    util::Result<FeedRow> row = co_await std::move(read_task);
    if (!row.ok()) co_return R(util::err(row.error()));
    std::string name = row->title ? *row->title : "feed#" + std::to_string(feed_id);
    const std::string url = row->url;

    if (url.rfind(kAppSchemePrefix, 0) == 0) {
        logging::debug(kTarget, "Checking for pending items in mock queue...", {logging::num("feed_id", feed_id)});
        // Addresses with the app's own scheme never reach the network. Those that are not mock
        // feeds count as a successful fetch with nothing new.
        if (url.rfind(kMockPrefix, 0) != 0) co_return FetchOutcome{};
        auto inject = [state, feed_id] { return inject_mock_items(state, feed_id); };
        auto inject_task = runtime::spawn_blocking(inject);
        R injected = co_await std::move(inject_task);
        co_return injected;
    }

    logging::debug(kTarget, "🚀 Fetching feed...", {logging::num("feed_id", feed_id), logging::str("name", name)});
    // The transfer waits on libcurl's multi handle, holding no thread; the
    // parse is CPU work for the pool.
    http::Request req;
    req.url = url;
    auto exchange_task = client.exchange_async(std::move(req));
    std::pair<std::optional<http::Response>, std::optional<http::Failure>> exchanged = co_await std::move(exchange_task);
    if (auto error = download_error(exchanged.first, exchanged.second)) co_return R(util::err(*error));
    // Held by pointer because parse_downloaded moves the body out of the response: a copy captured
    // in this lambda would be const and could not be moved from.
    auto body = std::make_shared<http::Response>(std::move(*exchanged.first));
    auto parse = [body] { return parse_downloaded(*body); };
    auto parse_task = runtime::spawn_blocking(parse);
    util::Result<Downloaded> got = co_await std::move(parse_task);
    if (!got.ok()) co_return R(util::err(got.error()));

    // Taken after transfer and parsing, so the stored fetch time is when the feed was ready, not
    // when the request began.
    int64_t now = clips::db::now_unix_secs();
    Downloaded doc = std::move(got).value();
    auto fetched = std::make_shared<const FetchedFeed>(FetchedFeed{feed_id, std::move(doc.feed), std::move(doc.body), now, cap});
    auto write_task = store_fetched_feed(state, fetched);
    util::Result<WriteOutcome> written = co_await std::move(write_task);
    if (!written.ok()) co_return R(util::err(written.error()));

    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logging::info(kTarget, "✅ Fetched feed",
                  {logging::num("feed_id", feed_id), logging::str("name", name),
                   logging::num("inserted", written->inserted), logging::num("elapsed_ms", static_cast<int64_t>(elapsed.count()))});
    // Sent only once the items are written, so a listener that reloads on it can find them. Failed
    // fetches and mock feeds return before this point and send no event.
    app.emit("feed-fetched", {{"id", feed_id}, {"insertedCount", written->inserted}});
    co_return FetchOutcome{written->inserted, written->truncated};
}

}  // namespace rss
