/*
 * Keeps text secrets in the desktop keyring through libsecret and reports failures as text or as
 * SecretStoreError. A read, write or delete first gets the shared connection from open_entry, then
 * builds the matching attributes, then runs one blocking libsecret call under its own Deadline.
 * The outcome is sorted into success, absent item or other failure, and the text-error wrappers
 * used by the commands reduce that to a message. The state shared between calls is the timeout,
 * which is atomic, and the connection, which has its own mutex.
 */
#include "security/security.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "lib/commands.h"
#include "logging/logging.h"

namespace security {
namespace {

constexpr std::string_view kTarget = "farrowlune::security";
// A Deadline copies this when it is constructed, so a new timeout applies to later calls and
// leaves a running one alone.
std::atomic<int64_t> g_timeout_ms{30000};

// The schema is static because the returned pointer must stay valid for later calls. The null name
// ends the attribute list. With SECRET_SCHEMA_NONE libsecret also matches on the schema name, so
// renaming it would make items already stored impossible to find.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.farrowlune.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Cancels a GCancellable when the call takes longer than the timeout. The
// libsecret calls below run their own loop and honour the cancellable from
// any thread.
class Deadline {
public:
    // The thread starts in the constructor body, when the mutex, the condition variable and the
    // flags it uses already exist.
    Deadline() : m_cancel(g_cancellable_new()) {
        auto limit = call_timeout();
        m_thread = std::thread([this, limit] {
            std::unique_lock lk(m_mu);
            // The predicate makes spurious wake-ups harmless: false comes back only when the limit
            // has passed and m_done is still unset. With a limit of 30000 ms, a call that ends
            // after 200 ms lets the destructor set m_done, so nothing is cancelled. m_fired is set
            // before the cancel, so describe() already sees it when the cancelled call returns.
            if (!m_cv.wait_for(lk, limit, [this] { return m_done; })) {
                m_fired = true;
                g_cancellable_cancel(m_cancel);
            }
        });
    }
    ~Deadline() {
        {
            // The flag is set under the lock so that the waiting thread cannot miss it between
            // testing the predicate and going to sleep. The join must come before the unref,
            // because the thread may still be using m_cancel.
            std::lock_guard lk(m_mu);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
        g_object_unref(m_cancel);
    }
    // The thread holds `this` and the destructor drops one reference, so a copy would break both.
    Deadline(const Deadline&) = delete;
    GCancellable* cancellable() { return m_cancel; }
    // The error text of a failed call: ours when the deadline cut it off.
    std::string describe(GError* e) {
        {
            // The deadline is asked first, since a cancelled call leaves a GError that speaks only
            // of cancellation.
            std::lock_guard lk(m_mu);
            if (m_fired) return timeout_text();
        }
        if (!e) return "unknown Secret Service failure";
        // Removes the D-Bus error name from the front of the message, changing `e` in place.
        if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
        return e->message;
    }
    bool fired() {
        std::lock_guard lk(m_mu);
        return m_fired;
    }
    static std::string timeout_text() {
        return "Secret Service did not answer within " + std::to_string(call_timeout().count()) +
               " ms (is the keyring locked or waiting for an unlock prompt?)";
    }

private:
    GCancellable* m_cancel;
    std::mutex m_mu;
    std::condition_variable m_cv;
    // Both flags are read and written under m_mu.
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

// Owns the error a GLib call writes through `&e.e` and frees it on every way out of the scope. It
// stays null when the call reports no error, which the callers use to recognise an absent item.
struct GErrorPtr {
    GError* e = nullptr;
    ~GErrorPtr() {
        if (e) g_error_free(e);
    }
};

// The process-wide connection to the Secret Service, made by the first call
// that succeeds; a failure is not remembered, so a keyring started later is
// found by the next call.
std::mutex g_service_mu;
// Guarded by g_service_mu. The reference is never dropped, so the pointer open_entry hands out
// stays valid after the lock is released.
SecretService* g_service = nullptr;

// Builds the entry for `key`: refuses an empty key and connects to the
// service. Logs the failure with the key masked.
std::variant<SecretService*, SecretStoreError> open_entry(const std::string& key) {
    std::string error;
    SecretService* service = nullptr;
    if (key.empty()) {
        error = "Invalid value: the key name must not be empty";
    } else {
        // Held during the connection attempt, so threads arriving together wait here and then
        // share one connection.
        std::lock_guard lk(g_service_mu);
        if (!g_service) {
            Deadline deadline;
            GErrorPtr e;
            // Asking for the session here places its negotiation under this deadline instead of in
            // the first secret transfer.
            g_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &e.e);
            if (!g_service) error = deadline.describe(e.e);
        }
        service = g_service;
    }
    // Reached with a null service both for the empty key and for a failed connection; `error` has
    // been set in either case.
    if (!service) {
        logging::error(kTarget, std::string("❌ Security: Entry::new failed (service=") + kService + ", key=***): " +
                                    error +
                                    ". Linux users: ensure DBus and secret service (gnome-keyring or kwallet) are "
                                    "running.");
        return SecretStoreError::other(error);
    }
    return service;
}

// The table has no destroy functions and only borrows its strings, so `key` must outlive it. The
// callers hold their own `key` until after the unref. The casts satisfy GLib's untyped pointers.
GHashTable* attributes_for(const std::string& key) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kService));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(key.c_str()));
    return attrs;
}

}  // namespace

