// Filter rules: the rule commands through farrowlune-driver, the keyword
// caps, and the conditions the rules become in every item statement.
#include <gtest/gtest.h>

#include "rss/clauses.h"
#include "rss/feed_library.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Sends rule commands through the driver or straight to a library, then checks replies, events and
// stored rows, and finally looks at the SQL clauses that the rules turn into. This helper makes
// patterns of an exact keyword count for the cap tests: n = 3 with stem "a" gives "a0, a1, a2".
// Requests of one driver run share a database and are answered in order, so replies are matched to
// requests by index and later requests rely on the ids that earlier ones created.
std::string keywords(int n, const std::string& stem) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + stem + std::to_string(i);
    return out;
}

TEST(FilterRuleCommands, TextsAndStates) {
    testing_support::ScopedHome home;
    auto r = testing_support::run_driver(
        {
            call("get_feed_filter_rules"),
            call("add_feed_filter_rule", {{"ruleType", "include"}, {"pattern", "  AI  "}}),
            call("add_feed_filter_rule", {{"ruleType", "Include"}, {"pattern", "x"}}),
            call("add_feed_filter_rule", {{"ruleType", "include "}, {"pattern", "x"}}),
            call("add_feed_filter_rule", {{"ruleType", "bogus"}, {"pattern", " \u3000 "}}),
            call("add_feed_filter_rule", {{"ruleType", "include"}, {"pattern", "AI"}}),
            call("add_feed_filter_rule", {{"ruleType", "exclude"}, {"pattern", "AI"}}),
            call("add_feed_filter_rule", {{"ruleType", "include"}, {"pattern", "ai"}}),
            call("add_feed_filter_rule", {{"ruleType", "exclude"}, {"pattern", "sponsored"}}),
            // Exclude rule 4 to the pattern of exclude rule 2: refused; to
            // that of an include rule: accepted.
            call("update_feed_filter_rule", {{"ruleId", 4}, {"pattern", "AI"}}),
            call("update_feed_filter_rule", {{"ruleId", 4}, {"pattern", " ai "}}),
            call("update_feed_filter_rule", {{"ruleId", 99}, {"pattern", "x"}}),
            call("update_feed_filter_rule", {{"ruleId", 99}, {"pattern", "  "}}),
            call("toggle_feed_filter_rule", {{"ruleId", 2}, {"enabled", false}}),
            call("toggle_feed_filter_rule", {{"ruleId", 2}, {"enabled", false}}),
            call("toggle_feed_filter_rule", {{"ruleId", 99}, {"enabled", true}}),
            call("remove_feed_filter_rule", {{"ruleId", 3}}),
            call("remove_feed_filter_rule", {{"ruleId", 3}}),
            call("get_feed_filter_rules"),
        },
        home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 19u) << r.err;
    EXPECT_EQ(replies[0]["ok"], json::array());
    const json& added = replies[1]["ok"];
    // Refused adds use up no id: the accepted adds are requests 1, 6, 7 and 8, and they get ids 1
    // to 4. The update, toggle and remove requests above depend on this.
    EXPECT_EQ(added["id"], 1);
    EXPECT_EQ(added["ruleType"], "include");
    EXPECT_EQ(added["pattern"], "AI");
    EXPECT_EQ(added["enabled"], true);
    // The raw output is searched because the order of the keys is part of the check, and a parsed
    // json object no longer holds the order in which they were sent.
    EXPECT_NE(r.out.find(R"({"ok":{"id":1,"ruleType":"include","pattern":"AI","enabled":true,"createdAt":)"),
              std::string::npos);
    EXPECT_EQ(replies[2]["err"], "Invalid rule_type: Include. Must be 'include' or 'exclude'");
    EXPECT_EQ(replies[3]["err"], "Invalid rule_type: include . Must be 'include' or 'exclude'");
    // This request has both a bad type and a blank pattern, and the pattern error wins, so the
    // pattern is checked first. The ideographic space U+3000 is trimmed like an ASCII space.
    EXPECT_EQ(replies[4]["err"], "Filter pattern cannot be empty");
    // A duplicate is the same type with the same trimmed pattern, compared with case. "AI" as an
    // exclude rule and "ai" as an include rule are therefore both accepted below.
    EXPECT_EQ(replies[5]["err"], "This filter rule already exists");
    EXPECT_EQ(replies[6]["ok"]["id"], 2);
    EXPECT_EQ(replies[7]["ok"]["id"], 3);
    EXPECT_EQ(replies[8]["ok"]["id"], 4);
    EXPECT_EQ(replies[9]["err"], "This filter rule already exists");
    EXPECT_EQ(replies[10], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[11]["err"], "Filter rule with id 99 not found");
    // The blank pattern is reported although rule 99 does not exist, so the pattern check comes
    // before the lookup.
    EXPECT_EQ(replies[12]["err"], "Filter pattern cannot be empty");
    EXPECT_EQ(replies[13], json({{"ok", nullptr}}));
    // Setting a rule to the state it already has succeeds, and it still sends an event, which is
    // why two toggles are counted at the end.
    EXPECT_EQ(replies[14], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[15]["err"], "Filter rule with id 99 not found");
    EXPECT_EQ(replies[16], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[17]["err"], "Filter rule with id 3 not found");
    const json& rules = replies[18]["ok"];
    ASSERT_EQ(rules.size(), 3u);
    // Keyed by id so that these checks do not depend on the list order, which rules created within
    // moments of each other would leave to their timestamps.
    std::map<int64_t, json> by_id;
    for (const auto& rule : rules) by_id[rule["id"].get<int64_t>()] = rule;
    EXPECT_EQ(by_id[2]["enabled"], false);
    EXPECT_EQ(by_id[4]["pattern"], "ai");
    EXPECT_EQ(by_id[4]["ruleType"], "exclude");
    // One event per successful change: 4 adds, 1 update, 2 toggles, 1 removal.
    size_t changed = 0;
    for (const auto& e : r.events()) {
        EXPECT_EQ(e["event"], "filter-rules-changed");
        EXPECT_TRUE(e["payload"].is_null());
        ++changed;
    }
    EXPECT_EQ(changed, 8u);
}

