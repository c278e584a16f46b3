/*
 * Keeps the user's feed filter rules in the table feed_filter_rules and exposes them as commands
 * that add, change, toggle, remove and list them. The commands that change rules run their SQL
 * under the state's lock, report a missing id or a database error as an error reply, and emit
 * "filter-rules-changed" only after a successful write. Adding and changing a pattern also pass
 * two keyword limits, one per rule and one over all stored rules, both counted with
 * split_filter_keywords.
 */
#include "rss/filters.h"

#include "clips/db/clips_state.h"
#include "lib/commands.h"
#include "rss/clauses.h"
#include "rss/mod.h"
#include "rss/types.h"
#include "util/text.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;
using lib::Reply;

constexpr const char* kEmptyPattern = "Filter pattern cannot be empty";
// The 200 and 500 in these texts are typed in, not built from kMaxKeywordsPerFilterRule and
// kMaxFilterKeywordsInAll, so a changed limit has to be changed here too.
constexpr const char* kRuleTooLong = "Filter rule has too many keywords (at most 200)";
constexpr const char* kRulesTooLong = "Filter rules have too many keywords in all (at most 500)";

std::string rule_not_found(int64_t id) { return "Filter rule with id " + std::to_string(id) + " not found"; }

// The database's refusal of a duplicate (type, pattern) pair, by its text.
std::string map_rule_write_error(const std::string& error) {
    // The match is on the error text and case-sensitive; any other error reaches the caller
    // unchanged.
    if (error.find("UNIQUE") != std::string::npos) return "This filter rule already exists";
    return error;
}

// Keywords of every stored rule, enabled or not, except the rule `skip`;
// `found` tells whether `skip` exists.
util::Result<size_t> stored_keyword_count(Connection& conn, std::optional<int64_t> skip, bool* found) {
    struct Row {
        int64_t id;
        std::string pattern;
    };
    // Patterns are split here rather than counted in SQL, so stored rules and the new pattern are
    // measured by the same function.
    TRY_ASSIGN(auto rows, conn.query_all("SELECT id, pattern FROM feed_filter_rules", [](const Statement& st) {
                   return Row{st.column_int64(0), st.column_text(1)};
               }));
    size_t total = 0;
    for (const auto& r : rows) {
        if (skip && r.id == *skip) {
            // Written only on a match and never reset, so the caller must start it at false.
            if (found) *found = true;
            continue;
        }
        total += split_filter_keywords(r.pattern).size();
    }
    return total;
}

Reply add_feed_filter_rule(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    std::string rule_type = inv.get<std::string>("ruleType");
    // The trimmed text is what gets checked and stored, so "news" and " news " collide as
    // duplicates.
    std::string pattern(util::trim_white_space(inv.get<std::string>("pattern")));
    if (pattern.empty()) return lib::err_reply(kEmptyPattern);
    // An exact comparison: "Include" or a padded "include " is refused.
    if (rule_type != "include" && rule_type != "exclude")
        return lib::err_reply("Invalid rule_type: " + rule_type + ". Must be 'include' or 'exclude'");
    size_t keywords = split_filter_keywords(pattern).size();
    if (keywords > kMaxKeywordsPerFilterRule) return lib::err_reply(kRuleTooLong);
    int64_t now = clips::db::now_unix_secs();

    // Held from the count to the insert, so no other holder of the lock can add keywords between
    // the check and the write.
    auto db = state->lock();
    auto stored = stored_keyword_count(*db, std::nullopt, nullptr);
    if (!stored.ok()) return lib::err_reply(stored.error());
    // Reaching the limit exactly is allowed: with a limit of 500 and 480 stored, 20 new keywords
    // pass and 21 are refused.
    if (*stored + keywords > kMaxFilterKeywordsInAll) return lib::err_reply(kRulesTooLong);
    auto inserted = db->execute("INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES (?1, ?2, ?3)",
                                rule_type, pattern, now);
    if (!inserted.ok()) return lib::err_reply(map_rule_write_error(inserted.error()));
    // The reply is built from the values at hand, not read back. The INSERT does not set
    // `enabled`, so `true` here must agree with the column's default.
    FeedFilterRule rule{db->last_insert_rowid(), rule_type, pattern, true, now};
    // The event carries no data; a listener that needs the rules has to fetch them.
    inv.app().emit_quietly("filter-rules-changed", nullptr);
    return lib::ok_ordered(to_json(rule));
}

