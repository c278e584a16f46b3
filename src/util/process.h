#pragma once
// Starting external programs without waiting for them (opener, browsers).

#include <string>
#include <vector>

#include "util/result.h"

namespace util {

// Starts argv[0] (looked up on PATH) detached from this process: it is not
// waited for and outlives us. Fails when the program cannot be executed.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace util
