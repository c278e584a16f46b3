#pragma once
// Feed folders: flat, named groups of subscriptions, unique by their name
// key (the name without White_Space at either end, ASCII letters in lower
// case). The database's unique expression index enforces the key; the
// commands only trim and map its refusal. The cores take a connection whose
// lock the caller holds; the commands run on the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/result.h"

namespace rss {

struct FeedFolder {
    int64_t id = 0;
    std::string name;
    int64_t created_at = 0;
};

// {"id", "name", "createdAt"}.
nlohmann::ordered_json to_json(const FeedFolder& f);

// The key under which folder names collide: equal to the index expression
// lower(trim(name, <the 25 White_Space characters>)). Other letters, and
// white space inside the name, stay as they are.
std::string feed_folder_name_key(std::string_view name);

[[nodiscard]] util::Result<FeedFolder> create_feed_folder_core(clips::db::Connection& conn, std::string_view name,
                                                               int64_t created_at);
[[nodiscard]] util::Result<FeedFolder> update_feed_folder_core(clips::db::Connection& conn, int64_t folder_id,
                                                               std::string_view name);
// The text of a failed folder write: a constraint violation (only the name
// index can refuse these statements) is the duplicate-name text.
std::string map_feed_folder_write_error(const clips::db::Connection& conn, const std::string& error);

}  // namespace rss