Reply update_feed_filter_rule(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t id = inv.get<int64_t>("ruleId");
    std::string pattern(util::trim_white_space(inv.get<std::string>("pattern")));
    if (pattern.empty()) return lib::err_reply(kEmptyPattern);
    size_t keywords = split_filter_keywords(pattern).size();
    if (keywords > kMaxKeywordsPerFilterRule) return lib::err_reply(kRuleTooLong);

    auto db = state->lock();
    bool found = false;
    // The rule's old keywords are left out, since the new pattern replaces them. With 490 stored,
    // 30 of them in this rule, a new pattern of 40 gives 460 + 40 = 500 and passes.
    auto others = stored_keyword_count(*db, id, &found);
    if (!others.ok()) return lib::err_reply(others.error());
    // Tested before the total, so an unknown id is reported as such even when the limit would also
    // be exceeded.
    if (!found) return lib::err_reply(rule_not_found(id));
    if (*others + keywords > kMaxFilterKeywordsInAll) return lib::err_reply(kRulesTooLong);
    auto updated = db->execute("UPDATE feed_filter_rules SET pattern = ?1 WHERE id = ?2", pattern, id);
    if (!updated.ok()) return lib::err_reply(map_rule_write_error(updated.error()));
    if (*updated == 0) return lib::err_reply(rule_not_found(id));
    inv.app().emit_quietly("filter-rules-changed", nullptr);
    return lib::ok_reply();
}

Reply toggle_feed_filter_rule(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t id = inv.get<int64_t>("ruleId");
    bool enabled = inv.get<bool>("enabled");
    auto db = state->lock();
    // No keyword check is needed: disabled rules already count towards the total, so enabling one
    // cannot raise it.
    auto updated = db->execute("UPDATE feed_filter_rules SET enabled = ?1 WHERE id = ?2", enabled ? 1 : 0, id);
    if (!updated.ok()) return lib::err_reply(updated.error());
    if (*updated == 0) return lib::err_reply(rule_not_found(id));
    inv.app().emit_quietly("filter-rules-changed", nullptr);
    return lib::ok_reply();
}

Reply remove_feed_filter_rule(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t id = inv.get<int64_t>("ruleId");
    auto db = state->lock();
    auto deleted = db->execute("DELETE FROM feed_filter_rules WHERE id = ?1", id);
    if (!deleted.ok()) return lib::err_reply(deleted.error());
    // No row deleted means the id was unknown, so removing a rule twice fails the second time and
    // emits nothing.
    if (*deleted == 0) return lib::err_reply(rule_not_found(id));
    inv.app().emit_quietly("filter-rules-changed", nullptr);
    return lib::ok_reply();
}

Reply get_feed_filter_rules(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    auto rules = db->query_all(
        "SELECT id, rule_type, pattern, enabled, created_at FROM feed_filter_rules ORDER BY created_at DESC",
        [](const Statement& st) {
            // Columns are found by name, but the fields are filled by position, so this order must
            // follow FeedFilterRule's. Rules created in the same second come in no fixed order.
            return FeedFilterRule{st.column_int64(st.column_index("id")), st.column_text(st.column_index("rule_type")),
                                  st.column_text(st.column_index("pattern")),
                                  st.column_int64(st.column_index("enabled")) != 0,
                                  st.column_int64(st.column_index("created_at"))};
        });
    if (!rules.ok()) return lib::err_reply(rules.error());
    return lib::ok_ordered(to_json_array(*rules));
}

}  // namespace

nlohmann::ordered_json to_json(const FeedFilterRule& r) {
    // ordered_json keeps insertion order, so the keys are written out in the order assigned below.
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["ruleType"] = r.rule_type;
    j["pattern"] = r.pattern;
    j["enabled"] = r.enabled;
    j["createdAt"] = r.created_at;
    return j;
}

// The handlers are local to this file, so these names are how callers reach them. All are attached
// as blocking, as each waits for the database lock.
FARROWLUNE_COMMANDS(register_feed_filter_rule_commands) {
    table.attach_blocking("add_feed_filter_rule", add_feed_filter_rule);
    table.attach_blocking("update_feed_filter_rule", update_feed_filter_rule);
    table.attach_blocking("toggle_feed_filter_rule", toggle_feed_filter_rule);
    table.attach_blocking("remove_feed_filter_rule", remove_feed_filter_rule);
    table.attach_blocking("get_feed_filter_rules", get_feed_filter_rules);
}

}  // namespace rss
