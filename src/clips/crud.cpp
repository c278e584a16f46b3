/*
 * Runs the SQL that saves, reads, edits and deletes clips, together with the rules that keep those
 * paths consistent. A save cleans the address, looks for a clip stored under it, updates or
 * inserts the row, links a waiting feed item and hands back the input for the embedding step.
 * Content edits share the body repair and the oEmbed rule with saves, so both store the same form.
 * Clip lists come from `clips_view` without clips pending deletion, whereas reads of one clip go
 * to the table and ignore that state. Both shapes end in one row mapper, so their column names
 * must agree.
 */
#include "clips/crud.h"

#include <algorithm>
#include <unordered_map>

#include "clips/db/row.h"
#include "clips/helpers.h"
#include "logging/logging.h"
#include "sanitizer/sanitizer.h"
#include "x_post/x_post.h"

namespace clips::crud {
namespace {

using db::Connection;
using db::Statement;

constexpr std::string_view kTarget = "farrowlune::clips";

// Bound parameters per statement stay far below SQLite's limit.
constexpr size_t kIdsPerStatement = 900;

// Yields the same twenty column names as `kClipViewColumns`, because `build_clip` maps the rows of
// both; a new column has to be added to both lists. The two flags are computed here since the
// plain table is read instead of the view.
constexpr const char* kSingleClipSelect =
    "SELECT id, url, title, created_at, updated_at, og_image, summary, starred_at, read_later_at, archived_at, "
    "published_at, media_url, media_type, "
    "EXISTS(SELECT 1 FROM highlights WHERE clip_id = clips.id) as has_highlight, "
    "EXISTS(SELECT 1 FROM article_chats WHERE clip_id = clips.id) as has_chat, "
    "interest_score, oembed_url, reading_paragraph_index, reading_max_index, total_paragraphs "
    "FROM clips WHERE id = ?1";

// The order inside each COALESCE decides who wins. The publication time keeps the stored value, so
// 100 stays when 200 is passed. The media fields and the oEmbed address prefer the new value and
// keep the old one only when the new one is NULL. Summary, star and reading position are not
// touched.
constexpr const char* kRefreshWithImage =
    "UPDATE clips SET title = ?1, updated_at = ?2, og_image = ?3, content = ?4, "
    "oembed_url = CASE WHEN ?5 THEN NULL ELSE COALESCE(?6, oembed_url) END, "
    "published_at = COALESCE(published_at, ?7), media_url = COALESCE(?8, media_url), "
    "media_type = COALESCE(?9, media_type) WHERE id = ?10";

// Used when a save brings no image, so the stored `og_image` survives. Without that column each
// parameter from the content on sits one place lower than above, and the bound arguments must
// follow.
constexpr const char* kRefreshWithoutImage =
    "UPDATE clips SET title = ?1, updated_at = ?2, content = ?3, "
    "oembed_url = CASE WHEN ?4 THEN NULL ELSE COALESCE(?5, oembed_url) END, "
    "published_at = COALESCE(published_at, ?6), media_url = COALESCE(?7, media_url), "
    "media_type = COALESCE(?8, media_type) WHERE id = ?9";

// The one statement here that writes `url` and `created_at`; a refresh leaves both as they were.
constexpr const char* kInsertClip =
    "INSERT INTO clips (url, title, content, og_image, created_at, updated_at, read_later_at, archived_at, "
    "oembed_url, published_at, media_url, media_type)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// Compares the address exactly, so callers must pass the cleaned form. An empty optional means no
// such clip, which is distinct from a failed query.
util::Result<std::optional<int64_t>> find_clip_id(Connection& conn, const std::string& url) {
    return conn.query_row("SELECT id FROM clips WHERE url = ?1", [](const Statement& st) { return st.column_int64(0); },
                          url);
}

// Link repairs first, then escaped images: the order a save and a content
// update both store.
std::string repair_body(std::string_view markdown) {
    return sanitizer::repair_escaped_images(sanitizer::repair_markdown_links(markdown));
}

// X posts carry their own embed; X's oEmbed endpoint is never kept.
bool clears_oembed(std::string_view clip_url, const std::optional<std::string>& oembed_url) {
    return x_post::is_x_post_url(clip_url) || (oembed_url && x_post::is_x_oembed_url(*oembed_url));
}

}  // namespace

const char* const kClipViewColumns =
    "id, url, title, created_at, updated_at, og_image, summary, starred_at, read_later_at, archived_at, "
    "published_at, media_url, media_type, has_highlight, has_chat, interest_score, oembed_url, "
    "reading_paragraph_index, reading_max_index, total_paragraphs";

util::Result<Clip> build_clip(const db::Statement& row) { return helpers::row_to_clip(row); }

util::Result<AddClipOutcome> add_clip_core(Connection& conn, const AddClipParams& p) {
    // Read once, so the timestamps of one save are equal: a new clip has the same `created_at`,
    // `updated_at` and Read Later or archive time.
    const int64_t now = db::now_unix_secs();
    const std::string url = sanitizer::sanitize_url(p.url);
    // Clearing needs its own flag, because the UPDATE takes a NULL address to mean "keep the
    // stored one". The emptied optional below serves the INSERT, which has no such flag.
    const bool clear_oembed = clears_oembed(url, p.oembed_url);
    const std::optional<std::string> oembed = clear_oembed ? std::nullopt : p.oembed_url;

    TRY_ASSIGN(std::optional<int64_t> existing, find_clip_id(conn, url));
    const std::string body = repair_body(p.markdown);

    AddClipOutcome out;
    if (existing) {
        out.clip_id = *existing;
        if (p.og_image) {
            TRY_STATUS(conn.execute(kRefreshWithImage, p.title, now, *p.og_image, body, clear_oembed, oembed,
                                    p.published_at, p.media_url, p.media_type, out.clip_id));
        } else {
            TRY_STATUS(conn.execute(kRefreshWithoutImage, p.title, now, body, clear_oembed, oembed, p.published_at,
                                    p.media_url, p.media_type, out.clip_id));
        }
        // The time moves to now even if the clip was already in Read Later, which brings it to the
        // front of that list. A refresh without the flag leaves both the Read Later and the
        // archive time alone.
        if (p.read_later) {
            TRY_STATUS(conn.execute("UPDATE clips SET read_later_at = ?1, archived_at = NULL WHERE id = ?2", now,
                                    out.clip_id));
            logging::debug(kTarget, "Promoted to read_later with timestamp update and unarchive",
                           {logging::num("id", out.clip_id)});
        }
        logging::debug(kTarget, "Updated existing clip", {logging::num("id", out.clip_id)});
    } else {
        // Exactly one of the two gets a value. With `read_later` false and a time of 1700,
        // `read_later_at` stays NULL and `archived_at` becomes 1700.
        std::optional<int64_t> read_later_at, archived_at;
        (p.read_later ? read_later_at : archived_at) = now;
        TRY_STATUS(conn.execute(kInsertClip, url, p.title, body, p.og_image, now, now, read_later_at, archived_at,
                                oembed, p.published_at, p.media_url, p.media_type));
        // Must directly follow the insert: a later insert on this connection would change the
        // value.
        out.clip_id = conn.last_insert_rowid();
        out.created = true;
    }

    // The feed item carries the address as it was passed in, before cleaning.
    auto linked = conn.execute("UPDATE feed_items SET clip_id = ?1 WHERE url = ?2 AND clip_id IS NULL", out.clip_id,
                               p.url);
    // Any failure other than a disk I/O error costs only the link; the clip is kept and the
    // outcome is still returned.
    if (!linked.ok()) {
        // After a disk I/O error SQLite may have rolled the whole save back:
        // hand it to the caller's retry instead of reporting a stored clip.
        if (db::is_disk_io_error_string(linked.error())) return std::move(linked).take_error();
        logging::debug(kTarget, "Failed to link feed item to clip (non-fatal)",
                       {logging::num("clip_id", out.clip_id), logging::str("error", linked.error())});
    }

    // Carries the repaired body, the same text the row now holds, and not the markdown passed in.
    if (out.created || p.read_later) out.embedding_request = EmbeddingRequest{out.clip_id, p.title, body};
    return out;
}

util::Result<std::optional<int64_t>> check_clip_exists_internal_core(Connection& conn, std::string_view url) {
    // Saves store the cleaned address, so the look-up cleans it too: a raw
    // look-up misses a clip saved from a link with tracking parameters.
    return find_clip_id(conn, sanitizer::sanitize_url(url));
}

util::Result<std::optional<int64_t>> check_clip_exists_internal(const db::ClipsState& state, std::string_view url) {
    auto db = state.lock();
    return check_clip_exists_internal_core(*db, url);
}

// Works in two passes, because SQL returns the rows of an IN list in no promised order: the
// statements fill a map by id, then the requested ids are walked to build the result.
util::Result<std::vector<Clip>> get_clips_by_ids_core(Connection& conn, std::span<const int64_t> ids) {
    std::vector<Clip> out;
    if (ids.empty()) return out;
    std::unordered_map<int64_t, Clip> found;
    // Each round takes what is left up to the limit: 2000 ids are read as 900, 900 and 200.
    for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        const auto chunk = ids.subspan(start, std::min(kIdsPerStatement, ids.size() - start));
        std::string placeholders;
        // Three ids give "?,?,?". Only question marks enter the statement text; the ids themselves
        // are bound.
        for (size_t i = 0; i < chunk.size(); ++i) placeholders += i ? ",?" : "?";
        TRY_ASSIGN(Statement st, conn.prepare(std::string("SELECT ") + kClipViewColumns +
                                              " FROM clips_view WHERE id IN (" + placeholders + ") AND " +
                                              helpers::not_pending_deletion("clips_view")));
        // SQLite numbers parameters from 1, hence the shift by one.
        for (size_t i = 0; i < chunk.size(); ++i) TRY_STATUS(st.bind(static_cast<int>(i + 1), chunk[i]));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            auto clip = build_clip(st);
            if (!clip.ok()) {
                logging::warn(kTarget, "Skipped a clip row that could not be read",
                              {logging::num("clip_id", st.column_int64(st.column_index("id"))),
                               logging::str("error", clip.error())});
                // Goes on to the next step of the same statement, so one unreadable row does not
                // cost the others.
                continue;
            }
            // The id is taken before the clip is moved into the map. An id repeated in a later
            // chunk is read again and replaces its first copy.
            int64_t id = clip->id;
            found.insert_or_assign(id, std::move(clip).value());
        }
    }
    for (int64_t id : ids) {
        auto it = found.find(id);
        if (it == found.end()) continue;
        out.push_back(std::move(it->second));
        // Removing the entry is what makes a repeated id count once: 5, 2, 5 gives clips 5 and 2.
        // If it stayed, the second 5 would add a clip already moved from.
        found.erase(it);
    }
    return out;
}

