#pragma once
// The application handle handed to every command, task and handler: the
// registry of managed state (at most one value per type, looked up by the
// type's kManagedName) and the platform services.

#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform.h"

namespace lib {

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

class App {
public:
    explicit App(Platform& platform) : m_platform(platform) {}
    App(const App&) = delete;

    ManagedState& state() { return m_state; }
    const ManagedState& state() const { return m_state; }
    Platform& platform() { return m_platform; }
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

private:
    Platform& m_platform;
    ManagedState m_state;
};

}  // namespace lib
