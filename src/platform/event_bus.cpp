#include "platform/event_bus.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Entry {
    std::string event;
    EventListener fn;
    bool removed = false;
    // Threads inside fn right now; unlisten waits for them to leave.
    std::vector<std::thread::id> callers;
};
std::mutex g_mu;
std::condition_variable g_left;  // a call ended
uint64_t g_next = 1;
std::map<uint64_t, std::shared_ptr<Entry>>& listeners() {
    static std::map<uint64_t, std::shared_ptr<Entry>> m;
    return m;
}

}  // namespace

uint64_t listen(std::string event, EventListener fn) {
    std::lock_guard lk(g_mu);
    uint64_t id = g_next++;
    listeners().emplace(id, std::make_shared<Entry>(Entry{std::move(event), std::move(fn), false, {}}));
    return id;
}

void unlisten(uint64_t id) {
    std::unique_lock lk(g_mu);
    auto it = listeners().find(id);
    if (it == listeners().end()) return;
    std::shared_ptr<Entry> entry = std::move(it->second);
    listeners().erase(it);
    entry->removed = true;
    // The owner of a listener may be gone once this returns, so calls in
    // progress on other threads end first. A listener that unlistens itself
    // does not wait for its own call.
    const auto self = std::this_thread::get_id();
    g_left.wait(lk, [&] {
        return std::all_of(entry->callers.begin(), entry->callers.end(), [&](auto t) { return t == self; });
    });
}

void notify(std::string_view event, const nlohmann::ordered_json& payload) {
    std::vector<std::shared_ptr<Entry>> hit;
    {
        std::lock_guard lk(g_mu);
        for (auto& [id, e] : listeners())
            if (e->event == event) hit.push_back(e);
    }
    if (hit.empty()) return;
    const nlohmann::json plain(payload);
    const auto self = std::this_thread::get_id();
    for (auto& e : hit) {
        {
            std::lock_guard lk(g_mu);
            if (e->removed) continue;  // unlistened since the list was taken
            e->callers.push_back(self);
        }
        struct Leave {
            Entry& e;
            std::thread::id self;
            ~Leave() {
                {
                    std::lock_guard lk(g_mu);
                    e.callers.erase(std::find(e.callers.begin(), e.callers.end(), self));
                }
                g_left.notify_all();
            }
        } leave{*e, self};
        e->fn(plain);
    }
}

}  // namespace platform
