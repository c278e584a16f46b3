#pragma once
// What the core asks of the desktop: broadcasting events to every window,
// the fatal start-up alert, opening paths, the main thread, exit and restart.
// The GTK shell implements it for real windows; the headless platform records
// everything for tests and the driver. Methods may be called from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace lib {

class Platform {
public:
    virtual ~Platform() = default;

    // Broadcasts an event with a JSON payload to every window.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // Delivers one piece of a streamed reply to the caller's channel; `end`
    // marks the closing notice (the message is then null).
    virtual void channel_message(const std::string& window_label, uint64_t callback_id, uint64_t index,
                                 const nlohmann::json& message, bool end) = 0;
    // Blocks until the user dismisses a modal critical alert.
    virtual void show_fatal_error(std::string_view title, std::string_view message) = 0;
    // Opens a folder or URL with the desktop's handler, without waiting.
    virtual util::Status open_with_system(const std::string& target);
    // Runs fn on the main (user-interface) thread.
    virtual void run_on_main_thread(std::function<void()> fn) = 0;
    // Ends the event loop; the exit handlers run first.
    virtual void request_exit(int code) = 0;
    // Ends the process and starts it again.
    virtual void request_restart() = 0;
};

}  // namespace lib
