#pragma once
// The application handle handed to every command, task and handler: the
// registry of managed state (at most one value per type, looked up by the
// type's kManagedName), the platform services, and the exit gate: once the
// exit request arrives no new command or detached task starts, and the work
// still outstanding is counted so the exit sequence can wait for it (the
// rules for detached tasks are in lib/tasks.h).

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform.h"

namespace lib {

struct AppExiting;

class ManagedState {
public:
    // Registers a value; a second value of the same type is refused (false).
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return put(T::kManagedName, std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(find(T::kManagedName));
    }
    bool contains(const std::string& name) const { return find(name) != nullptr; }
    // Names in registration order.
    std::vector<std::string> names() const;

private:
    bool put(const std::string& name, std::shared_ptr<void> value);
    std::shared_ptr<void> find(const std::string& name) const;
    mutable std::mutex m_mu;
    std::map<std::string, std::shared_ptr<void>> m_values;
    std::vector<std::string> m_order;
};

// The work outstanding on the application's behalf: commands in flight and
// detached tasks. Each holds a ticket while it lives; once closed, no new
// ticket is given. Thread-safe. Copies share one count and one gate, and
// they and their tickets may outlive the App: a thread of its own that keeps
// an App pointer keeps a copy too, and enters before each use of the App
// (briefly: the exit waits at most kDrainLimit for tickets).
class TaskTracker {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        size_t count = 0;
        bool closed = false;
    };

public:
    class Ticket {
    public:
        explicit Ticket(std::shared_ptr<State> s) : m_s(std::move(s)) {}
        Ticket(Ticket&& o) noexcept = default;
        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) {
                release();
                m_s = std::move(o.m_s);
            }
            return *this;
        }
        ~Ticket() { release(); }

    private:
        void release();
        std::shared_ptr<State> m_s;
    };

    TaskTracker() : m_s(std::make_shared<State>()) {}
    // A ticket, or nothing once closed.
    std::optional<Ticket> enter();
    void close();
    // Waits until no ticket is out or the time is up; true when none is.
    bool wait_idle(std::chrono::steady_clock::duration limit);
    size_t outstanding() const;

private:
    std::shared_ptr<State> m_s;
};

class App {
public:
    explicit App(Platform& platform);
    ~App();
    App(const App&) = delete;

    ManagedState& state() { return m_state; }
    const ManagedState& state() const { return m_state; }
    Platform& platform() { return m_platform; }

    // Exit has begun: the AppExiting flag is set (it is also managed state,
    // registered by the set-up hook). Never false again.
    bool exiting() const;
    // Marks the exit: sets AppExiting and closes the task gate.
    void begin_exit();
    const std::shared_ptr<AppExiting>& exiting_state() const { return m_exiting; }
    TaskTracker& tasks() { return m_tasks; }

    // Broadcasts to every window; payload forms as Platform::emit takes them.
    void emit(std::string_view event) { m_platform.emit(event, nlohmann::ordered_json()); }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) { m_platform.emit(event, payload); }
    void emit(std::string_view event, const nlohmann::json& payload) { m_platform.emit(event, payload); }
    void emit(std::string_view event, nlohmann::json::initializer_list_t payload) { m_platform.emit(event, payload); }
    template <PlainPayload T>
    void emit(std::string_view event, const T& payload) {
        m_platform.emit(event, payload);
    }
    // Broadcasts and swallows a failure (a core listener that throws): an
    // event never fails, or changes the reply of, the operation it reports.
    void emit_quietly(std::string_view event, const nlohmann::json& payload) noexcept {
        try {
            m_platform.emit(event, payload);
        } catch (...) {
        }
    }
    // The same for a record payload, whose key order is kept. (A template, so
    // braced and null payloads still pick the plain overload above.)
    template <class P>
        requires std::same_as<P, nlohmann::ordered_json>
    void emit_quietly(std::string_view event, const P& payload) noexcept {
        try {
            m_platform.emit(event, payload);
        } catch (...) {
        }
    }
    // Broadcasts; a failure comes back as its text for the caller's log.
    template <class P>
        requires std::same_as<P, nlohmann::json> || std::same_as<P, nlohmann::ordered_json>
    std::optional<std::string> try_emit(std::string_view event, const P& payload) noexcept {
        try {
            m_platform.emit(event, payload);
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        } catch (...) {
            return std::string("unknown error");
        }
    }

private:
    Platform& m_platform;
    ManagedState m_state;
    std::shared_ptr<AppExiting> m_exiting;
    TaskTracker m_tasks;
};

}  // namespace lib
