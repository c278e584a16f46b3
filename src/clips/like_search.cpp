/*
 * Searches clips with SQL LIKE conditions. Each search trims its query and answers a blank one or
 * a negative limit with an empty list. It then joins a constant SELECT head, conditions and a
 * LIMIT into one statement per pass, and run_search binds the values and hands over the mapped
 * clips. Where there are several passes, the stronger kind of match runs first and its hit for a
 * clip is kept. Ordering and paging are finished in memory, with the database lock held until the
 * search returns.
 */
#include "clips/like_search.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "clips/helpers.h"
#include "clips/tags.h"
#include "logging/logging.h"
#include "util/text.h"

namespace clips::like_search {
namespace {

using db::ClipsState;
using db::Connection;
using db::Statement;

constexpr std::string_view kTarget = "farrowlune::clips::like_search";

// The largest signed 32-bit value; clamp_rows uses it as the ceiling for the computed row bounds.
constexpr int64_t kMaxRows = 2147483647;
// Counted in characters, not bytes. Two searches apply it to the whole query and search_clips_fts
// to every word, so "to be" (five characters) gets a content pass in search_clips but no result
// from search_clips_fts.
constexpr size_t kMinTextChars = 3;

// Scores depend only on the kind of match, not on how well the text fits. Their relative size
// matters, since in_result_order puts a higher score first: 1.0, 0.95, 0.9, 0.5.
constexpr float kTitleScore = 1.0f;
constexpr float kUrlScore = 0.95f;
constexpr float kUrlContentScore = 0.9f;
constexpr float kContentScore = 0.5f;

// The columns row_to_clip reads, straight from the table (the two flags
// computed here) or from the view that has them.
constexpr const char* kTableSelect =
    "SELECT id, url, title, created_at, updated_at, og_image, summary, starred_at, read_later_at, archived_at, "
    "EXISTS(SELECT 1 FROM highlights WHERE clip_id = clips.id) as has_highlight, "
    "EXISTS(SELECT 1 FROM article_chats WHERE clip_id = clips.id) as has_chat, "
    "interest_score, oembed_url, published_at, media_url, media_type, "
    "reading_paragraph_index, reading_max_index, total_paragraphs FROM clips WHERE ";
// The head ends in WHERE, so a condition must follow. The pending-deletion condition added to it
// has to name clips_view, the row source here, and not clips.
constexpr const char* kViewSelect =
    "SELECT id, url, title, created_at, updated_at, og_image, summary, starred_at, read_later_at, archived_at, "
    "has_highlight, has_chat, interest_score, oembed_url, published_at, media_url, media_type, "
    "reading_paragraph_index, reading_max_index, total_paragraphs FROM clips_view WHERE ";
// Conditions added to this head use the alias c. The columns stand in another order than in the
// other two heads, which is harmless because rows are mapped by column name.
constexpr const char* kAliasedViewSelect =
    "SELECT c.id, c.url, c.title, c.created_at, c.updated_at, c.og_image, c.summary, c.starred_at, "
    "c.read_later_at, c.archived_at, c.published_at, c.media_url, c.media_type, c.has_highlight, c.has_chat, "
    "c.interest_score, c.oembed_url, c.reading_paragraph_index, c.reading_max_index, c.total_paragraphs "
    "FROM clips_view c WHERE ";

// The text between two percent signs, wildcards left as typed.
std::string pattern_of(std::string_view text) { return "%" + std::string(text) + "%"; }

// "rust  async" gives "%rust%" and "%async%". The patterns are copies, so they do not depend on
// the query's storage. Blank text would give none and leave an empty condition, so callers return
// before that.
std::vector<std::string> word_patterns(std::string_view trimmed) {
    std::vector<std::string> out;
    for (std::string_view w : util::split_white_space(trimmed)) out.push_back(pattern_of(w));
    return out;
}

// "{column} LIKE ?{first} COLLATE NOCASE AND ..." for `count` words.
std::string word_conditions(std::string_view column, size_t count, int first) {
    // For column title, two words and first 2 the result is "title LIKE ?2 COLLATE NOCASE AND
    // title LIKE ?3 COLLATE NOCASE". The column becomes part of the SQL text and must be a
    // constant; the words travel as bound values.
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += " AND ";
        out += std::string(column) + " LIKE ?" + std::to_string(first + static_cast<int>(i)) + " COLLATE NOCASE";
    }
    return out;
}

// The index must be one past the last text parameter, because run_search binds the row bound right
// after the texts.
std::string limit_clause(int index) { return " LIMIT ?" + std::to_string(index); }

int64_t clamp_rows(int64_t rows) { return std::clamp<int64_t>(rows, 0, kMaxRows); }

// A page of an offset-paged command; nothing when the limit is negative.
struct Page {
    // Both fields are 64 bits wide so that the sum of two 32-bit values cannot overflow:
    // 2147483647 + 10 is computed exactly and then clamped to kMaxRows.
    int64_t limit = 0;
    int64_t offset = 0;
    // L + O, clamped.
    int64_t rows() const { return clamp_rows(limit + offset); }
};
// A missing limit takes the default and a negative offset becomes 0, so no limit with offset -5
// and default 30 gives {30, 0}. A limit of 0 is a valid page that ends up empty.
std::optional<Page> page_of(std::optional<int32_t> limit, int32_t default_limit, std::optional<int32_t> offset) {
    const int64_t l = limit.value_or(default_limit);
    if (l < 0) return std::nullopt;
    return Page{l, std::max<int64_t>(offset.value_or(0), 0)};
}

// Cuts the page out of the complete list: ten hits with offset 8 and limit 5 leave two, and offset
// 10 leaves none. Both numbers must be non-negative, since a negative one would turn into a huge
// unsigned value in the casts.
template <class T>
void skip_and_take(std::vector<T>& list, int64_t offset, int64_t limit) {
    if (static_cast<uint64_t>(offset) >= list.size()) {
        list.clear();
        return;
    }
    list.erase(list.begin(), list.begin() + offset);
    if (static_cast<uint64_t>(limit) < list.size()) list.resize(static_cast<size_t>(limit));
}

// Prepares the statement, binds the texts to ?1, ?2, ... and the row bound
// after them, and hands every clip row to `found`. A row that does not map is
// skipped; any database failure ends the search.
template <class Found>
util::Status run_search(Connection& conn, const std::string& sql, const std::vector<std::string>& texts,
                        int64_t row_bound, Found found) {
    TRY_ASSIGN(Statement st, conn.prepare(sql));
    int index = 0;
    // The index is raised before each bind because SQLite parameters count from 1. With three
    // texts they take ?1 to ?3 and the row bound ?4.
    for (const std::string& text : texts) TRY_STATUS(st.bind(++index, text));
    TRY_STATUS(st.bind(++index, row_bound));
    // Looked up once, and needed only for the warning below; if the column is absent the warning
    // carries id 0.
    const int id_col = st.column_index("id");
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // One unreadable row costs only itself, not the whole search. It has already counted
        // towards the statement's LIMIT, so a page can come out shorter than the limit.
        auto clip = helpers::row_to_clip(st);
        if (!clip.ok()) {
            logging::warn(kTarget, "Skipped a clip row that could not be read",
                          {logging::num("clip_id", id_col < 0 ? int64_t{0} : st.column_int64(id_col)),
                           logging::str("error", clip.error())});
            continue;
        }
        // The clip is moved into the callback, which becomes its owner.
        found(std::move(clip).value());
    }
    return {};
}

