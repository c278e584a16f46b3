#pragma once
// The application-wide values the set-up hook registers, in registration
// order after the database step. Each is looked up by kManagedName.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

namespace lib {

// "Normal", or Degraded with why and whether a reset is allowed. Fixed for
// the life of the process.
struct StartupFailure {
    std::string reason;
    bool can_reset_database = false;
};

struct AppStartupMode {
    static constexpr const char* kManagedName = "AppStartupMode";
    std::optional<StartupFailure> degraded;  // empty: Normal

    // "Normal" or {"Degraded": {"reason", "canResetDatabase"}}.
    nlohmann::ordered_json to_json() const;
};

struct PendingDeepLink {
    static constexpr const char* kManagedName = "PendingDeepLink";
    std::mutex mu;
    std::optional<std::string> query;
    // Reads and clears the waiting query.
    std::optional<std::string> take();
    void put(std::string q);
};

struct TrayState {
    static constexpr const char* kManagedName = "TrayState";
    std::mutex mu;
    std::shared_ptr<void> icon;  // the platform's tray handle
};

struct AppExiting {
    static constexpr const char* kManagedName = "AppExiting";
    std::atomic<bool> flag{false};
    bool get() const { return flag.load(std::memory_order_relaxed); }
    void set() { flag.store(true, std::memory_order_relaxed); }
};

struct HttpServerShutdown {
    static constexpr const char* kManagedName = "HttpServerShutdown";
    std::mutex mu;
    std::optional<runtime::OneshotSender<bool>> sender;
};

struct HttpServerHandle {
    static constexpr const char* kManagedName = "HttpServerHandle";
    std::mutex mu;
    std::optional<runtime::JoinHandle<void>> handle;
};

}  // namespace lib

namespace notification {

struct PendingNotificationClip {
    static constexpr const char* kManagedName = "notification::PendingNotificationClip";
    std::mutex mu;
    std::optional<int64_t> clip_id;
    std::optional<int64_t> take() {
        std::lock_guard lk(mu);
        return std::exchange(clip_id, std::nullopt);
    }
};

}  // namespace notification

namespace obsidian_sync {

// The vault watcher's stop signal and thread.
struct ObsidianWatcherHandle {
    static constexpr const char* kManagedName = "obsidian_sync::ObsidianWatcherHandle";
    std::mutex mu;
    std::function<void()> stop;
    std::optional<std::thread> thread;
};

}  // namespace obsidian_sync