std::string SecretStoreError::display() const { return is_not_found() ? "Secret not found" : message; }

std::chrono::milliseconds call_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_call_timeout(std::chrono::milliseconds timeout) { g_timeout_ms.store(timeout.count()); }

StoreResult<std::string> read_secret(lib::App&, std::string key) {
    auto entry = open_entry(key);
    if (auto* e = std::get_if<SecretStoreError>(&entry)) return *e;
    auto* service = std::get<SecretService*>(entry);
    GHashTable* attrs = attributes_for(key);
    // Constructed after open_entry, so the lookup has a full limit of its own, separate from that
    // of connecting.
    Deadline deadline;
    GErrorPtr e;
    SecretValue* value = secret_service_lookup_sync(service, schema(), attrs, deadline.cancellable(), &e.e);
    g_hash_table_unref(attrs);
    // A null value is ambiguous: without an error and without an expired deadline it means no such
    // item, which is returned without a log line.
    if (!value) {
        if (!e.e && !deadline.fired())
            return SecretStoreError::not_found();
        auto err = SecretStoreError::other(deadline.describe(e.e));
        logging::warn(kTarget, std::string("Security: get_password failed for ") + kService + " (key: ***): " +
                                   err.display());
        return err;
    }
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // The bytes belong to `value`, so they are copied before the unref. Passing the length keeps
    // zero bytes inside the secret.
    std::string out(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    return out;
}

StoreResult<Unit> write_secret(lib::App&, std::string key, std::string value) {
    auto entry = open_entry(key);
    if (auto* e = std::get_if<SecretStoreError>(&entry)) return *e;
    auto* service = std::get<SecretService*>(entry);
    GHashTable* attrs = attributes_for(key);
    // libsecret copies the bytes, and the explicit length means the text is not cut at a zero
    // byte.
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    // The label is what keyring managers show, for example "Farrowlune: abc" for the key "abc".
    // Lookups go by the attributes, not by this text.
    std::string label = std::string(kService) + ": " + key;
    Deadline deadline;
    GErrorPtr e;
    // An item in the collection with the same attributes is updated, so saving a key again
    // replaces its secret.
    gboolean stored = secret_service_store_sync(service, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                secret, deadline.cancellable(), &e.e);
    secret_value_unref(secret);
    g_hash_table_unref(attrs);
    if (!stored) {
        auto text = deadline.describe(e.e);
        logging::error(kTarget, std::string("❌ Security: set_password failed (service=") + kService +
                                    ", key=***): " + text);
        return SecretStoreError::other(text);
    }
    return Unit{};
}

StoreResult<Unit> remove_secret(lib::App&, std::string key) {
    auto entry = open_entry(key);
    if (auto* e = std::get_if<SecretStoreError>(&entry)) return *e;
    auto* service = std::get<SecretService*>(entry);
    GHashTable* attrs = attributes_for(key);
    Deadline deadline;
    GErrorPtr e;
    gboolean removed = secret_service_clear_sync(service, schema(), attrs, deadline.cancellable(), &e.e);
    g_hash_table_unref(attrs);
    if (!removed) {
        // Nothing matched and nothing failed: the item is absent.
        bool absent = !e.e && !deadline.fired();
        auto err = absent ? SecretStoreError::not_found() : SecretStoreError::other(deadline.describe(e.e));
        // An absent item has an empty message, so the log line brings its own text. Unlike
        // read_secret, this logs absence as well.
        logging::error(kTarget, std::string("❌ Security: delete_credential failed (service=") + kService +
                                    ", key=***): " + (absent ? std::string("No matching entry found in secure storage")
                                                             : err.message));
        return err;
    }
    return Unit{};
}

// Flattening to text drops the error kind; code that must tell an absent key from a failure needs
// read_secret.
util::Result<std::string> get_secret(lib::App& app, std::string key) {
    auto r = read_secret(app, std::move(key));
    if (auto* e = std::get_if<SecretStoreError>(&r)) return util::err(e->display());
    return std::get<std::string>(std::move(r));
}

util::Status save_secret(lib::App& app, std::string key, std::string value) {
    auto r = write_secret(app, std::move(key), std::move(value));
    if (auto* e = std::get_if<SecretStoreError>(&r)) return util::err(e->display());
    return util::ok();
}

util::Status delete_secret(lib::App& app, std::string key) {
    auto r = remove_secret(app, std::move(key));
    if (auto* e = std::get_if<SecretStoreError>(&r)) return util::err(e->display());
    return util::ok();
}

}  // namespace security

FARROWLUNE_COMMANDS(register_security_commands) {
    using namespace lib;
    table.attach_sync("get_secret", [](Invocation& inv) {
        return from_result(security::get_secret(inv.app(), inv.get<std::string>("key")));
    });
    table.attach_sync("save_secret", [](Invocation& inv) {
        return from_status(security::save_secret(inv.app(), inv.get<std::string>("key"), inv.get<std::string>("value")));
    });
    table.attach_sync("delete_secret", [](Invocation& inv) {
        return from_status(security::delete_secret(inv.app(), inv.get<std::string>("key")));
    });
}
