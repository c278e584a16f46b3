#pragma once
// Core-side listeners of broadcast events: the same events the windows get
// ("config-changed" from a window, events the core emits itself). The shell
// calls notify() for every broadcast; listeners run on the emitting thread
// and must not block.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

using EventListener = std::function<void(const nlohmann::json& payload)>;

uint64_t listen(std::string event, EventListener fn);
void unlisten(uint64_t id);
// Listeners see the payload as a plain json value (key order is the
// windows' concern, not theirs).
void notify(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace platform
