#pragma once
// What the statistics commands share: one hold of the connection lock for
// a command's whole body.

#include <functional>

#include "clips/db/clips_state.h"
#include "lib/commands.h"

namespace statistics::detail {

inline lib::Reply with_connection(lib::Invocation& inv, const std::function<lib::Reply(clips::db::Connection&)>& body) {
    auto state = inv.state<clips::db::ClipsState>();
    auto db = state->lock();
    return body(*db);
}

}  // namespace statistics::detail
