#pragma once
// Application updates: a JSON manifest at the configured HTTPS endpoint says
// which version is current and where its download is; the download is held
// in memory and its Ed25519 signature checked against the configured public
// key before anything else happens to it. Linux has no package format this
// program could install itself, so installing fails with a text that says
// so. Blocking (libcurl): call from the blocking pool, never the UI thread.
//
// Manifest: {"version": "0.6.0", "notes": "...", "pub_date": "...",
//            "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
// The signature is the base64 of the 64-byte Ed25519 signature over the
// downloaded bytes; the public key is the base64 of the raw 32-byte key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace updater {

struct UpdaterConfig {
    std::string endpoint;    // https://.../latest.json
    std::string public_key;  // base64 of the raw Ed25519 public key
};

// The values this build was configured with (empty when none were given).
UpdaterConfig configured();

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};
// {"version", "currentVersion", "body", "date"}: what the update dialog shows.
nlohmann::ordered_json to_json(const UpdateInfo& info);

// This machine's key under "platforms" ("linux-x86_64", "linux-aarch64", ...).
std::string platform_key();

// The newer version the manifest offers, or nothing when this one is current.
[[nodiscard]] util::Result<std::optional<UpdateInfo>> check(const UpdaterConfig& config,
                                                             std::string_view current_version);
// Downloads the update and returns its bytes once the signature verifies.
[[nodiscard]] util::Result<std::vector<uint8_t>> download_and_verify(const UpdaterConfig& config,
                                                                     const UpdateInfo& info);
// Installing a verified download: not possible on Linux (fails with a text).
[[nodiscard]] util::Status install(const UpdateInfo& info, const std::vector<uint8_t>& bytes);
// download_and_verify, then install.
[[nodiscard]] util::Status download_and_install(const UpdaterConfig& config, const UpdateInfo& info);

// Whether `signature_b64` is a valid Ed25519 signature of `data` under
// `public_key_b64`; the error says which part was wrong.
[[nodiscard]] util::Status verify_signature(std::string_view public_key_b64, const std::vector<uint8_t>& data,
                                            std::string_view signature_b64);

// -1, 0 or 1 comparing dotted numeric versions ("v" prefix and a
// "-prerelease" suffix allowed; a prerelease sorts before its release).
int compare_versions(std::string_view a, std::string_view b);

}  // namespace updater
