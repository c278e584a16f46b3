#pragma once
// Collects the formatted log lines emitted while it lives (one capture at a
// time; the tests of one binary run one after another).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace testing_support {

class LogCapture {
public:
    LogCapture() { logging::set_capture(&LogCapture::sink, this); }
    ~LogCapture() { logging::set_capture(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lk(m_mu);
        return m_lines;
    }
    // Lines containing `needle`.
    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    size_t count(std::string_view needle) const { return matching(needle).size(); }
    bool contains(std::string_view needle) const { return count(needle) > 0; }
    void clear() {
        std::lock_guard lk(m_mu);
        m_lines.clear();
    }

private:
    static void sink(const std::string& line, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard lk(self->m_mu);
        self->m_lines.push_back(line);
    }
    mutable std::mutex m_mu;
    std::vector<std::string> m_lines;
};

}  // namespace testing_support
