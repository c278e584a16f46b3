#pragma once
// Feed filter rules: global include and exclude keyword patterns that the
// item lists, counts and "mark all as read" apply at each query (see
// clauses.h). The commands only store them. Each keyword becomes one LIKE
// test in every item statement, so the number of keywords is capped: past
// about a thousand SQLite refuses the statements outright.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace rss {

inline constexpr size_t kMaxKeywordsPerFilterRule = 200;
inline constexpr size_t kMaxFilterKeywordsInAll = 500;

struct FeedFilterRule {
    int64_t id = 0;
    std::string rule_type;  // "include" or "exclude"
    std::string pattern;
    bool enabled = true;
    int64_t created_at = 0;
};

// {"id", "ruleType", "pattern", "enabled", "createdAt"}.
nlohmann::ordered_json to_json(const FeedFilterRule& r);

}  // namespace rss