// Score, then newest update, then newest id: a total order, so a page is the
// same on every call.
bool in_result_order(const ClipSearchResult& a, const ClipSearchResult& b) {
    // Comparing floats exactly is fine here because scores are copies of the constants above,
    // never results of arithmetic.
    if (a.score != b.score) return a.score > b.score;
    if (a.clip.updated_at != b.clip.updated_at) return a.clip.updated_at > b.clip.updated_at;
    return a.clip.id > b.clip.id;
}

std::vector<ClipSearchResult> sorted_values(std::map<int64_t, ClipSearchResult>& by_id) {
    std::vector<ClipSearchResult> out;
    out.reserve(by_id.size());
    // The hits are moved out, so the map holds emptied records afterwards and must not be read
    // again.
    for (auto& [id, hit] : by_id) out.push_back(std::move(hit));
    std::stable_sort(out.begin(), out.end(), in_result_order);
    return out;
}

// The root locale keeps the result independent of the user's language: "I" becomes "i" even on a
// Turkish system. Letters beyond ASCII are folded too, which SQLite's built-in LIKE does not do.
std::string lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

// The title must contain the query as one phrase, spacing included, while the content needs each
// word somewhere, in whatever order. For "rust async" a title "async rust" is no hit, but content
// with both words is.
util::Result<std::vector<ClipSearchResult>> search_clips(const ClipsState& state, std::string_view query,
                                                         std::optional<int32_t> limit, std::optional<bool> use_fts) {
    const std::string_view q = util::trim_white_space(query);
    const int64_t l = limit.value_or(50);
    // A limit of 0 passes this test; the statements then return no rows and the list is empty.
    if (q.empty() || l < 0) return std::vector<ClipSearchResult>{};
    const std::string excluded = helpers::not_pending_deletion("clips");

    std::map<int64_t, ClipSearchResult> by_id;
    // One lock spans both passes, so no other user of the lock can change clips between them.
    auto db = state.lock();
    TRY_STATUS(run_search(*db, kTableSelect + ("title LIKE ?1 COLLATE NOCASE AND " + excluded) + limit_clause(2),
                          {pattern_of(q)}, l, [&](Clip c) {
                              // The id is taken before the clip is moved, since the order in which
                              // the arguments below are evaluated is not fixed.
                              const int64_t id = c.id;
                              by_id.try_emplace(id, ClipSearchResult{std::move(c), kTitleScore, "title"});
                          }));
    // A two-character query such as "ab" is looked up in titles only, whatever use_fts says.
    if (use_fts.value_or(true) && util::char_count(q) >= kMinTextChars) {
        const std::vector<std::string> words = word_patterns(q);
        const int n = static_cast<int>(words.size());
        TRY_STATUS(run_search(*db,
                              kTableSelect + ("(" + word_conditions("content", words.size(), 1) + ") AND " + excluded) +
                                  limit_clause(n + 1),
                              words, l, [&](Clip c) {
                                  const int64_t id = c.id;
                                  // try_emplace does nothing for an id already present, so a clip
                                  // matching in title and content stays one hit with score 1.0 and
                                  // type "title".
                                  by_id.try_emplace(id, ClipSearchResult{std::move(c), kContentScore, "content"});
                              }));
    }
    std::vector<ClipSearchResult> out = sorted_values(by_id);
    // Each pass may return up to l rows, so with a limit of 50 as many as 100 hits are sorted
    // before the list is cut back to 50.
    skip_and_take(out, 0, l);
    return out;
}