util::Result<std::vector<Clip>> get_clips_by_ids(const db::ClipsState& state, std::span<const int64_t> ids) {
    auto db = state.lock();
    return get_clips_by_ids_core(*db, ids);
}

// The lock is held for the whole walk over the rows. Unlike the read by ids, one unreadable row
// fails the list.
util::Result<std::vector<int64_t>> get_read_later_ids(const db::ClipsState& state) {
    auto db = state.lock();
    TRY_ASSIGN(Statement st, db->prepare("SELECT id FROM clips WHERE read_later_at IS NOT NULL AND " +
                                         helpers::not_pending_deletion("clips") + " ORDER BY read_later_at DESC"));
    std::vector<int64_t> ids;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(int64_t id, db::Row(st).req_int("id"));
        ids.push_back(id);
    }
    return ids;
}

util::Result<std::optional<Clip>> get_clip_core(Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(Statement st, conn.prepare(kSingleClipSelect));
    TRY_STATUS(st.bind(1, clip_id));
    TRY_ASSIGN(bool row, st.step());
    // No row is a normal answer; a row that is there but cannot be mapped is an error, so the two
    // stay distinct.
    if (!row) return std::optional<Clip>();
    TRY_ASSIGN(Clip clip, build_clip(st));
    return std::optional<Clip>(std::move(clip));
}

