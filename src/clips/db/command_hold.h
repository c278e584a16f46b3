#pragma once
// One hold of the library lock for a command's whole body, for the
// commands that read several statements as one consistent view.

#include <functional>

#include "clips/db/clips_state.h"
#include "lib/commands.h"

namespace clips::db {

inline lib::Reply with_locked_connection(lib::Invocation& inv, const std::function<lib::Reply(Connection&)>& body) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    return body(*db);
}

}  // namespace clips::db
