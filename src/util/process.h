#pragma once
// Starting external programs (opener, browsers) without ever making them our
// children for long: each starts in a session of its own, is reaped by
// someone else, and inherits only standard input, output and error (all
// /dev/null) of our descriptors, so a program left running keeps no pipe or
// file of ours open. Safe from any thread.

#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"

namespace util {

// Starts argv[0] (looked up on PATH) detached from this process: it is not
// waited for and outlives us. Fails when the program cannot be executed.
Status spawn_detached(const std::vector<std::string>& argv);

// How a program started by spawn_and_wait ended, as far as we waited.
struct SpawnWait {
    enum class Kind { Exited, Signalled, StillRunning };
    Kind kind = Kind::StillRunning;
    int code = 0;  // the exit status (Exited) or the signal number (Signalled)
};

// Starts argv[0] like spawn_detached, then waits at most `timeout` for it to
// end. A program still running then is left to run on (StillRunning); it
// never becomes a zombie of ours either way. Fails when the program cannot
// be executed.
Result<SpawnWait> spawn_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace util
