/*
 * Builds the conditions of feed item queries as SQL texts with numbered placeholders and collects
 * their values in a SqlParams. The conditions come from the unread flag, a keyword and the enabled
 * filter rules. A value is pushed before its clause is written, because the clause carries the
 * number that push returned. bind_params then binds the values in that same order.
 */
#include "rss/clauses.h"

#include <optional>

#include "logging/logging.h"
#include "rss/mod.h"
#include "util/text.h"

namespace rss {

namespace {
constexpr std::string_view kTarget = "farrowlune::rss";
}  // namespace

util::Status bind_params(clips::db::Statement& st, const SqlParams& params) {
    // SQLite counts parameters from 1, so the first value goes to ?1.
    int i = 0;
    for (const auto& v : params.values()) {
        ++i;
        util::Status s = std::visit([&](const auto& x) { return st.bind(i, x); }, v);
        if (!s.ok()) return s;
    }
    return util::ok();
}

// One placeholder serves both columns, so the value is bound once. The prefix must bring its own
// dot: "f." and 3 test f.title and f.summary against ?3. Without COALESCE a null summary could
// make the whole clause null, and NOT around it would then drop the item.
std::string keyword_clause(std::string_view prefix, int n) {
    std::string p(prefix);
    std::string q = "?" + std::to_string(n);
    return "(" + p + "title LIKE " + q + " ESCAPE '\\' OR COALESCE(" + p + "summary, '') LIKE " + q + " ESCAPE '\\')";
}

// The text is escaped before it is wrapped, so only the outer two percent signs act as wildcards.
std::string like_substring_pattern(std::string_view text) { return "%" + escape_like_pattern(text) + "%"; }

// The pieces are views into pattern, which must outlive them. "a, ,b" gives "a" and "b".
std::vector<std::string_view> split_filter_keywords(std::string_view pattern) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t comma = pattern.find(',', start);
        // For the last piece comma is npos; the length is then still at least what remains, and
        // substr cuts it to the end.
        std::string_view piece = util::trim_white_space(pattern.substr(start, comma - start));
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

void add_sub_pattern_clauses(std::string_view pattern, std::vector<std::string>& clauses, SqlParams& params,
                             std::string_view prefix) {
    for (std::string_view piece : split_filter_keywords(pattern)) {
        int n = params.push(like_substring_pattern(piece));
        clauses.push_back(keyword_clause(prefix, n));
    }
}

std::string join_clauses(const std::vector<std::string>& clauses, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < clauses.size(); ++i) {
        if (i) out += separator;
        out += clauses[i];
    }
    return out;
}

std::vector<std::string> build_filter_clauses(clips::db::Connection& conn, SqlParams& params, std::string_view prefix) {
    struct Rule {
        std::string type;
        std::string pattern;
    };
    // The lambda gives TRY_ASSIGN a Result to return from, as the function itself returns a plain
    // vector.
    auto rules = [&]() -> util::Result<std::vector<Rule>> {
        TRY_ASSIGN(auto st, conn.prepare_cached("SELECT rule_type, pattern FROM feed_filter_rules WHERE enabled = 1"));
        std::vector<Rule> out;
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) return out;
            out.push_back(Rule{st.column_text(0), st.column_text(1)});
        }
    }();
    // When the rules cannot be read the query runs unfiltered.
    if (!rules.ok()) {
        logging::error(kTarget, "Failed to load filter rules: " + rules.error());
        return {};
    }
    std::vector<std::string> out;
    // All include rules share one OR group, while each exclude rule gets its own NOT. Includes
    // "a,b" and "c" with exclude "d" give (a OR b OR c) and NOT (d).
    std::vector<std::string> include;
    for (const auto& r : *rules)
        if (r.type == "include") add_sub_pattern_clauses(r.pattern, include, params, prefix);
    // A pattern of only commas or spaces yields no clause; without this test an empty "()" would
    // break the SQL.
    if (!include.empty()) out.push_back("(" + join_clauses(include, " OR ") + ")");
    for (const auto& r : *rules) {
        if (r.type != "exclude") continue;
        std::vector<std::string> exclude;
        add_sub_pattern_clauses(r.pattern, exclude, params, prefix);
        if (!exclude.empty()) out.push_back("NOT (" + join_clauses(exclude, " OR ") + ")");
    }
    return out;
}

void build_common_feed_item_clauses(clips::db::Connection& conn, SqlParams& params, std::vector<std::string>& clauses,
                                    bool unread_only, const std::optional<std::string>& keyword,
                                    std::string_view prefix, bool filters_enabled) {
    if (unread_only) clauses.push_back(std::string(prefix) + "is_read = 0");
    if (keyword) {
        std::string_view trimmed = util::trim_white_space(*keyword);
        // A keyword of only white space sets no condition, where "%%" would still cost a
        // comparison per row.
        if (!trimmed.empty()) {
            int n = params.push(like_substring_pattern(trimmed));
            clauses.push_back(keyword_clause(prefix, n));
        }
    }
    if (filters_enabled) {
        auto rule_clauses = build_filter_clauses(conn, params, prefix);
        clauses.insert(clauses.end(), rule_clauses.begin(), rule_clauses.end());
    }
}

}  // namespace rss
