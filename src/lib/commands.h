#pragma once
// The command surface: handlers attach to catalogue entries by name, the
// dispatcher looks a call up, decodes its arguments from the catalogue's
// types (the first failure is the reply and the body never runs) and runs the
// body on the calling thread (sync) or as a task on the shared runtime
// (async). A body that throws answers with the exception's text.
//
// Modules attach their handlers with FARROWLUNE_COMMANDS(name) { ... } in any
// source file of the core; the block runs once when the table is built.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app.h"
#include "lib/command_catalogue.h"
#include "runtime/runtime.h"
#include "util/json_util.h"
#include "util/result.h"

namespace lib {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The reply value keeps key order, so records reach the front end with
// their keys in the record's order.
struct Reply {
    bool ok = true;
    ordered_json value;
};

inline Reply ok_reply(const json& value = nullptr) { return Reply{true, ordered_json(value)}; }
inline Reply err_reply(std::string text) { return Reply{false, ordered_json(std::move(text))}; }
inline Reply ok_ordered(ordered_json value) { return Reply{true, std::move(value)}; }

template <class T>
Reply from_result(util::Result<T> r) {
    if (!r.ok()) return err_reply(r.error());
    if constexpr (std::is_same_v<T, ordered_json>) return ok_ordered(r.value());
    else return ok_reply(json(std::move(r).value()));
}
inline Reply from_status(const util::Status& s) { return s.ok() ? ok_reply() : err_reply(s.error()); }
// A list of records, each written by its own to_json, or the error.
template <class T>
Reply from_records(const util::Result<std::vector<T>>& r) {
    if (!r.ok()) return err_reply(r.error());
    return ok_ordered(util::to_json_array(r.value()));
}

// Thrown by argument accessors; the dispatcher turns it into the
// "invalid args" reply. Bodies may throw it while decoding records, before
// they have done anything.
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A sender to the caller's stream channel. Any thread may send or close,
// and copies share one sequence: pieces keep their order and nothing is
// sent after the close.
class Channel {
public:
    Channel(Platform* platform, std::string window, uint64_t callback)
        : m_platform(platform), m_window(std::move(window)), m_callback(callback),
          m_sequence(std::make_shared<Sequence>()) {}
    // Payload forms as Platform::emit takes them: an ordered_json piece
    // keeps its key order.
    void send(const ordered_json& piece);
    void send(const json& piece) { send(ordered_json(piece)); }
    void send(json::initializer_list_t piece) { send(json(piece)); }
    template <PlainPayload T>
    void send(const T& piece) {
        send(json(piece));
    }
    // Sends the closing notice; later sends are dropped.
    void close();
    uint64_t callback_id() const { return m_callback; }

private:
    struct Sequence {
        std::mutex mu;
        uint64_t next = 0;
        bool closed = false;
    };
    Platform* m_platform;
    std::string m_window;
    uint64_t m_callback;
    std::shared_ptr<Sequence> m_sequence;
};

class Invocation {
public:
    Invocation(App& app, const CommandSpec& spec, json args, std::string window)
        : m_app(app), m_spec(spec), m_args(std::move(args)), m_window(std::move(window)) {}

    App& app() { return m_app; }
    const CommandSpec& spec() const { return m_spec; }
    const std::string& window_label() const { return m_window; }
    const json& raw_args() const { return m_args; }

    // Decoded arguments; the dispatcher has checked presence and type.
    template <class T>
    T get(std::string_view key) const {
        return convert<T>(key, m_args.at(std::string(key)));
    }
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        auto it = m_args.find(std::string(key));
        if (it == m_args.end() || it->is_null()) return std::nullopt;
        return convert<T>(key, *it);
    }
    // A record argument decoded with its from_json; a mismatch throws ArgError.
    template <class T>
    T record(std::string_view key) const {
        auto it = m_args.find(std::string(key));
        if (it == m_args.end()) throw ArgError(missing_key_text(key));
        return convert<T>(key, *it);
    }
    Channel channel(std::string_view key) const;