runtime::Task<util::Result<std::optional<Clip>>> get_clip(db::ClipsState state, int64_t clip_id) {
    // The job owns a copy of the state and takes the lock on the pool thread, so the awaiting
    // coroutine does not block its own thread while the lock is busy.
    auto job = [state, clip_id] {
        auto db = state.lock();
        return get_clip_core(*db, clip_id);
    };
    auto task = runtime::spawn_blocking(job);
    co_return co_await std::move(task);
}

util::Result<std::vector<Clip>> get_clips_core(Connection& conn, std::optional<int32_t> limit,
                                               std::optional<int32_t> offset, const std::optional<std::string>& sort_by) {
    // Only these two fixed names ever reach the statement text.
    const char* column = sort_by && *sort_by == "updated_at" ? "updated_at" : "created_at";
    TRY_ASSIGN(Statement st, conn.prepare(std::string("SELECT ") + kClipViewColumns + " FROM clips_view WHERE " +
                                          helpers::not_pending_deletion("clips_view") + " ORDER BY " + column +
                                          " DESC, id DESC LIMIT ?1 OFFSET ?2"));
    // A limit of 10 with offset 20 returns rows 21 to 30. The values are bound unchecked, and
    // SQLite reads a negative limit as no limit.
    TRY_STATUS(st.bind_all(limit.value_or(30), offset.value_or(0)));
    std::vector<Clip> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // One row that cannot be mapped fails the whole page instead of leaving a gap in it.
        TRY_ASSIGN(Clip clip, build_clip(st));
        out.push_back(std::move(clip));
    }
    return out;
}

