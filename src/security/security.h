#pragma once
// Small secret texts (the providers' API keys) in the user's keyring through
// the Secret Service (libsecret): one item per key name under the service
// "Farrowlune". Safe from any thread; nothing is cached but the connection to
// the service, and every call gives up after call_timeout() so that a locked
// or prompting keyring cannot hold the user-interface thread for ever. Log
// lines never carry the key name or the secret. Nothing ever falls back to a
// file.

#include <chrono>
#include <string>
#include <variant>

#include "lib/app.h"
#include "util/result.h"

namespace security {

inline constexpr const char* kService = "Farrowlune";

// The keyring layer's error: no item for the key, or any other failure with
// the store's own description.
struct SecretStoreError {
    enum class Kind { NotFound, Other };
    Kind kind = Kind::Other;
    std::string message;

    static SecretStoreError not_found() { return {Kind::NotFound, {}}; }
    static SecretStoreError other(std::string m) { return {Kind::Other, std::move(m)}; }
    bool is_not_found() const { return kind == Kind::NotFound; }
    // "Secret not found", or the message alone.
    std::string display() const;
};

template <class T>
using StoreResult = std::variant<T, SecretStoreError>;
struct Unit {};

[[nodiscard]] StoreResult<std::string> read_secret(lib::App& app, std::string key);
[[nodiscard]] StoreResult<Unit> write_secret(lib::App& app, std::string key, std::string value);
[[nodiscard]] StoreResult<Unit> remove_secret(lib::App& app, std::string key);

// The text-error forms used by the commands and by other modules.
[[nodiscard]] util::Result<std::string> get_secret(lib::App& app, std::string key);
[[nodiscard]] util::Status save_secret(lib::App& app, std::string key, std::string value);
[[nodiscard]] util::Status delete_secret(lib::App& app, std::string key);

// How long one keyring call may take before it is abandoned (default 30 s).
std::chrono::milliseconds call_timeout();
void set_call_timeout(std::chrono::milliseconds timeout);

}  // namespace security