// Looks at titles alone, where every word must occur but in whatever order: "async rust" finds
// "Rust and async".
util::Result<std::vector<ClipSearchResult>> search_clips_like(const ClipsState& state, std::string_view query,
                                                              std::optional<int32_t> limit,
                                                              std::optional<int32_t> offset) {
    const std::string_view q = util::trim_white_space(query);
    const std::optional<Page> page = page_of(limit, 30, offset);
    if (q.empty() || !page) return std::vector<ClipSearchResult>{};
    const std::vector<std::string> words = word_patterns(q);
    const int n = static_cast<int>(words.size());

    std::map<int64_t, ClipSearchResult> by_id;
    auto db = state.lock();
    // The statement has no OFFSET; it reads the rows of all pages up to this one, and the skipping
    // follows the sort. Limit 30 with offset 60 asks for 90 rows and drops the first 60.
    TRY_STATUS(run_search(*db,
                          kTableSelect +
                              ("(" + word_conditions("title", words.size(), 1) + ") AND " +
                               helpers::not_pending_deletion("clips")) +
                              limit_clause(n + 1),
                          words, page->rows(), [&](Clip c) {
                              const int64_t id = c.id;
                              by_id.try_emplace(id, ClipSearchResult{std::move(c), kTitleScore, "title"});
                          }));
    std::vector<ClipSearchResult> out = sorted_values(by_id);
    skip_and_take(out, page->offset, page->limit);
    return out;
}

// Matches the address only; a title match merely changes the reported type. Since all hits share
// one score, the ORDER BY of the statement is already the final order and no sort follows.
util::Result<std::vector<ClipSearchResult>> search_clips_by_url(const ClipsState& state, std::string_view query,
                                                                std::optional<int32_t> limit,
                                                                std::optional<int32_t> offset) {
    const std::string_view q = util::trim_white_space(query);
    const std::optional<Page> page = page_of(limit, 30, offset);
    if (q.empty() || !page) return std::vector<ClipSearchResult>{};
    // Lower-cased once here, not again for each row.
    const std::string q_lower = lower(q);

    std::vector<ClipSearchResult> out;
    auto db = state.lock();
    TRY_STATUS(run_search(*db,
                          kViewSelect +
                              ("url LIKE ?1 COLLATE NOCASE AND " + helpers::not_pending_deletion("clips_view") +
                               " ORDER BY updated_at DESC, id DESC") +
                              limit_clause(2),
                          {pattern_of(q)}, page->rows(), [&](Clip c) {
                              // The title has to be examined before the clip is moved into the
                              // hit. The score stays that of an address match even when the type
                              // says "title".
                              const bool in_title = lower(c.title).find(q_lower) != std::string::npos;
                              out.push_back(ClipSearchResult{std::move(c), kUrlScore, in_title ? "title" : "url"});
                          }));
    // The rows arrive newest update first, so cutting by position gives the requested page.
    skip_and_take(out, page->offset, page->limit);
    return out;
}

