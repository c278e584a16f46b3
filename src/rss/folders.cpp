#include "rss/folders.h"

#include <sqlite3.h>

#include "clips/db/clips_state.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "rss/mod.h"
#include "rss/types.h"
#include "util/json_util.h"
#include "util/text.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;
using lib::Reply;

constexpr std::string_view kTarget = "farrowlune::rss";

FeedFolder read_folder(const Statement& st) {
    return FeedFolder{st.column_int64(st.column_index("id")), st.column_text(st.column_index("name")),
                      st.column_int64(st.column_index("created_at"))};
}

std::string folder_not_found(int64_t id) { return "Folder not found: " + std::to_string(id); }

// One write that returns the folder row, or nothing when no row matched.
util::Result<std::optional<FeedFolder>> write_returning(Connection& conn, std::string_view sql, std::string_view name,
                                                        int64_t value) {
    auto row = conn.query_row(sql, read_folder, name, value);
    if (!row.ok()) return util::err(map_feed_folder_write_error(conn, row.error()));
    return std::move(*row);
}

Reply create_feed_folder(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    std::string name = inv.get<std::string>("name");
    auto db = state->lock();
    auto folder = create_feed_folder_core(*db, name, clips::db::now_unix_secs());
    if (!folder.ok()) return lib::err_reply(folder.error());
    logging::info(kTarget, "Created feed folder", {logging::num("id", folder->id), logging::str("name", folder->name)});
    inv.app().emit_quietly("feed-folder-created", {{"id", folder->id}});
    return lib::ok_ordered(to_json(*folder));
}

Reply update_feed_folder(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t id = inv.get<int64_t>("folderId");
    std::string name = inv.get<std::string>("name");
    auto db = state->lock();
    auto folder = update_feed_folder_core(*db, id, name);
    if (!folder.ok()) return lib::err_reply(folder.error());
    logging::info(kTarget, "Updated feed folder", {logging::num("id", folder->id), logging::str("name", folder->name)});
    inv.app().emit_quietly("feed-folder-updated", {{"id", id}});
    return lib::ok_ordered(to_json(*folder));
}

Reply delete_feed_folder(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t id = inv.get<int64_t>("folderId");
    auto db = state->lock();
    // The foreign key moves the folder's feeds to the root in this statement.
    auto deleted = db->execute("DELETE FROM feed_folders WHERE id = ?1", id);
    if (!deleted.ok()) return lib::err_reply(deleted.error());
    if (*deleted == 0) return lib::err_reply(folder_not_found(id));
    logging::info(kTarget, "Deleted feed folder", {logging::num("id", id)});
    inv.app().emit_quietly("feed-folder-deleted", {{"id", id}});
    return lib::ok_reply(true);
}

Reply get_feed_folders(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    auto folders =
        db->query_all("SELECT id, name, created_at FROM feed_folders ORDER BY name COLLATE NOCASE, id", read_folder);
    if (!folders.ok()) return lib::err_reply(folders.error());
    return lib::ok_ordered(to_json_array(*folders));
}

Reply move_feed_to_folder(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    int64_t feed_id = inv.get<int64_t>("feedId");
    std::optional<int64_t> folder_id = inv.opt<int64_t>("folderId");
    // The check and the move share one hold of the lock, so the folder
    // cannot vanish between them.
    auto db = state->lock();
    if (folder_id) {
        auto count = db->query_scalar<int64_t>("SELECT COUNT(*) FROM feed_folders WHERE id = ?1", *folder_id);
        if (!count.ok() || *count == 0) return lib::err_reply(folder_not_found(*folder_id));
    }
    auto moved = db->execute("UPDATE feeds SET folder_id = ?1 WHERE id = ?2", folder_id, feed_id);
    if (!moved.ok()) return lib::err_reply(moved.error());
    if (*moved == 0) return lib::err_reply("Feed not found: " + std::to_string(feed_id));
    logging::info(kTarget, "Moved feed to folder",
                  {logging::num("feed_id", feed_id),
                   folder_id ? logging::num("folder_id", *folder_id) : logging::disp("folder_id", "None")});
    inv.app().emit_quietly("feed-moved",
                            nlohmann::ordered_json{{"feedId", feed_id}, {"folderId", util::json_or_null(folder_id)}});
    return lib::ok_reply(true);
}

}  // namespace

nlohmann::ordered_json to_json(const FeedFolder& f) {
    nlohmann::ordered_json j;
    j["id"] = f.id;
    j["name"] = f.name;
    j["createdAt"] = f.created_at;
    return j;
}

std::string feed_folder_name_key(std::string_view name) {
    std::string key(util::trim_white_space(name));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::string map_feed_folder_write_error(const Connection& conn, const std::string& error) {
    if (conn.last_error().primary() == SQLITE_CONSTRAINT) return "A folder with this name already exists";
    return error;
}

util::Result<FeedFolder> create_feed_folder_core(Connection& conn, std::string_view name, int64_t created_at) {
    std::string_view trimmed = util::trim_white_space(name);
    if (trimmed.empty()) return util::err("Folder name cannot be empty");
    TRY_ASSIGN(auto row, write_returning(conn,
                                         "INSERT INTO feed_folders (name, created_at) VALUES (?1, ?2) "
                                         "RETURNING id, name, created_at",
                                         trimmed, created_at));
    if (!row) return util::err(Connection::no_rows_text());
    return std::move(*row);
}

util::Result<FeedFolder> update_feed_folder_core(Connection& conn, int64_t folder_id, std::string_view name) {
    std::string_view trimmed = util::trim_white_space(name);
    if (trimmed.empty()) return util::err("Folder name cannot be empty");
    TRY_ASSIGN(auto row, write_returning(conn,
                                         "UPDATE feed_folders SET name = ?1 WHERE id = ?2 "
                                         "RETURNING id, name, created_at",
                                         trimmed, folder_id));
    if (!row) return util::err(folder_not_found(folder_id));
    return std::move(*row);
}

FARROWLUNE_COMMANDS(register_feed_folder_commands) {
    table.attach_blocking("create_feed_folder", create_feed_folder);
    table.attach_blocking("update_feed_folder", update_feed_folder);
    table.attach_blocking("delete_feed_folder", delete_feed_folder);
    table.attach_blocking("get_feed_folders", get_feed_folders);
    table.attach_blocking("move_feed_to_folder", move_feed_to_folder);
}

}  // namespace rss
