/*
 * Opens a target by running xdg-open as a detached process.
 */
#include "lib/platform.h"

#include "util/process.h"

namespace lib {

util::Status Platform::open_with_system(const std::string& target) {
    return util::spawn_detached({"xdg-open", target});
}

}  // namespace lib
