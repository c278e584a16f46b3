#pragma once
// Helpers for tests that need the desktop services of a session bus: they
// run for real only inside tests/desktop-session.sh (a private bus with an
// unlocked keyring and a notification server) and skip elsewhere.

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "support/log_capture.h"

namespace testing_support {

inline bool in_desktop_session() {
    const char* v = std::getenv("FARROWLUNE_DESKTOP_SESSION");
    return v && *v;
}

#define SKIP_UNLESS_DESKTOP_SESSION()                                                    \
    do {                                                                                 \
        if (!::testing_support::in_desktop_session())                                    \
            GTEST_SKIP() << "needs the private desktop session of tests/desktop-session.sh"; \
    } while (0)

}  // namespace testing_support