util::Result<std::optional<std::string>> get_clip_summary_core(Connection& conn, int64_t clip_id) {
    // Two layers come back: the outer optional says whether the row exists, and inside it is the
    // result of reading the column.
    TRY_ASSIGN(auto summary, conn.query_row("SELECT summary FROM clips WHERE id = ?1",
                                            [](const Statement& st) { return db::Row(st).opt_text("summary"); },
                                            clip_id));
    if (!summary) return std::optional<std::string>();
    // Returns the inner result as it is, so a failed column read stays an error and a NULL summary
    // stays empty.
    return *std::move(summary);
}

util::Result<std::optional<std::string>> get_clip_content_core(Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(auto content, conn.query_row("SELECT content FROM clips WHERE id = ?1",
                                            [](const Statement& st) { return db::Row(st).opt_text("content"); },
                                            clip_id));
    if (!content) return std::optional<std::string>();
    // Unwraps the column's own result first, because a read error must not turn into an empty body
    // below.
    TRY_ASSIGN(std::optional<std::string> text, *std::move(content));
    // A clip saved before bodies were kept has none: it reads as empty.
    return std::optional<std::string>(text.value_or(""));
}

util::Result<int64_t> get_clip_count_core(Connection& conn) {
    return conn.query_scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE " + helpers::not_pending_deletion("clips"));
}

// Leaves `updated_at` alone, so storing a summary does not move the clip in a list sorted by that
// time.
util::Status save_clip_summary_core(Connection& conn, int64_t clip_id, std::string_view summary) {
    TRY_STATUS(conn.execute("UPDATE clips SET summary = ?1 WHERE id = ?2", summary, clip_id));
    return {};
}

util::Status update_clip_title_core(Connection& conn, int64_t clip_id, std::string_view title) {
    TRY_STATUS(conn.execute("UPDATE clips SET title = ?, updated_at = unixepoch() WHERE id = ?", title, clip_id));
    return {};
}

util::Result<std::optional<int64_t>> update_clip_content_core(Connection& conn, int64_t clip_id,
                                                              std::string_view content,
                                                              const std::optional<std::string>& oembed_url,
                                                              std::optional<int64_t> published_at) {
    // The stored address is needed before the update for two reasons: the oEmbed rule depends on
    // it, and a missing row shows here that there is no such clip.
    TRY_ASSIGN(auto url, conn.query_row("SELECT url FROM clips WHERE id = ?1",
                                        [](const Statement& st) { return st.column_text(0); }, clip_id));
    if (!url) return util::err("Clip not found: " + std::to_string(clip_id));
    const std::string body = repair_body(content);
    const bool clear = clears_oembed(*url, oembed_url);
    const std::optional<std::string> given = clear ? std::nullopt : oembed_url;
    // RETURNING reports the row as it stands after the update, so the kept or newly filled time
    // comes from the same statement and needs no second read.
    TRY_ASSIGN(auto returned,
               conn.query_row("UPDATE clips SET content = ?1, "
                              "oembed_url = CASE WHEN ?2 THEN NULL ELSE COALESCE(?3, oembed_url) END, "
                              "published_at = COALESCE(published_at, ?4), updated_at = unixepoch() "
                              "WHERE id = ?5 RETURNING published_at",
                              [](const Statement& st) { return st.column_opt_int64(0); }, body, clear, given,
                              published_at, clip_id));
    // Covers a row that is gone by the time of the update; like a NULL time, it yields an empty
    // optional.
    if (!returned) return std::optional<int64_t>();
    return *returned;
}

