/*
 * Reports platform calls as JSON records through m_out and runs posted work from one queue guarded
 * by m_mu. Posting a function or an exit code wakes run_main_loop(), which runs the functions in
 * posting order. Records go out on the calling thread with m_mu released.
 */
#include "platform/headless_platform.h"

#include <iostream>

#include "platform/event_bus.h"

namespace platform {

void HeadlessPlatform::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    platform::notify(event, payload);  // core-side listeners, as with windows
    nlohmann::ordered_json rec;
    rec["event"] = event;
    rec["payload"] = payload;
    m_out(rec);
}

void HeadlessPlatform::channel_message(const std::string& window_label, uint64_t callback_id, uint64_t index,
                                       const nlohmann::ordered_json& message, bool end) {
    // Keys keep insertion order: a last piece gives channel, end, index, window and drops its
    // message; others give channel, index, message, window.
    nlohmann::ordered_json rec;
    rec["channel"] = callback_id;
    if (end) rec["end"] = true;
    rec["index"] = index;
    if (!end) rec["message"] = message;
    rec["window"] = window_label;
    m_out(rec);
}

void HeadlessPlatform::show_fatal_error(std::string_view title, std::string_view message) {
    // No one can dismiss an alert here: the text goes to standard error.
    std::cerr << title << "\n" << message << std::endl;
    m_out({{"alert", {{"title", title}, {"message", message}}}});
}

util::Status HeadlessPlatform::open_with_system(const std::string& target) {
    m_out({{"opened", target}});
    return util::ok();
}

void HeadlessPlatform::run_on_main_thread(std::function<void()> fn) {
    {
        std::lock_guard lk(m_mu);
        m_queue.push_back(std::move(fn));
    }
    m_cv.notify_one();
}

void HeadlessPlatform::request_exit(int code) {
    {
        std::lock_guard lk(m_mu);
        // The first code wins: 0 followed by 3 still exits with 0.
        if (!m_exit) m_exit = code;
    }
    m_cv.notify_all();
}

void HeadlessPlatform::request_restart() {
    {
        std::lock_guard lk(m_mu);
        m_restart = true;
    }
    m_out({{"restart", true}});
}

bool HeadlessPlatform::restart_requested() const {
    std::lock_guard lk(m_mu);
    return m_restart;
}

int HeadlessPlatform::run_main_loop() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lk(m_mu);
            m_cv.wait(lk, [&] { return !m_queue.empty() || m_exit.has_value(); });
            // Exit waits for an empty queue, so functions posted before the request still run.
            if (m_queue.empty()) return *m_exit;
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs with m_mu released, so fn may itself post work or request exit.
        fn();
    }
}

}  // namespace platform
