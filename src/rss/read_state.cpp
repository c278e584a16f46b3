#include "rss/read_state.h"

#include <cstdio>
#include <limits>

#include "clips/db/clips_state.h"
#include "clips/db/retry.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "rss/clauses.h"
#include "rss/mod.h"
#include "rss/record_reader.h"
#include "rss/types.h"
#include "util/json_util.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using lib::Reply;

constexpr std::string_view kTarget = "farrowlune::rss";

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::string debug_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

template <class T, class Show>
std::string debug_opt(const std::optional<T>& v, Show show) {
    return v ? "Some(" + show(*v) + ")" : "None";
}

Reply set_one_read_state(lib::Invocation& inv, bool read) {
    auto state = inv.state<ClipsState>();
    int64_t id = inv.get<int64_t>("itemId");
    auto db = state->lock();
    auto r = db->execute(read ? "UPDATE feed_items SET is_read = 1 WHERE id = ?1"
                              : "UPDATE feed_items SET is_read = 0 WHERE id = ?1",
                         id);
    if (!r.ok()) return lib::err_reply(r.error());
    logging::debug(kTarget, read ? "Marked feed item as read" : "Marked feed item as unread",
                   {logging::num("item_id", id)});
    inv.app().emit_quietly(read ? "feed-item-read" : "feed-item-unread", {{"feedItemId", id}});
    return lib::ok_reply();
}

Reply mark_feed_item_read(lib::Invocation& inv) { return set_one_read_state(inv, true); }
Reply mark_feed_item_unread(lib::Invocation& inv) { return set_one_read_state(inv, false); }

Reply mark_feed_items_read(lib::Invocation& inv) {
    auto ids = inv.get<std::vector<int64_t>>("itemIds");
    if (ids.empty()) return lib::ok_reply();
    auto state = inv.state<ClipsState>();
    auto done = clips::db::run_db_op_retry(*state, "mark_feed_items_read",
                                           [&](Connection& conn) { return mark_feed_items_read_internal(conn, ids); });
    if (!done.ok()) return lib::err_reply(done.error());
    logging::debug(kTarget, "Marked " + std::to_string(ids.size()) + " feed item(s) as read");
    inv.app().emit_quietly("feed-items-read", {{"ids", ids}});
    return lib::ok_reply();
}

Reply mark_all_feed_items_read(lib::Invocation& inv) {
    auto args = inv.record<MarkAllReadArgs>("args");
    auto state = inv.state<ClipsState>();
    auto done = clips::db::run_db_op_retry(*state, "mark_all_feed_items_read", [&](Connection& conn) {
        return mark_all_feed_items_read_internal(conn, args, clips::db::now_unix_secs());
    });
    if (!done.ok()) return lib::err_reply(done.error());
    logging::debug(kTarget, "Marked all feed items as read with args: " + debug_form(args));
    inv.app().emit_quietly("feed-all-read", to_json(args));
    return lib::ok_reply();
}

}  // namespace

void from_json(const nlohmann::json& j, MarkAllReadArgs& a) {
    using namespace config::detail;
    detail::read_record([&] {
        detail::RecordFields r(j, "MarkAllReadArgs", {"feedId", "folderId", "query", "filtersEnabled", "olderThanSecs"});
        a.feed_id = r.optional("feedId", read_i64);
        a.folder_id = r.optional("folderId", read_i64);
        a.query = r.optional("query", read_text);
        a.filters_enabled = r.optional("filtersEnabled", read_bool);
        a.older_than_secs = r.optional("olderThanSecs", read_i64);
    });
}

nlohmann::ordered_json to_json(const MarkAllReadArgs& a) {
    nlohmann::ordered_json j;
    j["feedId"] = util::json_or_null(a.feed_id);
    j["folderId"] = util::json_or_null(a.folder_id);
    j["query"] = util::json_or_null(a.query);
    j["filtersEnabled"] = util::json_or_null(a.filters_enabled);
    j["olderThanSecs"] = util::json_or_null(a.older_than_secs);
    return j;
}

std::string debug_form(const MarkAllReadArgs& a) {
    auto num = [](int64_t v) { return std::to_string(v); };
    return "MarkAllReadArgs { feed_id: " + debug_opt(a.feed_id, num) + ", folder_id: " + debug_opt(a.folder_id, num) +
           ", query: " + debug_opt(a.query, debug_text) +
           ", filters_enabled: " + debug_opt(a.filters_enabled, [](bool b) { return std::string(b ? "true" : "false"); }) +
           ", older_than_secs: " + debug_opt(a.older_than_secs, num) + " }";
}

util::Status mark_feed_items_read_internal(Connection& conn, const std::vector<int64_t>& ids) {
    TRY_STATUS(conn.execute("UPDATE feed_items SET is_read = 1 WHERE id IN (SELECT value FROM json_each(?1))",
                            json_array_i64(ids)));
    return util::ok();
}

util::Status mark_all_feed_items_read_internal(Connection& conn, const MarkAllReadArgs& args, int64_t now) {
    SqlParams params;
    std::vector<std::string> clauses = {"is_read = 0"};
    if (args.folder_id) {
        int n = params.push(*args.folder_id);
        clauses.push_back("feed_id IN (SELECT id FROM feeds WHERE folder_id = ?" + std::to_string(n) + ")");
    } else if (args.feed_id && *args.feed_id >= 1) {
        clauses.push_back("feed_id = ?" + std::to_string(params.push(*args.feed_id)));
    }
    if (args.older_than_secs) {
        int n = params.push(saturating_sub(now, *args.older_than_secs));
        clauses.push_back("COALESCE(published_at, fetched_at) < ?" + std::to_string(n));
    }
    build_common_feed_item_clauses(conn, params, clauses, false, args.query, "", args.filters_enabled.value_or(true));
    auto run = [&]() -> util::Status {
        TRY_ASSIGN(auto st, conn.prepare("UPDATE feed_items SET is_read = 1 WHERE " + join_clauses(clauses)));
        TRY_STATUS(bind_params(st, params));
        return st.run();
    };
    util::Status s = run();
    if (!s.ok()) return util::err("Failed to mark all as read: " + s.error());
    return util::ok();
}

FARROWLUNE_COMMANDS(register_feed_read_state_commands) {
    table.attach_blocking("mark_feed_item_read", mark_feed_item_read);
    table.attach_blocking("mark_feed_items_read", mark_feed_items_read);
    table.attach_blocking("mark_feed_item_unread", mark_feed_item_unread);
    table.attach_blocking("mark_all_feed_items_read", mark_all_feed_items_read);
}

}  // namespace rss