// Its effect is on order: in a list sorted by `updated_at` the clip moves to the front.
util::Status bump_clip_core(Connection& conn, int64_t clip_id) {
    TRY_STATUS(conn.execute("UPDATE clips SET updated_at = ?1 WHERE id = ?2", db::now_unix_secs(), clip_id));
    return {};
}

util::Result<int64_t> delete_clips_core(Connection& conn, std::span<const int64_t> ids) {
    // Checked before the transaction begins, since SQLite keeps this setting per connection. A
    // check that itself fails counts as a refusal, so nothing is deleted on an unknown setting.
    auto fk = db::sqlite_foreign_keys_enabled(conn);
    if (!fk.ok()) return util::err("Failed to verify SQLite foreign_keys before deleting clips: " + fk.error());
    if (!*fk) return util::err("Refusing to delete clips because SQLite foreign_keys is disabled on this connection");
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn));
    // Feed items outlive their clip, so they are unlinked before the first DELETE. An error here
    // or in the next loop returns before the commit.
    for (int64_t id : ids) TRY_STATUS(conn.execute("UPDATE feed_items SET clip_id = NULL WHERE clip_id = ?1", id));
    int64_t total = 0;
    for (int64_t id : ids) {
        // Adds the number of rows removed: for ids 4, 4, 9 with no clip 9 the total is 1 + 0 + 0 =
        // 1.
        TRY_ASSIGN(int64_t n, conn.execute("DELETE FROM clips WHERE id = ?1", id));
        total += n;
    }
    TRY_STATUS(tx.commit());
    return total;
}

util::Result<std::optional<LinkedFeedItem>> delete_clip_core(Connection& conn, int64_t clip_id) {
    // Has to run before the deletion, which sets `clip_id` to NULL and so removes the only trace
    // of the link.
    TRY_ASSIGN(auto item, conn.query_row("SELECT id, interest_score FROM feed_items WHERE clip_id = ?1",
                                         [](const Statement& st) {
                                             LinkedFeedItem it;
                                             it.feed_item_id = st.column_int64(0);
                                             // A NULL score stays empty instead of becoming 0; a
                                             // present one is narrowed from double to float.
                                             if (auto v = st.column_opt_double(1)) it.interest_score = static_cast<float>(*v);
                                             return it;
                                         },
                                         clip_id));
    const int64_t one[] = {clip_id};
    TRY_STATUS(delete_clips_core(conn, one));
    // An empty optional means that no feed item was linked, not that the deletion failed; a
    // failure has already returned above.
    return item;
}

nlohmann::ordered_json to_json(const ClipsDailyActivity& a) {
    nlohmann::ordered_json j;
    j["date"] = a.date;
    j["count"] = a.count;
    j["level"] = a.level;
    return j;
}

// The tests run upwards, so each one relies on the earlier ones having failed: 6 is past 5 but
// within 9 and gives 3. A negative count gives 0.
int64_t activity_level(int64_t count) {
    if (count <= 0) return 0;
    if (count <= 2) return 1;
    if (count <= 5) return 2;
    if (count <= 9) return 3;
    return 4;
}

util::Result<std::vector<ClipsDailyActivity>> get_daily_activity_core(Connection& conn) {
    // 'localtime' follows the process's time zone (TZ), as the user's
    // calendar does.
    TRY_ASSIGN(Statement st, conn.prepare("SELECT date(created_at, 'unixepoch', 'localtime') as day, COUNT(*) as count "
                                          "FROM clips WHERE archived_at IS NULL GROUP BY day ORDER BY day ASC"));
    std::vector<ClipsDailyActivity> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        db::Row r(st);
        ClipsDailyActivity a;
        TRY_ASSIGN(a.count, r.req_int("count"));
        TRY_ASSIGN(a.date, r.req_text("day"));
        // Grouping yields only days that have a clip, so the count is at least 1 and level 0 does
        // not occur here; a caller drawing a full calendar must fill in the empty days.
        a.level = activity_level(a.count);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace clips::crud
