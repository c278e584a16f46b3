/*
 * Turns a call by name into one reply. Registrars collect first, build then makes one entry per
 * catalogue spec and lets the registrars attach bodies to them, and dispatch finds the entry,
 * takes an exit ticket, checks the arguments against the spec and runs the body. Sync bodies run
 * in the caller; the others run in a spawned task that keeps the ticket until it ends. Failures on
 * the way, exceptions included, become error replies with a text. Channel sends numbered pieces to
 * a window beside that reply.
 */
#include "lib/commands.h"

#include <charconv>
#include <limits>

#include "logging/logging.h"
#include "util/json_util.h"

namespace lib {
namespace {

constexpr std::string_view kTarget = "farrowlune::lib::commands";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A function-local static is built on first use. Registrars are added while other source files
// initialise their statics, in an order the language leaves open, so a plain global vector might
// not exist yet.
std::vector<CommandTable::Registrar>& registrars() {
    static std::vector<CommandTable::Registrar> r;
    return r;
}

std::string found_kind(const json& v) { return util::json_kind_name(v); }

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + found_kind(v) + ", expected " + std::string(expected);
}

// The reason a value does not decode into the type, or nothing.
std::optional<std::string> check_value(std::string_view type, const json& v) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values, and reading one above the int64 maximum as signed would turn it negative. Floats
    // match neither branch, so 3.0 is refused for an i32 with the invalid type text.
    auto integer = [&](int64_t lo, uint64_t hi, std::string_view name) -> std::optional<std::string> {
        if (v.is_number_unsigned()) {
            if (v.get<uint64_t>() > hi) return "invalid value: integer out of range, expected " + std::string(name);
            return std::nullopt;
        }
        if (v.is_number_integer()) {
            int64_t x = v.get<int64_t>();
            if (x < lo) {
                // A lower bound of 0 marks the unsigned types: -1 for a u32 is told "negative
                // integer", while -3000000000 for an i32 is told "integer out of range".
                return std::string(lo == 0 ? "invalid value: negative integer, expected "
                                           : "invalid value: integer out of range, expected ") +
                       std::string(name);
            }
            // The sign is tested before the cast, since a negative number cast to uint64_t would
            // become huge and fail the upper bound.
            if (x >= 0 && static_cast<uint64_t>(x) > hi)
                return "invalid value: integer out of range, expected " + std::string(name);
            return std::nullopt;
        }
        return invalid_type(v, name);
    };
    if (type == "string") return v.is_string() ? std::nullopt : std::optional(invalid_type(v, "a string"));
    if (type == "bool") return v.is_boolean() ? std::nullopt : std::optional(invalid_type(v, "a boolean"));
    if (type == "i64") return integer(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "i64");
    if (type == "i32") return integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32");
    if (type == "u32") return integer(0, std::numeric_limits<uint32_t>::max(), "u32");
    if (type == "u64") return integer(0, std::numeric_limits<uint64_t>::max(), "u64");
    if (type == "usize") return integer(0, std::numeric_limits<uint64_t>::max(), "usize");
    if (type == "f64" || type == "f32") {
        return v.is_number() ? std::nullopt : std::optional(invalid_type(v, type == "f64" ? "f64" : "f32"));
    }
    if (type == "json") return std::nullopt;
    if (type == "string[]" || type == "i64[]") {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        // Dropping the last two characters gives the element type, "i64[]" becoming "i64", and
        // each element goes through this same function. The first bad element's reason is
        // returned, without its index. An empty array passes.
        std::string_view elem = type.substr(0, type.size() - 2);
        for (const auto& e : v) {
            if (auto r = check_value(elem, e)) return r;
        }
        return std::nullopt;
    }
    if (type == "map<string,string>") {
        if (!v.is_object()) return invalid_type(v, "a map");
        for (const auto& [k, e] : v.items()) {
            (void)k;
            if (!e.is_string()) return invalid_type(e, "a string");
        }
        return std::nullopt;
    }
    if (type == "channel") {
        if (!v.is_string()) return invalid_type(v, "a channel reference");
        const auto& s = v.get_ref<const std::string&>();
        // The prefix alone is refused, and what follows it must be decimal digits: "__CHANNEL__:7"
        // passes, "__CHANNEL__:" and "__CHANNEL__:7a" do not. Invocation::channel relies on this
        // form.
        if (s.rfind(kChannelPrefix, 0) != 0 || s.size() == kChannelPrefix.size())
            return std::string("invalid value: string, expected a channel reference");
        for (size_t i = kChannelPrefix.size(); i < s.size(); ++i)
            if (s[i] < '0' || s[i] > '9') return std::string("invalid value: string, expected a channel reference");
        return std::nullopt;
    }
    if (type.rfind("record:", 0) == 0) {
        bool list = type.size() > 2 && type.substr(type.size() - 2) == "[]";
        // The name starts after the 7 characters of "record:" and leaves out a trailing "[]", so
        // "record:Item[]" gives "Item". For a list just the array itself is checked here, not its
        // elements.
        std::string name(type.substr(7, type.size() - 7 - (list ? 2 : 0)));
        if (list) return v.is_array() ? std::nullopt : std::optional(invalid_type(v, "a sequence"));
        // A record may come as an object or as the positional array of its
        // fields; the record's own reader decides which forms it takes and
        // what a wrong one is told.
        if (v.is_object() || v.is_array()) return std::nullopt;
        return invalid_type(v, "struct " + name);
    }
    return "unsupported argument type";
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string exiting_text(std::string_view name) {
    return "Command " + std::string(name) + " was not run: the application is exiting";
}

std::optional<std::string> validate_args(const CommandSpec& spec, const json& args) {
    // Arguments that are not an object count as an empty one, so a command whose arguments are all
    // optional still passes.
    static const json kEmpty = json::object();
    const json& obj = args.is_object() ? args : kEmpty;
    for (const auto& a : spec.args) {
        std::string key(a.key);
        auto it = obj.find(key);
        bool absent = it == obj.end();
        // Null counts as absent for an optional argument, except for type "json", where null is a
        // value like others. A required argument that is present but null goes on to check_value
        // and gets a type error instead of the missing key text.
        if (absent || (it->is_null() && a.type != "json")) {
            if (a.optional) continue;
            if (absent) {
                return "invalid args `" + key + "` for command `" + std::string(spec.name) + "`: command " +
                       std::string(spec.name) + " missing required key " + key;
            }
        }
        if (auto reason = check_value(a.type, *it)) {
            return "invalid args `" + key + "` for command `" + std::string(spec.name) + "`: " + *reason;
        }
    }
    return std::nullopt;
}

void Channel::send(const ordered_json& piece) {
    if (!m_platform) return;
    // Held across the hand-over so that indexes reach the window in order.
    std::lock_guard lk(m_sequence->mu);
    if (m_sequence->closed) return;
    m_platform->channel_message(m_window, m_callback, m_sequence->next++, piece, false);
}

void Channel::close() {
    if (!m_platform) return;
    std::lock_guard lk(m_sequence->mu);
    if (m_sequence->closed) return;
    m_sequence->closed = true;
    // The closing notice takes the next index too: after pieces 0 and 1 it goes out as 2. The
    // closed flag was set under the same lock, so no piece can follow it.
    m_platform->channel_message(m_window, m_callback, m_sequence->next++, ordered_json(), true);
}

Channel Invocation::channel(std::string_view key) const {
    // Expects an argument that validate_args has accepted: the prefix is skipped by length without
    // another look, and "__CHANNEL__:42" gives the callback id 42.
    const auto& s = m_args.at(std::string(key)).get_ref<const std::string&>();
    uint64_t id = 0;
    std::from_chars(s.data() + kChannelPrefix.size(), s.data() + s.size(), id);
    return Channel(&m_app.platform(), m_window, id);
}

std::string Invocation::invalid_args_text(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(m_spec.name) + "`: " +
           std::string(reason);
}

std::string Invocation::missing_key_text(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(m_spec.name) + "`: command " +
           std::string(m_spec.name) + " missing required key " + std::string(key);
}

std::string Invocation::state_not_managed_text(std::string_view key) const {
    return "state not managed for field `" + std::string(key) + "` on command `" + std::string(m_spec.name) +
           "`. You must call `.manage()` before using this command";
}

std::string Invocation::json_reason(const json::exception& e) {
    // nlohmann prefixes "[json.exception.type_error.302] "; the rest names
    // kinds, not values.
    std::string w = e.what();
    // Keeps the text after the first "] ", or the whole text if there is no such mark.
    auto close = w.find("] ");
    return close == std::string::npos ? w : w.substr(close + 2);
}

CommandTable& CommandTable::instance() {
    static CommandTable t;
    return t;
}

// Starting as built turns build() into a no-op, which keeps the modules' registrars and the global
// catalogue out of this table.
CommandTable::CommandTable(const std::vector<CommandSpec>& catalogue) : m_built(true) {
    for (const auto& spec : catalogue) m_entries.push_back(Entry{&spec, {}, {}, false});
}

bool CommandTable::add_registrar(Registrar r) {
    registrars().push_back(r);
    return true;
}

void CommandTable::build() {
    if (m_built) return;
    // Set before the registrars run, so a nested build() call returns at once instead of adding
    // the entries again.
    m_built = true;
    // Entries come before registrars, because attaching looks the name up among them. Each entry
    // points into the catalogue's vector, which therefore must not change afterwards.
    for (const auto& spec : command_catalogue()) m_entries.push_back(Entry{&spec, {}, {}, false});
    for (auto r : registrars()) r(*this);
}

// Mistakes are recorded in m_errors and answered with null, so the attach call drops its body and
// start-up goes on. With a double attach the first body stays.
CommandTable::Entry* CommandTable::entry_for_attach(std::string_view name, Exec expected) {
    for (auto& e : m_entries) {
        if (e.spec->name != name) continue;
        if (e.spec->exec != expected) {
            m_errors.push_back("command " + std::string(name) + " attached with the wrong execution kind");
            return nullptr;
        }
        if (e.sync || e.async) {
            m_errors.push_back("command " + std::string(name) + " attached twice");
            return nullptr;
        }
        return &e;
    }
    m_errors.push_back("command " + std::string(name) + " is not in the catalogue");
    return nullptr;
}

void CommandTable::attach_sync(std::string_view name, SyncBody body) {
    if (auto* e = entry_for_attach(name, Exec::Sync)) e->sync = std::move(body);
}

void CommandTable::attach_async(std::string_view name, AsyncBody body) {
    if (auto* e = entry_for_attach(name, Exec::Async)) e->async = std::move(body);
}

void CommandTable::attach_blocking(std::string_view name, SyncBody body) {
    // A blocking command is Async in the catalogue although its body is a SyncBody. It fills the
    // sync slot, and the blocking flag tells dispatch to send it to the pool.
    if (auto* e = entry_for_attach(name, Exec::Async)) {
        e->sync = std::move(body);
        e->blocking = true;
    }
}

bool CommandTable::has_handler(std::string_view name) const {
    for (const auto& e : m_entries)
        if (e.spec->name == name) return e.sync || e.async;
    return false;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    // Names outside 8 to 40 characters are rejected before the search, here and in dispatch. A
    // catalogue name outside that range could be attached but not called.
    if (name.size() < 8 || name.size() > 40) return nullptr;
    for (const auto& e : m_entries)
        if (e.spec->name == name) return e.spec;
    return nullptr;
}

namespace {

// Decoding failures and the database-state check, before the body runs.
std::optional<std::string> precheck(App& app, const CommandSpec& spec, const json& args) {
    // Checked ahead of the arguments, so a missing database state is reported even when the
    // arguments are wrong as well. The literal has to match the name the state is registered
    // under.
    if (spec.state == NeedsState::Clips && !app.state().contains("ClipsState")) {
        return "state not managed for field `state` on command `" + std::string(spec.name) +
               "`. You must call `.manage()` before using this command";
    }
    return validate_args(spec, args);
}

// Turns whatever the body throws into a reply. ArgError derives from std::runtime_error, so its
// handler must stand first; otherwise bad arguments would be logged as command failures.
Reply run_sync_body(const SyncBody& body, Invocation& inv) {
    try {
        return body(inv);
    } catch (const ArgError& e) {
        return err_reply(e.what());
    } catch (const std::exception& e) {
        logging::error(kTarget, "Command failed with an exception",
                       {logging::str("command", inv.spec().name), logging::str("error", e.what())});
        return err_reply(e.what());
    } catch (...) {
        return err_reply("command failed");
    }
}

}  // namespace

bool CommandTable::dispatch(App& app, std::string_view name, json args, std::string window_label,
                            std::function<void(Reply)> reply) {
    if (name.size() < 8 || name.size() > 40) return false;
    const Entry* entry = nullptr;
    for (const auto& e : m_entries) {
        if (e.spec->name == name) {
            entry = &e;
            break;
        }
    }
    // Comes before the exit gate, so an unknown or unattached name still returns false during
    // exit, and the reply callback is not run.
    if (!entry || !(entry->sync || entry->async)) return false;
    if (!args.is_object()) args = json::object();

    // The exit gate: nothing new starts once exit has begun. An async call
    // holds its ticket until its task ends, so the exit sequence can wait.
    auto ticket = app.tasks().enter();
    // The gate precedes the argument checks: during exit a call with bad arguments gets the
    // exiting text too.
    if (!ticket) {
        reply(err_reply(exiting_text(name)));
        return true;
    }

    // On this path the ticket stays in the local variable until dispatch returns, so the exit
    // sequence also counts the reply callback as outstanding work.
    if (entry->spec->exec == Exec::Sync) {
        if (auto failure = precheck(app, *entry->spec, args)) {
            reply(err_reply(*failure));
            return true;
        }
        Invocation inv(app, *entry->spec, std::move(args), std::move(window_label));
        reply(run_sync_body(entry->sync, inv));
        return true;
    }

    // Shared because the task, the pool job and the coroutine body each hold the invocation, which
    // must live until the last of them is done with it.
    auto inv = std::make_shared<Invocation>(app, *entry->spec, std::move(args), std::move(window_label));
    auto shared_reply = std::make_shared<std::function<void(Reply)>>(std::move(reply));
    // The task keeps this pointer into m_entries after dispatch returns, so the table must outlive
    // it and must not gain entries while calls run.
    const Entry* e = entry;
    // Holding &app is safe: the exit sequence stops the runtime, and with it
    // this task, before App goes (lib/tasks.h).
    runtime::spawn_fn([e, inv, shared_reply, &app, ticket = std::move(*ticket)]() -> runtime::Task<void> {
        // Arguments of async commands are decoded inside the task.
        if (auto failure = precheck(app, inv->spec(), inv->raw_args())) {
            (*shared_reply)(err_reply(*failure));
            co_return;
        }
        Reply r;
        if (e->blocking) {
            try {
                // Named, not a temporary inside the co_await: g++ 12 destroys
                // such temporaries twice.
                auto job = [e, inv] { return run_sync_body(e->sync, *inv); };
                // run_sync_body already turns the body's own exceptions into replies, so the
                // handler below is for failures of the hand-over to the pool.
                r = co_await runtime::spawn_blocking(job);
            } catch (const std::exception& ex) {
                r = err_reply(ex.what());
            }
        } else {
            try {
                // The call that creates the task sits inside the try as well, since a body can
                // throw before it gives back a task.
                auto body = e->async(inv);
                r = co_await std::move(body);
            } catch (const ArgError& ex) {
                r = err_reply(ex.what());
            } catch (const runtime::Cancelled& ex) {
                // The exit woke the command's sleep: not a fault of the command.
                r = err_reply(ex.what());
            } catch (const std::exception& ex) {
                logging::error(kTarget, "Command failed with an exception",
                               {logging::str("command", inv->spec().name), logging::str("error", ex.what())});
                r = err_reply(ex.what());
            }
        }
        (*shared_reply)(std::move(r));
    });
    return true;
}

}  // namespace lib