TEST(FilterRuleCommands, NewerRulesFirst) {
    feed_library::Library lib;
    // Written directly to give the two rules fixed, distinct creation times.
    lib.exec("INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES ('include', 'old', 100), "
             "('exclude', 'new', 200)");
    feed_library::Commands cmd(lib);
    json rules = cmd.ok("get_feed_filter_rules");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["pattern"], "new");
    EXPECT_EQ(rules[1]["pattern"], "old");
}

// A rule holds at most 200 keywords, all rules together 500, disabled ones
// included; past a cap nothing is stored.
TEST(FilterRuleCommands, KeywordCaps) {
    feed_library::Library lib;
    feed_library::Commands cmd(lib);
    const std::string per_rule = "Filter rule has too many keywords (at most 200)";
    const std::string in_all = "Filter rules have too many keywords in all (at most 500)";
    EXPECT_EQ(cmd.err("add_feed_filter_rule", {{"ruleType", "include"}, {"pattern", keywords(201, "a")}}), per_rule);
    // Empty pieces are no keywords.
    json r1 = cmd.ok("add_feed_filter_rule", {{"ruleType", "include"}, {"pattern", keywords(200, "a") + ", , ,"}});
    // The two rules now hold 200 + 200 = 400 keywords. The second is then disabled to show that it
    // goes on counting.
    json r2 = cmd.ok("add_feed_filter_rule", {{"ruleType", "exclude"}, {"pattern", keywords(200, "b")}});
    cmd.ok("toggle_feed_filter_rule", {{"ruleId", r2["id"]}, {"enabled", false}});
    // 400 + 101 = 501 is refused, while the 100 keywords of the next call reach exactly 500 and
    // are accepted, so the cap is inclusive.
    EXPECT_EQ(cmd.err("add_feed_filter_rule", {{"ruleType", "exclude"}, {"pattern", keywords(101, "c")}}), in_all);
    json r3 = cmd.ok("add_feed_filter_rule", {{"ruleType", "exclude"}, {"pattern", keywords(100, "c")}});
    // There is no comma in this pattern, so its two words are one keyword, the 501st.
    EXPECT_EQ(cmd.err("add_feed_filter_rule", {{"ruleType", "include"}, {"pattern", "one more"}}), in_all);
    // An update counts the other rules and its own new pattern.
    EXPECT_EQ(cmd.err("update_feed_filter_rule", {{"ruleId", r3["id"]}, {"pattern", keywords(101, "d")}}), in_all);
    // This breaks both caps, since the other rules hold 300 and 300 + 201 = 501. The reply names
    // the cap of a single rule, so that one is checked first.
    EXPECT_EQ(cmd.err("update_feed_filter_rule", {{"ruleId", r1["id"]}, {"pattern", keywords(201, "e")}}), per_rule);
    // The old pattern of the rule is left out of the sum: 400 + 100 = 500 passes, where counting
    // old and new together would give 600.
    cmd.ok("update_feed_filter_rule", {{"ruleId", r3["id"]}, {"pattern", keywords(100, "d")}});
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM feed_filter_rules"), 3);
    EXPECT_EQ(lib.scalar<std::string>("SELECT pattern FROM feed_filter_rules WHERE id = ?1", r3["id"].get<int64_t>()),
              keywords(100, "d"));
    // The stored rules are at 500, so one more keyword would also pass the total cap. The reply
    // names the missing id, so the lookup comes before that check.
    EXPECT_EQ(cmd.err("update_feed_filter_rule", {{"ruleId", 77}, {"pattern", "x"}}), "Filter rule with id 77 not found");
}

