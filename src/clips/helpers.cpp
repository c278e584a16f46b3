/*
 * Turns database rows into clips, builds the SQL conditions for searching and scoping them, and
 * checks file paths. A search goes through build_search_where_clause, which limits the word count,
 * normalizes the targets, makes one condition per word and joins them with the scope condition.
 * Search words travel as bound values in the order of their placeholders, while aliases are pasted
 * into the SQL, so aliases must come from code. The scope builder signals "everything" and
 * "nothing" with the exact strings 1=1 and 1=0, which the search builder compares against.
 */
#include "clips/helpers.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "clips/db/row.h"
#include "util/text.h"

namespace clips::helpers {

// Columns are looked up by name, so the query must select each one under the name used here. The
// first column that cannot be read ends the conversion with its error; the opt_ readers are for
// columns that may be NULL.
util::Result<types::Clip> row_to_clip(const db::Statement& st) {
    db::Row r(st);
    types::Clip c;
    TRY_ASSIGN(c.id, r.req_int("id"));
    TRY_ASSIGN(c.url, r.req_text("url"));
    TRY_ASSIGN(c.title, r.req_text("title"));
    TRY_ASSIGN(c.created_at, r.req_int("created_at"));
    TRY_ASSIGN(c.updated_at, r.req_int("updated_at"));
    TRY_ASSIGN(c.og_image, r.opt_text("og_image"));
    TRY_ASSIGN(c.summary, r.opt_text("summary"));
    TRY_ASSIGN(c.published_at, r.opt_int("published_at"));
    TRY_ASSIGN(c.media_url, r.opt_text("media_url"));
    TRY_ASSIGN(c.media_type, r.opt_text("media_type"));
    TRY_ASSIGN(c.starred_at, r.opt_int("starred_at"));
    TRY_ASSIGN(c.read_later_at, r.opt_int("read_later_at"));
    TRY_ASSIGN(c.archived_at, r.opt_int("archived_at"));
    TRY_ASSIGN(c.has_highlight, r.req_bool("has_highlight"));
    TRY_ASSIGN(c.has_chat, r.req_bool("has_chat"));
    TRY_ASSIGN(c.interest_score, r.opt_float("interest_score"));
    TRY_ASSIGN(c.oembed_url, r.opt_text("oembed_url"));
    TRY_ASSIGN(c.reading_paragraph_index, r.opt_int("reading_paragraph_index"));
    TRY_ASSIGN(c.reading_max_index, r.opt_int("reading_max_index"));
    TRY_ASSIGN(c.total_paragraphs, r.opt_int("total_paragraphs"));
    return c;
}

// The SQL counterpart of row_to_clip's type rules, to be changed along with them: a title stored
// as a blob, for instance, makes it true. It leaves out id, has_highlight and has_chat. typeof
// returns 'null' rather than NULL, so the result is always true or false. Column names carry no
// alias and must be unambiguous in the query.
const char* const kUnreadableClipCondition =
    "NOT (typeof(url) = 'text' AND typeof(title) = 'text' AND typeof(created_at) = 'integer' AND "
    "typeof(updated_at) = 'integer' AND typeof(og_image) IN ('text', 'null') AND typeof(summary) IN ('text', 'null') "
    "AND typeof(published_at) IN ('integer', 'null') AND typeof(media_url) IN ('text', 'null') AND "
    "typeof(media_type) IN ('text', 'null') AND typeof(starred_at) IN ('integer', 'null') AND "
    "typeof(read_later_at) IN ('integer', 'null') AND typeof(archived_at) IN ('integer', 'null') AND "
    "typeof(interest_score) IN ('integer', 'real', 'null') AND typeof(oembed_url) IN ('text', 'null') AND "
    "typeof(reading_paragraph_index) IN ('integer', 'null') AND typeof(reading_max_index) IN ('integer', 'null') AND "
    "typeof(total_paragraphs) IN ('integer', 'null'))";

namespace {
// An empty alias gives the bare column name, for queries on a single table.
std::string column_of(std::string_view alias, std::string_view column) {
    if (alias.empty()) return std::string(column);
    return std::string(alias) + "." + std::string(column);
}
}  // namespace

// The alias is required here, unlike in column_of: inside the subquery the outer clip's id has to
// be qualified.
std::string not_pending_deletion(std::string_view alias) {
    return "NOT EXISTS (SELECT 1 FROM pending_clip_deletions pcd WHERE pcd.clip_id = " + std::string(alias) + ".id)";
}

// The ids 3 and 7 give [3,7], and an empty span gives [], which is still valid JSON.
std::string ids_json(std::span<const int64_t> ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// Each word adds a group of conditions and four bound values to the search SQL, so this limit also
// bounds the size of the statement.
util::Status check_search_word_count(std::string_view query) {
    if (util::split_white_space(query).size() > kMaxSearchWords)
        return util::err("Search query has too many words (at most " + std::to_string(kMaxSearchWords) + ")");
    return {};
}

// Makes the text match literally: 50%_a becomes %50\%\_a%. This works only together with ESCAPE
// '\' in the query. Going byte by byte is fine for UTF-8, because the three special characters do
// not occur inside multibyte sequences.
std::string like_contains_pattern(std::string_view text) {
    std::string pattern = "%";
    for (char ch : text) {
        if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
        pattern += ch;
    }
    return pattern + '%';
}

std::string clip_cond_inbox(std::string_view alias) {
    return "(" + column_of(alias, "read_later_at") + " IS NOT NULL)";
}
std::string clip_cond_starred(std::string_view alias) {
    return "(" + column_of(alias, "starred_at") + " IS NOT NULL)";
}
// Tests read_later_at, not archived_at, which makes it the exact complement of the inbox
// condition: a clip with neither time set counts as archived here.
std::string clip_cond_archived(std::string_view alias) { return "(" + column_of(alias, "read_later_at") + " IS NULL)"; }

std::vector<std::string> normalize_search_targets(std::vector<std::string> targets) {
    std::vector<std::string> out;
    for (const std::string& raw : targets) {
        std::string word;
        icu::UnicodeString::fromUTF8(std::string(util::trim_white_space(raw)))
            .toLower(icu::Locale::getRoot())
            .toUTF8String(word);
        if (word.empty()) continue;
        // Renamed before the duplicate check, so " Read_Later " and "inbox" together leave a
        // single "inbox".
        if (word == "read_later") word = "inbox";
        if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
    }
    return out;
}

// Expects normalized targets, since names are compared exactly. Several targets widen the scope by
// OR, unknown names are ignored, and if no known one remains the clause matches nothing.
std::string build_scope_where_clause(std::string_view alias, const std::vector<std::string>& targets) {
    auto has = [&](std::string_view t) { return std::find(targets.begin(), targets.end(), t) != targets.end(); };
    if (has("all")) return "1=1";
    std::vector<std::string> conds;
    if (has("starred")) conds.push_back(clip_cond_starred(alias));
    if (has("archived")) conds.push_back(clip_cond_archived(alias));
    if (has("inbox")) conds.push_back(clip_cond_inbox(alias));
    if (has("highlighted"))
        conds.push_back("EXISTS (SELECT 1 FROM highlights h WHERE h.clip_id = " + std::string(alias) + ".id)");
    if (conds.empty()) return "1=0";
    std::string out = "(";
    for (size_t i = 0; i < conds.size(); ++i) out += (i ? " OR " : "") + conds[i];
    return out + ")";
}

util::Result<SearchCondition> build_search_where_clause(std::string_view query, std::string_view alias_view,
                                                        const std::vector<std::string>& targets) {
    TRY_STATUS(check_search_word_count(query));
    const std::string alias(alias_view);
    const std::vector<std::string> normalized = normalize_search_targets(targets);
    // The terms are views into query and own no text, so they are valid only as long as its buffer
    // is.
    const std::vector<std::string_view> terms = util::split_white_space(query);

    SearchCondition text;
    // Without words the text part accepts every clip, and the scope alone decides.
    if (terms.empty()) {
        text.sql = "1=1";
    } else {
        const std::string like = " LIKE ? ESCAPE '\\'";
        // One group is reused for every word: the word may appear in the content, title, URL or a
        // tag name. Groups are joined by AND, so two words may match in different places but both
        // must match.
        const std::string group = "((" + alias + ".content" + like + " OR " + alias + ".title" + like + " OR " +
                                  alias + ".url" + like +
                                  ") OR EXISTS (SELECT 1 FROM clip_tags ct JOIN tags t ON ct.tag_id = t.id WHERE "
                                  "ct.clip_id = " +
                                  alias + ".id AND t.name" + like + "))";
        text.sql = "(";
        for (size_t i = 0; i < terms.size(); ++i) {
            text.sql += (i ? " AND " : "") + group;
            const std::string pattern = like_contains_pattern(terms[i]);
            // Four copies for the four LIKE placeholders in the group; two words bind eight
            // values. Adding a searched column means raising this count too.
            for (int k = 0; k < 4; ++k) text.values.push_back(pattern);
        }
        text.sql += ")";
    }

    const std::string scope = build_scope_where_clause(alias, normalized);
    if (scope == "1=1") return text;
    // The values are dropped along with the text condition, because values without placeholders
    // would shift or break the caller's bindings.
    if (scope == "1=0") return SearchCondition{"1=0", {}};
    return SearchCondition{"((" + text.sql + ") AND (" + scope + "))", std::move(text.values)};
}

util::Status validate_file_path(std::string_view path_text) {
    namespace fs = std::filesystem;
    const fs::path path(path_text);
    // Compares whole path components, so a/../b is refused while a name such as a..b passes.
    for (const auto& part : path)
        if (part == "..") return util::err("Invalid path: traversal detected (..) is not allowed");
    // A bare file name has an empty parent and skips the directory check. The file itself is not
    // required to exist.
    const fs::path parent = path.parent_path();
    // The root's parent is the root itself: nothing above it to check.
    if (!parent.empty() && parent != path) {
        // Any failure to read its metadata counts, a refused permission too.
        std::error_code ec;
        bool present = fs::exists(parent, ec);
        if (ec || !present) return util::err("Directory does not exist: " + parent.string());
    }
    return {};
}

}  // namespace clips::helpers
