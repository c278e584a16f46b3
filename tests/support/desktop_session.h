#pragma once
// Helpers for tests that need the desktop services of a session bus: they
// run for real only inside tests/desktop-session.sh (a private bus with an
// unlocked keyring and a notification server) and skip elsewhere.

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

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

// Collects every log line written while it lives.
class LogCapture {
public:
    LogCapture() { logging::set_capture(&LogCapture::sink, this); }
    ~LogCapture() { logging::set_capture(nullptr, nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lk(m_mu);
        return m_lines;
    }
    void clear() {
        std::lock_guard lk(m_mu);
        m_lines.clear();
    }

private:
    static void sink(const std::string& line, void* self) {
        auto* c = static_cast<LogCapture*>(self);
        std::lock_guard lk(c->m_mu);
        c->m_lines.push_back(line);
    }
    std::mutex m_mu;
    std::vector<std::string> m_lines;
};

}  // namespace testing_support
