#pragma once
// The records in which feeds and feed items reach the front end (Feed,
// FeedItem, ClipInfo), their row readers and the feed-item projection that
// every item list and item search selects. Readers look columns up by name
// (ASCII case-insensitive, first match wins) and fail on a missing column,
// a NULL in a required column or a value of the wrong type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/json_util.h"
#include "util/result.h"

namespace rss {

struct Feed {
    int64_t id = 0;
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> site_url;
    std::optional<std::string> icon_url;
    std::optional<int64_t> last_fetched_at;
    int64_t created_at = 0;
    bool is_enabled = true;
    int64_t unread_count = 0;
    std::optional<int64_t> search_hit_count;
    std::optional<int64_t> folder_id;
};

struct ClipInfo {
    int64_t id = 0;
    std::optional<float> interest_score;
    std::optional<int64_t> starred_at;
    std::optional<int64_t> read_later_at;
    std::optional<int64_t> archived_at;
    std::optional<int64_t> published_at;
    std::optional<std::string> ai_summary;
    std::optional<std::string> og_image;
    std::optional<bool> has_chat;
    std::optional<bool> has_highlight;
    std::optional<int64_t> reading_paragraph_index;
    std::optional<int64_t> reading_max_index;
    std::optional<int64_t> total_paragraphs;
};

struct FeedItem {
    int64_t id = 0;
    int64_t feed_id = 0;
    std::string guid;
    std::string url;
    std::string title;
    std::optional<std::string> summary;
    std::optional<int64_t> published_at;
    int64_t fetched_at = 0;
    bool is_read = false;
    std::optional<int64_t> clip_id;
    std::optional<ClipInfo> clip;
    std::optional<float> interest_score;
    std::optional<std::string> favicon_domain;
    std::optional<std::string> media_url;
    std::optional<std::string> media_type;
    std::optional<bool> has_chat;
    std::optional<bool> has_highlight;
};

// The reply of the article page fetch: the page as text (or a page built
// from a service's data), the address it stands for, and its absolute oEmbed
// endpoint when it announces one.
struct WebpageContent {
    std::string html;
    std::string final_url;
    std::optional<std::string> oembed_url;
};

// Key order as the front end reads them; absent values as null, except the
// last seven keys of FeedItem, which are left out.
nlohmann::ordered_json to_json(const Feed& f);
nlohmann::ordered_json to_json(const ClipInfo& c);
nlohmann::ordered_json to_json(const FeedItem& i);
// The two runs of that writer that records built on a feed item share:
// "id" to "clip", and "interestScore" to "mediaType" (each only when present).
void write_feed_item_keys(nlohmann::ordered_json& j, const FeedItem& i);
void write_feed_item_extras(nlohmann::ordered_json& j, const FeedItem& i);
// {"html", "finalUrl", "oembedUrl"}, all three always written.
nlohmann::ordered_json to_json(const WebpageContent& w);
using util::to_json_array;

// "SELECT <the 25 columns> FROM feed_items f LEFT JOIN clips_view c ON f.clip_id = c.id"
extern const char* const kFeedItemSelect;

// Where a statement has the projection's columns, found by name once for
// all its rows (-1 for a missing one).
struct FeedItemColumns {
    static constexpr size_t kCount = 25;
    static FeedItemColumns of(const clips::db::Statement& st);
    int index[kCount];
};

util::Result<Feed> map_row_to_feed(const clips::db::Statement& row);
util::Result<FeedItem> map_feed_item(const clips::db::Statement& row);
util::Result<FeedItem> map_feed_item(const clips::db::Statement& row, const FeedItemColumns& columns);

// "[3,1,2]"; "[]" for none.
std::string json_array_i64(const std::vector<int64_t>& ids);

}  // namespace rss