// Both queries are required: the address must contain the first as one phrase, and the title or
// the content must contain every word of the second.
util::Result<std::vector<ClipSearchResult>> search_clips_url_and_text(const ClipsState& state,
                                                                      std::string_view url_query,
                                                                      std::string_view text_query,
                                                                      std::optional<int32_t> limit,
                                                                      std::optional<int32_t> offset) {
    const std::string_view uq = util::trim_white_space(url_query);
    const std::string_view tq = util::trim_white_space(text_query);
    const std::optional<Page> page = page_of(limit, 30, offset);
    if (uq.empty() || tq.empty() || !page) return std::vector<ClipSearchResult>{};

    // The address pattern comes first and takes ?1, which is why the word conditions below start
    // at ?2. Both passes use this numbering and so share the one list.
    std::vector<std::string> texts{pattern_of(uq)};
    for (std::string& w : word_patterns(tq)) texts.push_back(std::move(w));
    // Counts the words only, without the address pattern.
    const size_t n = texts.size() - 1;
    const std::string excluded = helpers::not_pending_deletion("clips_view");
    // With two words, ?1 is the address, ?2 and ?3 are the words and ?4 is the row bound, hence n
    // + 2.
    const std::string limit_sql = limit_clause(static_cast<int>(n) + 2);

    std::vector<ClipSearchResult> out;
    // Ids already found by title; the first pass fills the set and the second one reads it, so the
    // passes cannot change places.
    std::unordered_set<int64_t> by_title;
    auto db = state.lock();
    TRY_STATUS(run_search(*db,
                          kViewSelect +
                              ("url LIKE ?1 COLLATE NOCASE AND " + word_conditions("title", n, 2) + " AND " +
                               excluded + " ORDER BY updated_at DESC, id DESC") +
                              limit_sql,
                          texts, page->rows(), [&](Clip c) {
                              // Recorded before the clip is moved into the list.
                              by_title.insert(c.id);
                              out.push_back(ClipSearchResult{std::move(c), kTitleScore, "url+title"});
                          }));
    // A failure here fails the search too: answering with the title hits
    // alone would pass a broken read off as "no text matches".
    TRY_STATUS(run_search(*db,
                          kViewSelect +
                              ("url LIKE ?1 COLLATE NOCASE AND " + word_conditions("content", n, 2) + " AND " +
                               excluded) +
                              limit_sql,
                          texts, page->rows(), [&](Clip c) {
                              // A clip whose title and content both match is already listed at
                              // 1.0; without this test it would appear twice.
                              if (by_title.count(c.id)) return;
                              out.push_back(ClipSearchResult{std::move(c), kUrlContentScore, "url+content"});
                          }));
    // The second pass was appended without an order of its own. The sort puts title hits (1.0)
    // ahead of content hits (0.9) and the latest update first within each group.
    std::stable_sort(out.begin(), out.end(), in_result_order);
    skip_and_take(out, page->offset, page->limit);
    return out;
}

// Despite the name, this runs LIKE conditions over the content column, like the other searches
// here. Titles are not looked at, and clips in exclude_ids are left out.
util::Result<std::vector<ClipSearchResult>> search_clips_fts(const ClipsState& state, std::string_view query,
                                                             std::optional<int32_t> limit,
                                                             std::optional<int32_t> offset,
                                                             std::span<const int64_t> exclude_ids) {
    const std::string_view q = util::trim_white_space(query);
    const std::optional<Page> page = page_of(limit, 30, offset);
    if (q.empty() || !page) return std::vector<ClipSearchResult>{};
    const std::vector<std::string_view> raw_words = util::split_white_space(q);
    // One short word empties the whole answer: "go rust" finds nothing because "go" has two
    // characters. The word is not just dropped from the query.
    for (std::string_view w : raw_words)
        if (util::char_count(w) < kMinTextChars) return std::vector<ClipSearchResult>{};
    const std::vector<std::string> words = word_patterns(q);
    const int n = static_cast<int>(words.size());
    // Kept as a set for quick lookup per row. The ids are filtered in memory and never enter the
    // SQL, so their number does not affect the statement's parameters.
    const std::unordered_set<int64_t> excluded_ids(exclude_ids.begin(), exclude_ids.end());

    std::vector<ClipSearchResult> out;
    auto db = state.lock();
    // Asks for twice the rows the page needs, because excluded clips are dropped only after the
    // LIMIT has counted them. Limit 30 with offset 30 reads up to 120 rows.
    TRY_STATUS(run_search(*db,
                          kTableSelect +
                              ("(" + word_conditions("content", words.size(), 1) + ") AND " +
                               helpers::not_pending_deletion("clips")) +
                              limit_clause(n + 1),
                          words, clamp_rows((page->limit + page->offset) * 2), [&](Clip c) {
                              if (excluded_ids.count(c.id)) return;
                              out.push_back(ClipSearchResult{std::move(c), kContentScore, "content"});
                          }));
    // All hits carry the same score, so update time and id are enough to fix their order.
    std::stable_sort(out.begin(), out.end(), [](const ClipSearchResult& a, const ClipSearchResult& b) {
        if (a.clip.updated_at != b.clip.updated_at) return a.clip.updated_at > b.clip.updated_at;
        return a.clip.id > b.clip.id;
    });
    // Paging comes after the exclusion, so the offset counts only the hits that remain.
    skip_and_take(out, page->offset, page->limit);
    return out;
}