    // A managed state the command takes (checked by the dispatcher for the
    // database state).
    template <class T>
    std::shared_ptr<T> state() const {
        auto s = m_app.state().get<T>();
        if (!s) throw ArgError(state_not_managed_text("state"));
        return s;
    }

    std::string invalid_args_text(std::string_view key, std::string_view reason) const;
    std::string missing_key_text(std::string_view key) const;
    std::string state_not_managed_text(std::string_view key) const;

private:
    template <class T>
    T convert(std::string_view key, const json& v) const {
        try {
            return v.get<T>();
        } catch (const json::exception& e) {
            throw ArgError(invalid_args_text(key, json_reason(e)));
        }
    }
    static std::string json_reason(const json::exception& e);

    App& m_app;
    const CommandSpec& m_spec;
    json m_args;
    std::string m_window;
};

using SyncBody = std::function<Reply(Invocation&)>;
using AsyncBody = std::function<runtime::Task<Reply>(std::shared_ptr<Invocation>)>;

class CommandTable {
public:
    static CommandTable& instance();

    CommandTable() = default;
    // A table over another catalogue, with no module's handlers attached
    // (for tests of the dispatcher itself). The catalogue must outlive it.
    explicit CommandTable(const std::vector<CommandSpec>& catalogue);

    // Runs every module's registrar once (idempotent).
    void build();

    // For sync commands: the body runs on the calling (main) thread.
    void attach_sync(std::string_view name, SyncBody body);
    // For async commands whose body is a coroutine.
    void attach_async(std::string_view name, AsyncBody body);
    // For async commands whose body is blocking work (SQLite, libcurl): it
    // runs on the blocking pool.
    void attach_blocking(std::string_view name, SyncBody body);

    // Wiring mistakes found while attaching (unknown name, sync/async mismatch,
    // attached twice). Empty in a correct build.
    const std::vector<std::string>& attach_errors() const { return m_errors; }
    bool has_handler(std::string_view name) const;
    const CommandSpec* find(std::string_view name) const;

    // Dispatches one call. Returns false when the name is not a command with
    // a handler (the caller then answers "Command {name} not found"). The
    // reply callback runs at most once, on the calling thread for sync
    // commands and on a runtime thread for async ones; it does not run when
    // exit stops an async command before its end. Once exit has begun every
    // call is answered with exiting_text at once.
    bool dispatch(App& app, std::string_view name, json args, std::string window_label,
                  std::function<void(Reply)> reply);

    using Registrar = void (*)(CommandTable&);
    static bool add_registrar(Registrar r);

private:
    struct Entry {
        const CommandSpec* spec = nullptr;
        SyncBody sync;
        AsyncBody async;
        bool blocking = false;
    };
    Entry* entry_for_attach(std::string_view name, Exec expected);
    std::vector<Entry> m_entries;  // catalogue order
    std::vector<std::string> m_errors;
    bool m_built = false;
};

// The not-found reply text.
std::string command_not_found_text(std::string_view name);
// The reply to a call that arrives once exit has begun.
std::string exiting_text(std::string_view name);

// Checks presence and type of every JSON argument of the command; the first
// failure's reply text, or nothing when all decode.
std::optional<std::string> validate_args(const CommandSpec& spec, const json& args);

}  // namespace lib

#define FARROWLUNE_COMMANDS_CAT2_(a, b) a##b
#define FARROWLUNE_COMMANDS_CAT_(a, b) FARROWLUNE_COMMANDS_CAT2_(a, b)
#define FARROWLUNE_COMMANDS(fn)                                                                   \
    static void fn(::lib::CommandTable& table);                                                   \
    [[maybe_unused]] static const bool FARROWLUNE_COMMANDS_CAT_(fn, _registered_) =               \
        ::lib::CommandTable::add_registrar(&fn);                                                  \
    static void fn([[maybe_unused]] ::lib::CommandTable& table)
