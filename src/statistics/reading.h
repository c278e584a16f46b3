#pragma once
// Reading and library statistics, read-only over the library database: read
// feed items per publication day, the library's growth per day or week,
// five overall counts, and the sizes of the Read Later topics. Calendar
// dates are local ("localtime" of the stored Unix seconds).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/result.h"

namespace statistics {

struct DailyActivity {
    std::string date;
    int64_t count = 0;
};
struct WeeklyConsumption {
    std::string week_end;
    int64_t total_clips = 0;
    int64_t total_archived = 0;
    int64_t read_later = 0;
    int64_t clips_added = 0;
    int64_t archived_added = 0;
    int64_t starred_added = 0;
    int64_t total_starred = 0;
};
struct ContentStats {
    int64_t total_clips = 0;
    int64_t starred_clips = 0;
    int64_t archived_clips = 0;
    int64_t total_feeds = 0;
    int64_t unread_items = 0;
};
struct TopicCount {
    std::string label;
    int64_t count = 0;
    std::optional<std::string> emoji;
};
nlohmann::ordered_json to_json(const DailyActivity& d);
nlohmann::ordered_json to_json(const WeeklyConsumption& w);
nlohmann::ordered_json to_json(const ContentStats& s);
nlohmann::ordered_json to_json(const TopicCount& t);

util::Result<std::vector<DailyActivity>> get_reading_activity(clips::db::Connection& conn);
// Daily periods only for `interval` exactly "day"; `days` raised to at
// least 1 and cut to kMaxDays.
util::Result<std::vector<WeeklyConsumption>> get_consumption_growth(clips::db::Connection& conn, std::optional<int64_t> days,
                                                                    const std::optional<std::string>& interval);
ContentStats get_content_stats(clips::db::Connection& conn);
// The topics of the newest Read Later clustering (the user-signals rows
// are another profile's and never count), largest first.
util::Result<std::vector<TopicCount>> get_topic_distribution(clips::db::Connection& conn);

}  // namespace statistics
