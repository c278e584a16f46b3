#pragma once
// The clip record as every clip listing, single-clip read and search result
// carries it across the command surface, and the embedding request that the
// clip writer hands to the feature-embedding step. Records are only ever
// read from the database and written as JSON; nothing parses them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace clips::types {

// A saved article without its body text. Times are Unix seconds; an absent
// status time means the flag is off.
struct Clip {
    int64_t id = 0;
    std::string url;
    std::string title;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    std::optional<std::string> og_image;
    std::optional<std::string> summary;
    std::optional<int64_t> published_at;
    std::optional<std::string> media_url;
    std::optional<std::string> media_type;
    std::optional<int64_t> starred_at;
    std::optional<int64_t> read_later_at;
    std::optional<int64_t> archived_at;
    // Derived by the query, never stored; the row mappers always fill them.
    std::optional<bool> has_highlight;
    std::optional<bool> has_chat;
    std::optional<float> interest_score;
    std::optional<std::string> oembed_url;
    std::optional<int64_t> reading_paragraph_index;
    std::optional<int64_t> reading_max_index;
    std::optional<int64_t> total_paragraphs;
};

// The plain form: an object with the twenty camelCase keys in declaration
// order, every key present, absent values null; the score as the shortest
// text that reads back to the same 32-bit float, null when not finite.
nlohmann::ordered_json to_json(const Clip& c);
// The flattened form: the same twenty keys appended to an enclosing record
// at the flattened member's place (its other keys are the caller's).
void write_clip_fields(nlohmann::ordered_json& into, const Clip& c);

// A library tag. Names are unique under SQLite's NOCASE (ASCII letters fold,
// nothing else does) and keep the letter case they were given.
struct Tag {
    int64_t id = 0;
    std::string name;
    int64_t created_at = 0;
};

// A tag with the number of clips counted for it (the listing's or the
// search counting's rule).
struct TagWithCount {
    int64_t id = 0;
    std::string name;
    int64_t created_at = 0;
    int64_t usage_count = 0;
};

// A marked passage of a clip. The offsets are the front end's own and are
// stored as received, never checked.
struct Highlight {
    int64_t id = 0;
    int64_t clip_id = 0;
    std::string text;
    int64_t start_offset = 0;
    int64_t end_offset = 0;
    int64_t created_at = 0;
};

// A highlight with its clip's title and address, for lists across clips.
struct HighlightWithSource {
    int64_t id = 0;
    int64_t clip_id = 0;
    std::string text;
    int64_t created_at = 0;
    std::string clip_title;
    std::string clip_url;
};

// A highlight with up to 200 characters of its article on each side.
struct HighlightContext {
    HighlightWithSource highlight;
    std::string before_text;
    std::string after_text;
};

// Each an object with the camelCase keys in declaration order.
nlohmann::ordered_json to_json(const Tag& t);
nlohmann::ordered_json to_json(const TagWithCount& t);
nlohmann::ordered_json to_json(const Highlight& h);
nlohmann::ordered_json to_json(const HighlightWithSource& h);
nlohmann::ordered_json to_json(const HighlightContext& c);

// The orders of a library view, of search results, and their direction. Read
// from JSON as their lower-case words only (see the read_* functions).
enum class TimelineSortOrder { Time, Score, Progress };
enum class SearchSortOrder { Relevance, Recency, Score, Progress };
enum class SortDirection { Desc, Asc };

std::string_view to_word(TimelineSortOrder o);
std::string_view to_word(SearchSortOrder o);
std::string_view to_word(SortDirection d);

// A search hit of the older search commands, with the score its search gave
// it and where it matched ("title", "content", "url+content", ...).
struct ClipSearchResult {
    Clip clip;
    float score = 0;
    std::string match_type;
};
// The same with the clip's tags (no access time despite the name).
struct ClipSearchResultWithAccess {
    Clip clip;
    float score = 0;
    std::string match_type;
    std::vector<Tag> tags;
};
// The clip's twenty keys first, then "score" (null when not finite),
// "matchType" and, for the second, "tags".
nlohmann::ordered_json to_json(const ClipSearchResult& r);
nlohmann::ordered_json to_json(const ClipSearchResultWithAccess& r);

}  // namespace clips::types

namespace clips {

using types::Clip;
using types::Highlight;
using types::HighlightContext;
using types::HighlightWithSource;
using types::Tag;
using types::TagWithCount;
using types::SearchSortOrder;
using types::SortDirection;
using types::TimelineSortOrder;

// What the feature-embedding step needs of a save: the clip with its title
// and body exactly as that save stored them (the body after repair).
struct EmbeddingRequest {
    int64_t clip_id = 0;
    std::string title;
    std::string content;
};

}  // namespace clips