// With 500 enabled keywords, all in one include clause, all in exclude
// clauses or mixed, every list, count and "mark all as read" still runs and
// filters.
TEST(FilterRuleCommands, EveryViewRunsAtTheCap) {
    // Each set adds up to exactly 500 keywords, for instance 1 + 200 + 200 + 99 in the last one.
    // An item is visible if it matches an include keyword and no exclude keyword.
    struct RuleSet {
        const char* name;
        std::vector<std::pair<const char*, std::string>> rules;
        std::vector<std::string> visible;  // newest first
    } sets[] = {
        {"mixed",
         {{"include", keywords(200, "a")}, {"include", keywords(100, "z")}, {"exclude", keywords(200, "b")}},
         {"a7 hit"}},
        {"include",
         {{"include", keywords(200, "a")}, {"include", keywords(200, "y")}, {"include", keywords(100, "z")}},
         {"a7 and b3", "a7 hit"}},
        {"exclude",
         {{"include", "a7"}, {"exclude", keywords(200, "b")}, {"exclude", keywords(200, "c")}, {"exclude", keywords(99, "d")}},
         {"a7 hit"}},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.name);
        testing_support::ScopedHome home;
        {
            // The enclosing block closes the library before the driver opens the same database
            // file.
            feed_library::Library lib(home.data_dir() / "farrowlune.db");
            int64_t folder = lib.folder("F");
            int64_t feed = lib.feed("One", folder);
            lib.item({.feed_id = feed, .title = "a7 hit", .published_at = 10, .fetched_at = 10});
            lib.item({.feed_id = feed, .title = "a7 and b3", .summary = "summary", .published_at = 11, .fetched_at = 11});
            // The word "summary" contains an "a", so this item passes the query "a" used below and
            // can be missing from the lists only because of the rules.
            lib.item({.feed_id = feed, .title = "miss", .summary = "summary", .published_at = 12, .fetched_at = 12});
            for (const auto& [type, pattern] : set.rules)
                lib.insert("INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES (?1, ?2, 1)",
                           std::string(type), pattern);
        }
        std::vector<json> reqs;
        // Three groupings, two sorts and three commands give 18 list requests, which take replies
        // 0 to 17. The seven requests after the loops are replies 18 to 24, so adding a list
        // request shifts the indexes below.
        for (const char* grouping : {"none", "feed", "category"}) {
            for (const char* sort : {"time", "score"}) {
                json page = {{"sort", sort}, {"grouping", grouping}, {"query", "a"}};
                json one = page;
                one["feedId"] = 1;
                json folder = page;
                folder["folderId"] = 1;
                reqs.push_back(call("get_feed_items", {{"args", one}}));
                reqs.push_back(call("get_folder_feed_items", {{"args", folder}}));
                reqs.push_back(call("get_all_feed_items", {{"args", page}}));
            }
        }
        reqs.push_back(call("get_feed_item_count", {{"feedId", 1}}));
        reqs.push_back(call("get_feed_item_counts_by_feed"));
        reqs.push_back(call("get_filtered_feed_counts"));
        reqs.push_back(call("get_new_feed_items_count", {{"sinceTs", 0}}));
        reqs.push_back(call("get_latest_feed_item_timestamp"));
        reqs.push_back(call("mark_all_feed_items_read", {{"args", json::object()}}));
        // Must come after the mark-all request, whose effect it measures. The rules are switched
        // off here because otherwise the hidden items would not be counted.
        reqs.push_back(call("get_feed_item_count", {{"unreadOnly", true}, {"filtersEnabled", false}}));
        auto r = testing_support::run_driver(reqs, home.env());
        auto replies = r.replies();
        ASSERT_EQ(replies.size(), reqs.size()) << r.err;
        const size_t n = set.visible.size();
        for (size_t i = 0; i < 18; ++i) {
            ASSERT_TRUE(replies[i].contains("ok")) << reqs[i] << " -> " << replies[i];
            std::vector<std::string> titles;
            for (const auto& item : replies[i]["ok"]) titles.push_back(item["title"]);
            // One expected order serves all 18 requests: there is a single feed, so grouping moves
            // nothing, and no item is given a score that could set it apart.
            EXPECT_EQ(titles, set.visible) << reqs[i];
        }
        json per_feed = json::array({{{"feedId", 1}, {"count", n}}});
        EXPECT_EQ(replies[18]["ok"], n);
        EXPECT_EQ(replies[19]["ok"], per_feed);
        EXPECT_EQ(replies[20]["ok"], per_feed);
        EXPECT_EQ(replies[21]["ok"], n);
        // With two visible items the newest is "a7 and b3" at 11, otherwise "a7 hit" at 10. The
        // item at 12 is hidden in every set and must not set the timestamp.
        EXPECT_EQ(replies[22]["ok"], n == 2 ? 11 : 10);
        EXPECT_EQ(replies[23]["ok"], nullptr);
        EXPECT_EQ(replies[24]["ok"], 3 - n);  // the hidden items stay unread
    }
}

