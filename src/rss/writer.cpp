/*
 * Stores one fetched feed: new entries go into feed_items, rows already there gain missing media
 * data, and the feeds row gets its title, links and refresh time. For each entry the writer picks
 * a URL, cleans the text, runs the media backfill, drops the entry if the previous refresh covered
 * it, and otherwise inserts it. Once the loop is done, unlinked items are matched with clips by
 * URL. The database work shares one transaction that is committed at the very end, so an error
 * return on the way leaves it uncommitted. For the news aggregator's feeds the raw XML is scanned
 * as well, to learn each item's publisher host.
 */
#include "rss/writer.h"

#include "http/client.h"
#include "logging/logging.h"
#include "rss/seams.h"
#include "rss/text.h"
#include "sanitizer/sanitizer.h"
#include "url/url.h"
#include "util/text.h"

namespace rss {

namespace {

constexpr std::string_view kTarget = "farrowlune::rss";

// An empty string counts as blank. The unsigned char matters, since std::isspace is undefined for
// negative values.
bool is_blank(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Offset of the first byte that breaks UTF-8, or npos.
size_t invalid_utf8_at(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // A length of 0 marks a malformed sequence; otherwise the step covers the whole character,
        // so the next check starts on a character boundary.
        size_t n = util::utf8_len(s, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

size_t skip_ws(std::string_view s, size_t p) {
    while (size_t n = util::white_space_len(s, p)) p += n;
    return p;
}

// <link>\s*(https?://[^<>\s]+)\s*</link>, first match.
std::optional<std::string_view> find_link(std::string_view item) {
    size_t from = 0;
    while ((from = item.find("<link>", from)) != std::string_view::npos) {
        size_t p = skip_ws(item, from + 6);
        size_t start = p;
        if (item.substr(p, 7) == "http://") p += 7;
        else if (item.substr(p, 8) == "https://") p += 8;
        else {
            // Moves one byte past the start of this tag; without it find would return the same
            // "<link>" forever.
            ++from;
            continue;
        }
        size_t body = p;
        while (p < item.size() && item[p] != '<' && item[p] != '>' && !util::white_space_len(item, p)) ++p;
        size_t end = p;
        p = skip_ws(item, p);
        if (end > body && item.substr(p, 7) == "</link>") return item.substr(start, end - start);
        ++from;
    }
    return std::nullopt;
}

// <source\s+url="([^"]+)", first match.
std::optional<std::string_view> find_source(std::string_view item) {
    size_t from = 0;
    while ((from = item.find("<source", from)) != std::string_view::npos) {
        size_t p = from + 7;
        size_t ws = skip_ws(item, p);
        // ws > p demands white space after the tag name, and url must be the first attribute,
        // written with double quotes.
        if (ws > p && item.substr(ws, 5) == "url=\"") {
            size_t start = ws + 5;
            size_t end = item.find('"', start);
            // An unclosed quote or an empty value sends the search on to the next "<source".
            if (end != std::string_view::npos && end > start) return item.substr(start, end - start);
        }
        ++from;
    }
    return std::nullopt;
}

// Both fields stay empty when an entry has no usable media; type can be absent although url is
// set.
struct MediaChoice {
    std::optional<std::string> url;
    std::optional<std::string> type;
};

// The first audio or video item wins at once, and any other usable item is only remembered. With
// image/jpeg followed by audio/mpeg the audio is chosen; with image/jpeg alone, the image.
MediaChoice choose_media(const FeedEntry& e) {
    std::optional<MediaChoice> first;
    for (const auto& obj : e.media) {
        for (const auto& item : obj.content) {
            if (!item.url) continue;
            // Blankness is judged after sanitizing, so a URL that the sanitizer empties is passed
            // over like a missing one.
            std::string u = sanitizer::sanitize_url(*item.url);
            if (is_blank(u)) continue;
            MediaChoice c{u, item.content_type};
            // Lower-cased for the comparison only; the type is returned as the feed wrote it.
            std::string t = lower_ascii(item.content_type.value_or(""));
            if (t.rfind("audio/", 0) == 0 || t.rfind("video/", 0) == 0) return c;
            if (!first) first = c;
        }
    }
    return first.value_or(MediaChoice{});
}

bool is_absolute_http(std::string_view s) {
    auto u = url::parse(s);
    return u.ok() && (u->scheme() == "http" || u->scheme() == "https");
}

}  // namespace

// Maps an item's link to the host of its source tag. Where the link resolves offline, the resolved
// form is a key too, because the writer looks hosts up by the URL it is about to store. If two
// items share a link, the later one's host stays.
std::map<std::string, std::string> extract_source_domains_from_xml(std::string_view raw) {
    std::map<std::string, std::string> out;
    // One bad byte gives up the whole scan, with an empty map as the result; the feed is still
    // stored, just without favicon domains.
    if (size_t bad = invalid_utf8_at(raw); bad != std::string_view::npos) {
        logging::warn(kTarget, "Failed to parse raw XML as UTF-8 string",
                      {logging::str("error", "invalid utf-8 sequence at byte " + std::to_string(bad))});
        return out;
    }
    size_t pos = 0;
    // Bounds the scan to 1000 items however long the document is.
    for (int n = 0; n < 1000; ++n) {
        size_t open = raw.find("<item>", pos);
        if (open == std::string_view::npos) break;
        size_t close = raw.find("</item>", open + 6);
        if (close == std::string_view::npos) break;
        std::string_view item = raw.substr(open + 6, close - open - 6);
        // Set before the checks below, so an item that is skipped by continue is not found again.
        // The 7 is the length of "</item>".
        pos = close + 7;
        auto link = find_link(item);
        auto source = find_source(item);
        if (!link || !source) continue;
        // An item whose link or source is longer than 2048 bytes is left out before any URL
        // parsing.
        if (link->size() > 2048 || source->size() > 2048) continue;
        auto su = url::parse(*source);
        if (!su.ok() || !su->host() || su->host()->empty()) continue;
        std::string host = *su->host_str();
        out[std::string(*link)] = host;
        if (auto resolved = try_resolve_url_offline(*link)) out[*resolved] = host;
    }
    return out;
}

// feed_id names the row in feeds, raw_body is the undecoded document behind feed, and now becomes
// both fetched_at of new items and the next watermark. A cap of 0 or less means no limit.
util::Result<WriteOutcome> write_fetched_feed_to_db(clips::db::Connection& conn, int64_t feed_id,
                                                    const ParsedFeed& feed, std::string_view raw_body, int64_t now,
                                                    int32_t cap) {
    using clips::db::Transaction;
    std::optional<std::string> feed_title;
    if (feed.title) feed_title = clean_feed_title(*feed.title);
    std::optional<std::string> site_url;
    if (!feed.links.empty()) site_url = feed.links.front().href;
    std::optional<std::string> icon_url = feed.icon;

    TRY_ASSIGN(Transaction tx, Transaction::begin(conn));

    // There are two levels of absence here: the outer optional is empty when the feed has no row,
    // the inner one when last_fetched_at is NULL. Either way there is no watermark, and no entry
    // counts as stale.
    TRY_ASSIGN(auto watermark_row,
               conn.query_row("SELECT last_fetched_at AS last_fetched_at FROM feeds WHERE id = ?1",
                              [](const clips::db::Statement& st) { return st.column_opt_int64(0); }, feed_id));
    // A plain pair, not an optional: g++ 12 misreads the optional's payload
    // as possibly uninitialised here.
    bool has_watermark = watermark_row.has_value() && watermark_row->has_value();
    int64_t watermark = has_watermark ? **watermark_row : 0;

    WriteOutcome out;
    size_t n = feed.entries.size();
    size_t considered = n;
    // With a cap of 50 and 80 entries, the first 50 in feed order are looked at and truncated is
    // set, which also holds back the watermark at the end. Without the cap > 0 test a cap of 0
    // would drop all entries.
    if (cap > 0 && n > static_cast<size_t>(cap)) {
        considered = static_cast<size_t>(cap);
        out.truncated = true;
        logging::debug(kTarget, "Feed entries truncated to max_items_per_refresh",
                       {logging::num("feed_id", feed_id), logging::num("total", static_cast<uint64_t>(n)),
                        logging::num("limit", static_cast<int64_t>(cap))});
    }

    // The aggregator by the site's parsed host, not by text anywhere in it
    // (a path or query naming it, or a look-alike host, is another site).
    std::map<std::string, std::string> domains;
    // For other sites the map stays empty, and the lookup in the loop finds no favicon domain.
    if (site_url) {
        auto site = url::parse(*site_url);
        if (site.ok() && url::host_within_domain(*site, kNewsAggregatorHost))
            domains = extract_source_domains_from_xml(raw_body);
    }

    // A blank stored URL takes the entry's URL only when no other row holds
    // it; the unique index would otherwise fail this feed on every refresh.
    TRY_ASSIGN(auto backfill,
               conn.prepare("UPDATE feed_items SET url = CASE WHEN TRIM(url) = '' AND ?1 IS NOT NULL "
                            "AND NOT EXISTS (SELECT 1 FROM feed_items o WHERE o.url = ?1 "
                            "AND NOT (o.feed_id = ?4 AND o.guid = ?5)) THEN ?1 ELSE url END, "
                            "media_url = COALESCE(?2, media_url), media_type = COALESCE(?3, media_type) "
                            "WHERE feed_id = ?4 AND guid = ?5"));
    // A row that already has this URL, in whichever feed, or this feed and guid makes the insert
    // do nothing. The title and summary stored first are therefore kept.
    TRY_ASSIGN(auto insert,
               conn.prepare("INSERT INTO feed_items (feed_id, guid, url, title, summary, published_at, fetched_at, "
                            "favicon_domain, media_url, media_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                            "ON CONFLICT(url) DO NOTHING ON CONFLICT(feed_id, guid) DO NOTHING"));

    for (size_t idx = 0; idx < considered; ++idx) {
        const FeedEntry& e = feed.entries[idx];
        const std::string& guid = e.id;
        MediaChoice media = choose_media(e);

        std::string item_url;
        // Links are tried in feed order and the first one that is not blank wins. The media URL
        // comes next, then the guid.
        for (const auto& l : e.links)
            if (!is_blank(l.href)) {
                item_url = l.href;
                break;
            }
        if (item_url.empty() && media.url) item_url = *media.url;
        if (item_url.empty()) {
            // Without a link an entry could only take the one empty-URL slot
            // and block every later such entry; a URL-shaped guid serves.
            if (is_absolute_http(guid)) {
                item_url = guid;
            } else {
                logging::warn(kTarget, "Skipping feed entry without a link",
                              {logging::num("feed_id", feed_id), logging::str("guid", guid)});
                continue;
            }
        }
        // Sanitizing and resolving must precede the favicon lookup and both statements, so that
        // they work with the URL as it will be stored.
        item_url = sanitizer::sanitize_url(item_url);
        if (auto resolved = try_resolve_url_offline(item_url)) {
            item_url = *resolved;
            logging::debug(kTarget, "Resolved aggregator URL offline for storage");
        }

        // "Untitled" stands in for a missing title only; one that is empty after cleaning stays
        // empty.
        std::string title = e.title ? clean_feed_title(*e.title) : std::string("Untitled");
        std::optional<std::string> summary;
        if (e.summary) {
            // Decoding comes before the tag rule so that escaped markup such as "&lt;p&gt;"
            // becomes a tag and is handled as one. When the strict decoder refuses the text, as
            // for "AT&T", the summary goes on undecoded.
            std::string decoded = decode_html_entities_strict(*e.summary).value_or(*e.summary);
            summary = sanitizer::repair_markdown_links(summary_text(decoded));
        }
        std::optional<int64_t> published_at = e.published ? e.published : e.updated;
        // Prefers the opposite date to the line above. An entry published at 100 and updated at
        // 900 is stored with 100 but compared with the watermark as 900, so a late edit keeps it
        // from looking stale.
        std::optional<int64_t> freshness = e.updated ? e.updated : e.published;
        std::optional<std::string> favicon;
        if (auto it = domains.find(item_url); it != domains.end()) favicon = it->second;

        // Runs before the stale check, because the rows that need filling mostly belong to entries
        // which that check would skip. For a new entry no row matches and the update changes
        // nothing.
        if (media.url) {
            std::optional<std::string> fill_url;
            if (!is_blank(item_url)) fill_url = item_url;
            // The statement is shared by the whole loop and has to be reset before it takes new
            // values.
            TRY_STATUS(backfill.reset());
            auto bound = backfill.bind_all(fill_url, media.url, media.type, feed_id, guid);
            util::Status ran = bound.ok() ? backfill.run() : bound;
            if (!ran.ok())
                return util::err("Failed to backfill feed item media metadata for feed " + std::to_string(feed_id) +
                                 ", guid " + guid + ": " + ran.error());
        }

        // An entry without any date is never stale, and one exactly at the watermark less the
        // margin is still inserted. Older ones are skipped here; the unique keys catch repeats
        // among the rest.
        if (has_watermark && freshness && *freshness < watermark - kWatermarkMarginSecs) {
            logging::debug(kTarget, "Skipping stale feed entry already covered by previous refresh watermark",
                           {logging::num("feed_id", feed_id), logging::str("guid", guid), logging::str("url", http::redact_url(item_url)),
                            logging::num("entry_freshness_at", *freshness),
                            logging::num("previous_last_fetched_at", watermark)});
            continue;
        }

        TRY_STATUS(insert.reset());
        auto bound = insert.bind_all(feed_id, guid, item_url, title, summary, published_at, now, favicon, media.url,
                                     media.type);
        util::Status ran = bound.ok() ? insert.run() : bound;
        if (!ran.ok())
            return util::err("Failed to insert feed item for feed " + std::to_string(feed_id) + ", guid " + guid +
                             ": " + ran.error());
        // Must be read straight after the insert. An insert that hit a conflict changes 0 rows and
        // so is not counted.
        if (conn.changes() > 0) ++out.inserted;
    }

    // Only rows with a clip to link are written: rewriting every unlinked
    // row of the feed made each refresh cost as much as the feed's history.
    auto linked = conn.execute(
        "UPDATE feed_items SET clip_id = (SELECT c.id FROM clips c WHERE c.url = feed_items.url) "
        "WHERE feed_id = ?1 AND clip_id IS NULL AND url IN (SELECT url FROM clips)",
        feed_id);
    // The matching ran after the loop, so the rows inserted by this refresh were included.
    if (!linked.ok()) return util::err("Failed to match feedback items with clips: " + linked.error());

    // A truncated refresh keeps the old watermark: the entries it cut off
    // must not count as covered at the next fetch.
    TRY_STATUS(conn.execute("UPDATE feeds SET title = ?1, site_url = ?2, icon_url = ?3, "
                            "last_fetched_at = CASE WHEN ?6 THEN last_fetched_at ELSE ?4 END WHERE id = ?5",
                            feed_title, site_url, icon_url, now, feed_id, static_cast<int64_t>(out.truncated ? 1 : 0)));
    // The counts in out are returned only once the commit has succeeded.
    TRY_STATUS(tx.commit());
    return out;
}

}  // namespace rss
