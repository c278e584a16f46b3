/*
 * Builds the start-up mode's JSON, a bare string or a one-key object, and stores a deep-link query
 * until one reader takes it.
 */
#include "lib/managed.h"

namespace lib {

nlohmann::ordered_json AppStartupMode::to_json() const {
    if (!degraded) return "Normal";
    nlohmann::ordered_json inner;
    inner["reason"] = degraded->reason;
    inner["canResetDatabase"] = degraded->can_reset_database;
    nlohmann::ordered_json out;
    out["Degraded"] = std::move(inner);
    return out;
}

std::optional<std::string> PendingDeepLink::take() {
    std::lock_guard lk(mu);
    return std::exchange(query, std::nullopt);
}

void PendingDeepLink::put(std::string q) {
    std::lock_guard lk(mu);
    // An untaken query is overwritten; the slot holds one.
    query = std::move(q);
}

}  // namespace lib