// Gathers title, address and content matches and answers with the highest clip ids first; the
// score and the match type do not influence the order. The tags of each returned clip are added at
// the end.
util::Result<std::vector<ClipSearchResultWithAccess>> search_clips_with_access_time(const ClipsState& state,
                                                                                     std::string_view query,
                                                                                     std::optional<int32_t> limit,
                                                                                     std::optional<bool> enable_fts) {
    const std::string_view q = util::trim_white_space(query);
    const int64_t l = limit.value_or(50);
    if (q.empty() || l < 0) return std::vector<ClipSearchResultWithAccess>{};
    // The alias has to be the c of kAliasedViewSelect, or the condition would refer to a table the
    // statement does not have.
    const std::string excluded = helpers::not_pending_deletion("c");
    const std::string pattern = pattern_of(q);

    // Keyed by id, so the map's reverse order is the answer's order.
    std::map<int64_t, ClipSearchResultWithAccess> by_id;
    // Builds the row callback for one pass. It refers to by_id, so it must not outlive the map,
    // and the first pass to find a clip fixes its score and type: title before address before
    // content.
    auto keep_first = [&by_id](float score, const char* match_type) {
        return [&by_id, score, match_type](Clip c) {
            const int64_t id = c.id;
            by_id.try_emplace(id, ClipSearchResultWithAccess{std::move(c), score, match_type, {}});
        };
    };
    auto db = state.lock();
    // Title and address are matched against the whole query as one phrase; only the content pass
    // splits it into words.
    TRY_STATUS(run_search(*db, kAliasedViewSelect + ("c.title LIKE ?1 COLLATE NOCASE AND " + excluded) + limit_clause(2),
                          {pattern}, l, keep_first(kTitleScore, "title")));
    TRY_STATUS(run_search(*db, kAliasedViewSelect + ("c.url LIKE ?1 COLLATE NOCASE AND " + excluded) + limit_clause(2),
                          {pattern}, l, keep_first(kUrlScore, "url")));
    // The content pass needs at least three characters in the whole query, so "ab" still finds
    // titles and addresses.
    if (enable_fts.value_or(true) && util::char_count(q) >= kMinTextChars) {
        const std::vector<std::string> words = word_patterns(q);
        TRY_STATUS(run_search(*db,
                              kAliasedViewSelect +
                                  ("(" + word_conditions("c.content", words.size(), 1) + ") AND " + excluded) +
                                  limit_clause(static_cast<int>(words.size()) + 1),
                              words, l, keep_first(kContentScore, "content")));
    }

    std::vector<ClipSearchResultWithAccess> out;
    // The three passes may have collected up to three times the limit; walking backwards and
    // stopping at l keeps the highest ids.
    for (auto it = by_id.rbegin(); it != by_id.rend() && static_cast<int64_t>(out.size()) < l; ++it)
        out.push_back(std::move(it->second));
    // Collected after the cut, so tags are read only for clips that are returned.
    std::vector<int64_t> ids;
    ids.reserve(out.size());
    for (const auto& hit : out) ids.push_back(hit.clip.id);
    // Runs on the same connection with the lock still held. If the tags cannot be read the whole
    // search fails; hits are not returned without them.
    TRY_ASSIGN(auto tags_by_clip, tags::get_tags_for_clips(*db, ids));
    // A clip with no entry in the map keeps the empty tag list it was created with.
    for (auto& hit : out)
        if (auto it = tags_by_clip.find(hit.clip.id); it != tags_by_clip.end()) hit.tags = std::move(it->second);
    return out;
}

}  // namespace clips::like_search
