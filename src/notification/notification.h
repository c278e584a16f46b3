#pragma once
// Desktop notifications over the freedesktop notification service on the
// session bus, and the way a click on one opens its clip. A notification
// about a clip is known as "clip:{id}" (a second one for the same clip
// replaces the first); any other as "general:{t}". Activation arrives on this
// module's own D-Bus thread, which touches only the pending-clip slot and
// hands window work and the "notification-open-clip" broadcast to the main
// thread; a click once the exit has begun is ignored. Safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app.h"
#include "util/result.h"

namespace notification {

// "clip:{id}" when there is a clip, else "general:{nanoseconds since epoch}".
std::string notification_identifier(std::optional<int64_t> clip_id);
// The positive clip id carried by a "clip:" identifier, or nothing.
std::optional<int64_t> clip_id_from_notification_identifier(std::string_view identifier);

// Once from the set-up hook, in both modes: connects to the session bus,
// listens for clicks and checks that a notification server answers; logs the
// disabled line when it does not. Sends try again later either way.
void setup(lib::App& app);

// Shows a notification; refuses a clip id of 0 or below with
// "clip_id must be positive"; fails with a text when there is no session bus
// or no notification server.
[[nodiscard]] util::Status send_notification(lib::App& app, const std::string& title, const std::string& body,
                                             std::optional<int64_t> clip_id);

// What a click on the notification's default action does: stores the clip id
// (replacing any earlier one) and, on the main thread, brings the main window
// forward and broadcasts "notification-open-clip" with the id.
void activate_app(lib::App& app, std::optional<int64_t> clip_id);

// Takes the pending clip id (read and cleared).
std::optional<int64_t> consume_pending_notification_clip(lib::App& app);

// The window shell's "show, unminimise and focus the main window", run on the
// main thread by activate_app; without one (headless) no window work is done.
void set_main_window_presenter(std::function<void(lib::App&)> presenter);

// The notification server's id of a notification we sent and that is still
// open, by our identifier (for tests and diagnostics).
std::optional<uint32_t> server_id_for(std::string_view identifier);

}  // namespace notification
