// The profile's dirty state as the windows show it.
#include "lib/commands.h"
#include "score_persistence/score_persistence.h"

namespace score_persistence {

FARROWLUNE_COMMANDS(register_profile_state_commands) {
    table.attach_sync("get_profile_dirty_status",
                      [](lib::Invocation& inv) { return lib::ok_ordered(to_json(get_profile_dirty_status(inv.app()))); });
}

}  // namespace score_persistence
