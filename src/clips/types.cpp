/*
 * Turns clip, tag, highlight and search-hit records into JSON objects, and sort settings into
 * their lower-case words. The clip's keys are written in one place, write_clip_fields, which the
 * plain clip form and both search-hit forms call on a fresh object; the hits then add their own
 * keys. ordered_json keeps keys in the order they were first set, so the order of the statements
 * here is the order of the output.
 */
#include "clips/types.h"

#include "util/json_util.h"

namespace clips::types {

// Sets by key rather than appending blindly: a key the object already holds keeps its place and
// takes the clip's value. The target must be an object or null, since nlohmann throws when another
// kind of value is indexed by a string.
void write_clip_fields(nlohmann::ordered_json& j, const Clip& c) {
    using util::json_or_null;
    j["id"] = c.id;
    j["url"] = c.url;
    j["title"] = c.title;
    j["createdAt"] = c.created_at;
    j["updatedAt"] = c.updated_at;
    j["ogImage"] = json_or_null(c.og_image);
    j["summary"] = json_or_null(c.summary);
    j["publishedAt"] = json_or_null(c.published_at);
    j["mediaUrl"] = json_or_null(c.media_url);
    j["mediaType"] = json_or_null(c.media_type);
    j["starredAt"] = json_or_null(c.starred_at);
    j["readLaterAt"] = json_or_null(c.read_later_at);
    j["archivedAt"] = json_or_null(c.archived_at);
    j["hasHighlight"] = json_or_null(c.has_highlight);
    j["hasChat"] = json_or_null(c.has_chat);
    // Assigned directly, a 32-bit 0.1 would widen to double and print as 0.10000000149011612,
    // hence the separate helper.
    j["interestScore"] = util::json_f32(c.interest_score);
    j["oembedUrl"] = json_or_null(c.oembed_url);
    j["readingParagraphIndex"] = json_or_null(c.reading_paragraph_index);
    j["readingMaxIndex"] = json_or_null(c.reading_max_index);
    j["totalParagraphs"] = json_or_null(c.total_paragraphs);
}

nlohmann::ordered_json to_json(const Clip& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    write_clip_fields(j, c);
    return j;
}

nlohmann::ordered_json to_json(const Tag& t) {
    // The braces become an object only because every inner list is a pair that starts with a
    // string; one entry of another shape would turn the whole value into an array.
    return nlohmann::ordered_json{{"id", t.id}, {"name", t.name}, {"createdAt", t.created_at}};
}

nlohmann::ordered_json to_json(const TagWithCount& t) {
    return nlohmann::ordered_json{
        {"id", t.id}, {"name", t.name}, {"createdAt", t.created_at}, {"usageCount", t.usage_count}};
}

nlohmann::ordered_json to_json(const Highlight& h) {
    return nlohmann::ordered_json{{"id", h.id},
                                  {"clipId", h.clip_id},
                                  {"text", h.text},
                                  {"startOffset", h.start_offset},
                                  {"endOffset", h.end_offset},
                                  {"createdAt", h.created_at}};
}

nlohmann::ordered_json to_json(const HighlightWithSource& h) {
    return nlohmann::ordered_json{{"id", h.id},
                                  {"clipId", h.clip_id},
                                  {"text", h.text},
                                  {"createdAt", h.created_at},
                                  {"clipTitle", h.clip_title},
                                  {"clipUrl", h.clip_url}};
}

nlohmann::ordered_json to_json(const HighlightContext& c) {
    return nlohmann::ordered_json{
        {"highlight", to_json(c.highlight)}, {"beforeText", c.before_text}, {"afterText", c.after_text}};
}

std::string_view to_word(TimelineSortOrder o) {
    switch (o) {
        case TimelineSortOrder::Score: return "score";
        case TimelineSortOrder::Progress: return "progress";
        case TimelineSortOrder::Time: break;
    }
    // Reached by Time, and also by a number outside the enumerators, so the function returns a
    // word on every path.
    return "time";
}

std::string_view to_word(SearchSortOrder o) {
    switch (o) {
        case SearchSortOrder::Recency: return "recency";
        case SearchSortOrder::Score: return "score";
        case SearchSortOrder::Progress: return "progress";
        case SearchSortOrder::Relevance: break;
    }
    return "relevance";
}

std::string_view to_word(SortDirection d) { return d == SortDirection::Asc ? "asc" : "desc"; }

nlohmann::ordered_json to_json(const ClipSearchResult& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    write_clip_fields(j, r.clip);
    // Set after the clip's keys so that it follows them; it is separate from the clip's own
    // interestScore.
    j["score"] = util::json_f32(r.score);
    j["matchType"] = r.match_type;
    return j;
}

nlohmann::ordered_json to_json(const ClipSearchResultWithAccess& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    write_clip_fields(j, r.clip);
    j["score"] = util::json_f32(r.score);
    j["matchType"] = r.match_type;
    j["tags"] = util::to_json_array(r.tags);
    return j;
}

}  // namespace clips::types
