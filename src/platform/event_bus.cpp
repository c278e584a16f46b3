#include "platform/event_bus.h"

#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Entry {
    std::string event;
    EventListener fn;
};
std::mutex g_mu;
uint64_t g_next = 1;
std::map<uint64_t, Entry>& listeners() {
    static std::map<uint64_t, Entry> m;
    return m;
}

}  // namespace

uint64_t listen(std::string event, EventListener fn) {
    std::lock_guard lk(g_mu);
    uint64_t id = g_next++;
    listeners().emplace(id, Entry{std::move(event), std::move(fn)});
    return id;
}

void unlisten(uint64_t id) {
    std::lock_guard lk(g_mu);
    listeners().erase(id);
}

void notify(std::string_view event, const nlohmann::ordered_json& payload) {
    std::vector<EventListener> hit;
    {
        std::lock_guard lk(g_mu);
        for (auto& [id, e] : listeners())
            if (e.event == event) hit.push_back(e.fn);
    }
    if (hit.empty()) return;
    const nlohmann::json plain(payload);
    for (auto& fn : hit) fn(plain);
}

}  // namespace platform