// The front part of an item statement for the prefix "f.", unread only, a
// keyword, one include rule of two keywords and one exclude rule, after a
// value the caller bound as ?1.
TEST(FilterClauses, CommonFrontPartNumbersItsValuesAfterTheCallers) {
    feed_library::Library lib;
    // Only the first two rules may leave a trace. The pattern " , ," holds no keyword and the last
    // rule is disabled; an empty group made from either would not be valid SQL.
    lib.exec("INSERT INTO feed_filter_rules (rule_type, pattern, created_at, enabled) VALUES "
             "('include', 'ai, ml', 1, 1), ('exclude', 'sponsored', 1, 1), ('exclude', ' , ,', 1, 1), "
             "('include', 'off', 1, 0)");
    auto db = lib.state.lock();
    rss::SqlParams params;
    params.push(int64_t{7});
    std::vector<std::string> clauses;
    rss::build_common_feed_item_clauses(*db, params, clauses, true, std::string("  cloud "), "f.", true);
    // COALESCE matters most in the exclude clause: with a null summary the LIKE would be null, NOT
    // would keep it null, and an item that matches no exclude keyword would be dropped.
    std::vector<std::string> want = {
        "f.is_read = 0",
        "(f.title LIKE ?2 ESCAPE '\\' OR COALESCE(f.summary, '') LIKE ?2 ESCAPE '\\')",
        "((f.title LIKE ?3 ESCAPE '\\' OR COALESCE(f.summary, '') LIKE ?3 ESCAPE '\\') OR "
        "(f.title LIKE ?4 ESCAPE '\\' OR COALESCE(f.summary, '') LIKE ?4 ESCAPE '\\'))",
        "NOT ((f.title LIKE ?5 ESCAPE '\\' OR COALESCE(f.summary, '') LIKE ?5 ESCAPE '\\'))",
    };
    EXPECT_EQ(clauses, want);
    // The value at position n belongs to ?n. Each keyword is bound once and its number is used for
    // both title and summary, so two columns do not need two values.
    std::vector<rss::SqlValue> values = {int64_t{7}, std::string("%cloud%"), std::string("%ai%"), std::string("%ml%"),
                                         std::string("%sponsored%")};
    EXPECT_EQ(params.values(), values);

    // A blank keyword and the rules switched off add nothing; the mark-all
    // form has no prefix.
    rss::SqlParams none;
    std::vector<std::string> bare;
    rss::build_common_feed_item_clauses(*db, none, bare, false, std::string(" \t"), "", false);
    EXPECT_TRUE(bare.empty());
    EXPECT_EQ(none.size(), 0u);
    rss::SqlParams p2;
    std::vector<std::string> c2;
    rss::build_common_feed_item_clauses(*db, p2, c2, false, std::string("100%_done\\"), "", false);
    EXPECT_EQ(c2, std::vector<std::string>{"(title LIKE ?1 ESCAPE '\\' OR COALESCE(summary, '') LIKE ?1 ESCAPE '\\')"});
    // The percent sign, the underscore and the backslash of the input each get a backslash in
    // front, so they match literally. Only the outer two percent signs act as wildcards.
    EXPECT_EQ(p2.values(), std::vector<rss::SqlValue>{std::string("%100\\%\\_done\\\\%")});
}

TEST(FilterClauses, UnreadableRulesLeaveTheStatementUnfiltered) {
    feed_library::Library lib;
    lib.exec("DROP TABLE feed_filter_rules");
    auto db = lib.state.lock();
    rss::SqlParams params;
    // Rules that cannot be read give no error here, just no clauses. No value may be left behind
    // either, since it would shift the numbers of whatever is bound next.
    EXPECT_TRUE(rss::build_filter_clauses(*db, params, "f.").empty());
    EXPECT_EQ(params.size(), 0u);
}

}  // namespace
