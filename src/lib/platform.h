#pragma once
// What the core asks of the desktop: broadcasting events to every window,
// the fatal start-up alert, opening paths, the main thread, exit and restart.
// The GTK shell implements it for real windows; the headless platform records
// everything for tests and the driver. Methods may be called from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace lib {

// Event payloads and stream pieces. An nlohmann::ordered_json keeps its key
// order, so a record goes out in its declaration order; an nlohmann::json, a
// braced list (which builds one) and a plain value go out as a map does,
// keys sorted.
template <class T>
concept PlainPayload = !std::is_same_v<std::decay_t<T>, nlohmann::json> &&
                       !std::is_same_v<std::decay_t<T>, nlohmann::ordered_json>;

class Platform {
public:
    virtual ~Platform() = default;

    // Broadcasts an event with a JSON payload to every window.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    void emit(std::string_view event, const nlohmann::json& payload) { emit(event, nlohmann::ordered_json(payload)); }
    void emit(std::string_view event, nlohmann::json::initializer_list_t payload) {
        emit(event, nlohmann::json(payload));
    }
    template <PlainPayload T>
    void emit(std::string_view event, const T& payload) {
        emit(event, nlohmann::json(payload));
    }
    // Delivers one piece of a streamed reply to the caller's channel; `end`
    // marks the closing notice (the message is then null).
    virtual void channel_message(const std::string& window_label, uint64_t callback_id, uint64_t index,
                                 const nlohmann::ordered_json& message, bool end) = 0;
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
