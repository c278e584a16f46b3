// The older substring-search commands. Each reads under the connection's
// lock on the blocking pool and sends no event.

#include "clips/like_search.h"
#include "lib/commands.h"

namespace clips {
namespace {

using db::ClipsState;
using lib::Reply;

// This handler shares its name with the search it calls, so the call must be qualified with
// `like_search::`; unqualified, the name finds the handler itself.
Reply search_clips(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    // An absent "limit" or "useFts" travels on as an empty optional, so the defaults stay with the
    // search and are not repeated here.
    return lib::from_records(like_search::search_clips(*state, inv.get<std::string>("query"),
                                                       inv.opt<int32_t>("limit"), inv.opt<bool>("useFts")));
}

Reply search_clips_like(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::from_records(like_search::search_clips_like(*state, inv.get<std::string>("query"),
                                                            inv.opt<int32_t>("limit"), inv.opt<int32_t>("offset")));
}

Reply search_clips_by_url(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::from_records(like_search::search_clips_by_url(*state, inv.get<std::string>("query"),
                                                              inv.opt<int32_t>("limit"), inv.opt<int32_t>("offset")));
}

Reply search_clips_url_and_text(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    // The two queries are adjacent parameters of one type, as are limit and offset. Swapping a
    // pair still compiles and quietly searches the wrong columns or returns the wrong page.
    return lib::from_records(like_search::search_clips_url_and_text(
        *state, inv.get<std::string>("urlQuery"), inv.get<std::string>("textQuery"), inv.opt<int32_t>("limit"),
        inv.opt<int32_t>("offset")));
}

Reply search_clips_fts(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    // An absent "excludeIds" becomes an empty list, which excludes nothing. The search takes only
    // a span, so this vector owns the ids and must outlive the call.
    const std::vector<int64_t> excluded = inv.opt<std::vector<int64_t>>("excludeIds").value_or(std::vector<int64_t>{});
    return lib::from_records(like_search::search_clips_fts(*state, inv.get<std::string>("query"),
                                                           inv.opt<int32_t>("limit"), inv.opt<int32_t>("offset"),
                                                           excluded));
}

// "offset" and "account" are accepted (the dispatcher checks their types)
// and change nothing.
Reply search_clips_with_access_time(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    return lib::from_records(like_search::search_clips_with_access_time(
        *state, inv.get<std::string>("query"), inv.opt<int32_t>("limit"), inv.opt<bool>("enableFts")));
}

}  // namespace

// The handlers have internal linkage, so this table is what makes them reachable. The quoted
// strings are the command names callers use: a C++ function can be renamed freely, a string
// cannot. They are attached as blocking because each search may wait for the connection's lock and
// then runs SQLite.
FARROWLUNE_COMMANDS(register_like_search_commands) {
    table.attach_blocking("search_clips", search_clips);
    table.attach_blocking("search_clips_like", search_clips_like);
    table.attach_blocking("search_clips_by_url", search_clips_by_url);
    table.attach_blocking("search_clips_url_and_text", search_clips_url_and_text);
    table.attach_blocking("search_clips_fts", search_clips_fts);
    table.attach_blocking("search_clips_with_access_time", search_clips_with_access_time);
}

}  // namespace clips
