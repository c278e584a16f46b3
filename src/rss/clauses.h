#pragma once
// The conditions every view of feed items shares (the lists, their counts,
// "mark all as read"): unread only, a keyword in title or summary, and the
// enabled include and exclude filter rules. Conditions are SQL texts that
// name their values ?N, N counted over the one parameter list of the
// statement they end up in, so callers may push values before (a feed id as
// ?1) and after (cursor, limit, offset). Runs under the caller's database
// lock; nothing is cached, the rules are read afresh per statement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clips/db/connection.h"
#include "util/result.h"

namespace rss {

using SqlValue = std::variant<int64_t, double, std::string>;

// The values of one statement, bound as ?1, ?2, ... in order.
class SqlParams {
public:
    // Appends the value; returns its parameter number. (Built in place: g++
    // 12 warns falsely about moving a variant temporary in here.)
    int push(int64_t v) { return added(m_values.emplace_back(std::in_place_type<int64_t>, v)); }
    int push(double v) { return added(m_values.emplace_back(std::in_place_type<double>, v)); }
    int push(std::string v) { return added(m_values.emplace_back(std::in_place_type<std::string>, std::move(v))); }
    // The number the next pushed value will get.
    int next() const { return static_cast<int>(m_values.size()) + 1; }
    size_t size() const { return m_values.size(); }
    const std::vector<SqlValue>& values() const { return m_values; }

private:
    int added(const SqlValue&) { return static_cast<int>(m_values.size()); }
    std::vector<SqlValue> m_values;
};

util::Status bind_params(clips::db::Statement& st, const SqlParams& params);

// "(<p>title LIKE ?n ESCAPE '\' OR COALESCE(<p>summary, '') LIKE ?n ESCAPE '\')".
// The summary is read as empty text when missing, so that NOT of the test is
// true for an item without a summary whose title does not match (a bare
// NULL would hide every such item behind any exclude rule).
std::string keyword_clause(std::string_view prefix, int n);
// "%" + the text with backslash, "%" and "_" escaped + "%".
std::string like_substring_pattern(std::string_view text);

// The keywords of a rule pattern: split at ASCII commas, each trimmed of
// White_Space, empty ones dropped.
std::vector<std::string_view> split_filter_keywords(std::string_view pattern);

// One keyword clause and its parameter per keyword of the pattern.
void add_sub_pattern_clauses(std::string_view pattern, std::vector<std::string>& clauses, SqlParams& params,
                             std::string_view prefix);

// The include clause (one, over all include rules' keywords) followed by one
// NOT clause per exclude rule. Rules that cannot be read are logged and
// leave the statement unfiltered.
std::vector<std::string> build_filter_clauses(clips::db::Connection& conn, SqlParams& params, std::string_view prefix);

// The shared front part, in this order: unread clause, keyword clause (the
// keyword trimmed; blank adds nothing), filter-rule clauses.
void build_common_feed_item_clauses(clips::db::Connection& conn, SqlParams& params, std::vector<std::string>& clauses,
                                    bool unread_only, const std::optional<std::string>& keyword,
                                    std::string_view prefix, bool filters_enabled);

// The clauses joined with " AND ".
std::string join_clauses(const std::vector<std::string>& clauses, std::string_view separator = " AND ");

}  // namespace rss
