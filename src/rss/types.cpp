/*
 * Carries feeds and feed items from database rows into records and from records into the front
 * end's JSON. The select text names its result columns with aliases, the name table lists the same
 * aliases, and FeedItemColumns::of turns those names into positions that map_feed_item then reads
 * by number. A caller that maps many rows of one statement calls of first and passes the result
 * along with each row. The JSON side copies fields into an ordered object, so the order of the
 * assignments is the key order of the output.
 */
#include "rss/types.h"

#include "clips/db/row.h"
#include "util/json_util.h"

#include <iterator>

namespace rss {

using clips::db::Row;
using nlohmann::ordered_json;

namespace {

// The projection's column names, in FeedItemColumns' order.
constexpr std::string_view kFeedItemColumnNames[] = {
    "id",           "feed_id",          "guid",         "url",          "title",
    "summary",      "published_at",     "fetched_at",   "is_read",      "clip_id",
    "og_image",     "starred_at",       "read_later_at", "archived_at", "clip_published_at",
    "ai_summary",   "interest_score",   "reading_paragraph_index", "reading_max_index", "total_paragraphs",
    "favicon_domain", "media_url",      "media_type",   "has_highlight", "has_chat",
};
// Checks the number of names, not their order. map_feed_item addresses the columns by literal
// position, such as 9 for "clip_id", so a name inserted in the middle shifts the later numbers
// there too.
static_assert(std::size(kFeedItemColumnNames) == FeedItemColumns::kCount);

}  // namespace

// The left join keeps an item that has no clip; its c. columns then come back NULL. The score
// follows the link: an item with a clip_id takes the clip's score even when that is NULL, and the
// item's own score counts only without a clip_id. The aliases must match the name table, because
// columns are found by them.
const char* const kFeedItemSelect =
    "SELECT f.id AS id, f.feed_id AS feed_id, f.guid AS guid, f.url AS url, f.title AS title, "
    "f.summary AS summary, f.published_at AS published_at, f.fetched_at AS fetched_at, f.is_read AS is_read, "
    "f.clip_id AS clip_id, c.og_image AS og_image, c.starred_at AS starred_at, c.read_later_at AS read_later_at, "
    "c.archived_at AS archived_at, c.published_at AS clip_published_at, c.summary AS ai_summary, "
    "CASE WHEN f.clip_id IS NOT NULL THEN c.interest_score ELSE f.interest_score END AS interest_score, "
    "c.reading_paragraph_index AS reading_paragraph_index, c.reading_max_index AS reading_max_index, "
    "c.total_paragraphs AS total_paragraphs, f.favicon_domain AS favicon_domain, f.media_url AS media_url, "
    "f.media_type AS media_type, c.has_highlight AS has_highlight, c.has_chat AS has_chat "
    "FROM feed_items f LEFT JOIN clips_view c ON f.clip_id = c.id";

// Looks each column up by name for the row at hand and returns at the first one that fails. The
// query must therefore supply the computed columns as well: "unread_count" with a value, and
// "search_hit_count" at least as a NULL.
util::Result<Feed> map_row_to_feed(const clips::db::Statement& st) {
    Row r(st);
    Feed f;
    TRY_ASSIGN(f.id, r.req_int("id"));
    TRY_ASSIGN(f.url, r.req_text("url"));
    TRY_ASSIGN(f.title, r.opt_text("title"));
    TRY_ASSIGN(f.site_url, r.opt_text("site_url"));
    TRY_ASSIGN(f.icon_url, r.opt_text("icon_url"));
    TRY_ASSIGN(f.last_fetched_at, r.opt_int("last_fetched_at"));
    TRY_ASSIGN(f.created_at, r.req_int("created_at"));
    TRY_ASSIGN(int64_t enabled, r.req_int("is_enabled"));
    f.is_enabled = enabled != 0;
    TRY_ASSIGN(f.unread_count, r.req_int("unread_count"));
    TRY_ASSIGN(f.folder_id, r.opt_int("folder_id"));
    TRY_ASSIGN(f.search_hit_count, r.opt_int("search_hit_count"));
    return f;
}

// A missing column is not reported here. It stays in the result as -1 and comes to light when
// map_feed_item reads it. The positions belong to the column layout of this statement and must not
// be used with a differently shaped one.
FeedItemColumns FeedItemColumns::of(const clips::db::Statement& st) {
    Row r(st);
    FeedItemColumns c;
    for (size_t k = 0; k < kCount; ++k) c.index[k] = r.find(kFeedItemColumnNames[k]);
    return c;
}

// Suits a single row; in a loop it would repeat the 25 name lookups for each row.
util::Result<FeedItem> map_feed_item(const clips::db::Statement& st) { return map_feed_item(st, FeedItemColumns::of(st)); }

util::Result<FeedItem> map_feed_item(const clips::db::Statement& st, const FeedItemColumns& cols) {
    Row r(st);
    // Pairs the position found earlier with the column's name, so that the reads below need no
    // search by name.
    auto col = [&](size_t k) { return Row::Col{cols.index[k], kFeedItemColumnNames[k]}; };
    FeedItem it;
    // Read ahead of the other columns because it decides whether a ClipInfo is built and which
    // record receives the interest score.
    TRY_ASSIGN(it.clip_id, r.opt_int(col(9)));
    if (it.clip_id) {
        ClipInfo c;
        c.id = *it.clip_id;
        TRY_ASSIGN(c.og_image, r.opt_text(col(10)));
        TRY_ASSIGN(c.starred_at, r.opt_int(col(11)));
        TRY_ASSIGN(c.read_later_at, r.opt_int(col(12)));
        TRY_ASSIGN(c.archived_at, r.opt_int(col(13)));
        TRY_ASSIGN(c.published_at, r.opt_int(col(14)));
        TRY_ASSIGN(c.ai_summary, r.opt_text(col(15)));
        TRY_ASSIGN(c.interest_score, r.opt_float(col(16)));
        TRY_ASSIGN(c.reading_paragraph_index, r.opt_int(col(17)));
        TRY_ASSIGN(c.reading_max_index, r.opt_int(col(18)));
        TRY_ASSIGN(c.total_paragraphs, r.opt_int(col(19)));
        TRY_ASSIGN(c.has_highlight, r.opt_bool(col(23)));
        TRY_ASSIGN(c.has_chat, r.opt_bool(col(24)));
        // Reached only when the clip columns were read without an error, so it.clip is set exactly
        // when it.clip_id is.
        it.clip = c;
    }
    TRY_ASSIGN(it.id, r.req_int(col(0)));
    TRY_ASSIGN(it.feed_id, r.req_int(col(1)));
    TRY_ASSIGN(it.guid, r.req_text(col(2)));
    TRY_ASSIGN(it.url, r.req_text(col(3)));
    TRY_ASSIGN(it.title, r.req_text(col(4)));
    TRY_ASSIGN(it.summary, r.opt_text(col(5)));
    TRY_ASSIGN(it.published_at, r.opt_int(col(6)));
    TRY_ASSIGN(it.fetched_at, r.req_int(col(7)));
    TRY_ASSIGN(int64_t read, r.req_int(col(8)));
    it.is_read = read != 0;
    // The score lives in one place. With clip_id 7 it went into it.clip above and the item's own
    // field stays empty, so the JSON has it inside "clip" alone; without a clip it is read here
    // and written at the item's top level.
    if (!it.clip_id) {
        TRY_ASSIGN(it.interest_score, r.opt_float(col(16)));
    }
    TRY_ASSIGN(it.favicon_domain, r.opt_text(col(20)));
    TRY_ASSIGN(it.media_url, r.opt_text(col(21)));
    TRY_ASSIGN(it.media_type, r.opt_text(col(22)));
    // Columns 24 and 23 are read a second time here. For an item with a clip the two flags thus
    // appear both in the clip and on the item itself.
    TRY_ASSIGN(it.has_chat, r.opt_bool(col(24)));
    TRY_ASSIGN(it.has_highlight, r.opt_bool(col(23)));
    return it;
}

// The optional fields are written as null when absent, so the object has the same eleven keys for
// any feed.
ordered_json to_json(const Feed& f) {
    ordered_json j;
    j["id"] = f.id;
    j["url"] = f.url;
    j["title"] = util::json_or_null(f.title);
    j["siteUrl"] = util::json_or_null(f.site_url);
    j["iconUrl"] = util::json_or_null(f.icon_url);
    j["lastFetchedAt"] = util::json_or_null(f.last_fetched_at);
    j["createdAt"] = f.created_at;
    j["isEnabled"] = f.is_enabled;
    j["unreadCount"] = f.unread_count;
    j["searchHitCount"] = util::json_or_null(f.search_hit_count);
    j["folderId"] = util::json_or_null(f.folder_id);
    return j;
}

// Keeps its full set of keys too, with null for what the clip lacks.
ordered_json to_json(const ClipInfo& c) {
    ordered_json j;
    j["id"] = c.id;
    j["interestScore"] = util::json_f32(c.interest_score);
    j["starredAt"] = util::json_or_null(c.starred_at);
    j["readLaterAt"] = util::json_or_null(c.read_later_at);
    j["archivedAt"] = util::json_or_null(c.archived_at);
    j["publishedAt"] = util::json_or_null(c.published_at);
    j["aiSummary"] = util::json_or_null(c.ai_summary);
    j["ogImage"] = util::json_or_null(c.og_image);
    j["hasChat"] = util::json_or_null(c.has_chat);
    j["hasHighlight"] = util::json_or_null(c.has_highlight);
    j["readingParagraphIndex"] = util::json_or_null(c.reading_paragraph_index);
    j["readingMaxIndex"] = util::json_or_null(c.reading_max_index);
    j["totalParagraphs"] = util::json_or_null(c.total_paragraphs);
    return j;
}

void write_feed_item_keys(ordered_json& j, const FeedItem& i) {
    j["id"] = i.id;
    j["feedId"] = i.feed_id;
    j["guid"] = i.guid;
    j["url"] = i.url;
    j["title"] = i.title;
    j["summary"] = util::json_or_null(i.summary);
    j["publishedAt"] = util::json_or_null(i.published_at);
    j["fetchedAt"] = i.fetched_at;
    j["isRead"] = i.is_read;
    j["clipId"] = util::json_or_null(i.clip_id);
    // An item without a clip has "clipId" as null but no "clip" key at all.
    if (i.clip) j["clip"] = to_json(*i.clip);
}

// Appends to an object that already holds other keys. An absent value adds nothing, unlike the
// nullable keys of write_feed_item_keys.
void write_feed_item_extras(ordered_json& j, const FeedItem& i) {
    if (i.interest_score) j["interestScore"] = util::json_f32(*i.interest_score);
    if (i.favicon_domain) j["faviconDomain"] = *i.favicon_domain;
    if (i.media_url) j["mediaUrl"] = *i.media_url;
    if (i.media_type) j["mediaType"] = *i.media_type;
}

// The shared runs come first and the two flags last; swapping the calls would change the key
// order.
ordered_json to_json(const FeedItem& i) {
    ordered_json j;
    write_feed_item_keys(j, i);
    write_feed_item_extras(j, i);
    if (i.has_chat) j["hasChat"] = *i.has_chat;
    if (i.has_highlight) j["hasHighlight"] = *i.has_highlight;
    return j;
}

ordered_json to_json(const WebpageContent& w) {
    ordered_json j;
    j["html"] = w.html;
    j["finalUrl"] = w.final_url;
    j["oembedUrl"] = util::json_or_null(w.oembed_url);
    return j;
}

// Puts a comma before each number but the first, so neither an empty list nor the last element
// needs special care.
std::string json_array_i64(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

}  // namespace rss
