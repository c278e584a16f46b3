#pragma once
// A platform without windows: events, channel pieces, alerts, opened paths
// and restart requests are handed to one output callback as JSON records
// instead of being shown; payloads keep their key order. Used by the
// driver, the tests and headless runs.
// The "main thread" is whichever thread runs run_main_loop().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "lib/platform.h"

namespace platform {

class HeadlessPlatform : public lib::Platform {
public:
    using Output = std::function<void(const nlohmann::ordered_json&)>;
    explicit HeadlessPlatform(Output out) : m_out(std::move(out)) {}

    using lib::Platform::emit;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void channel_message(const std::string& window_label, uint64_t callback_id, uint64_t index,
                         const nlohmann::ordered_json& message, bool end) override;
    void show_fatal_error(std::string_view title, std::string_view message) override;
    util::Status open_with_system(const std::string& target) override;
    void run_on_main_thread(std::function<void()> fn) override;
    void request_exit(int code) override;
    void request_restart() override;

    // Runs posted functions until request_exit; returns the exit code.
    int run_main_loop();
    bool restart_requested() const;

private:
    Output m_out;
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    std::optional<int> m_exit;
    bool m_restart = false;
};

}  // namespace platform
