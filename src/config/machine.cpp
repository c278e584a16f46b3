#include "config/machine.h"

#include <climits>
#include <map>
#include <unistd.h>

#include "config/json_read.h"
#include "config/kv_store.h"
#include "logging/logging.h"

#ifndef FARROWLUNE_VERSION
#define FARROWLUNE_VERSION ""
#endif

using nlohmann::json;

namespace config {
namespace {

constexpr std::string_view kTarget = "farrowlune::config";
constexpr std::string_view kAppIdentifier = "app.farrowlune.macos";

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    size_t i = 0;
    auto cont = [&](size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) len = 1, cp = c;
        else if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        bool ok = len > 0;
        for (size_t k = 1; ok && k < len; ++k) {
            if (!cont(i + k)) ok = false;
            else cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skip the lead byte and the continuation bytes that belonged to it.
            size_t skip = 1;
            while (skip < len && cont(i + skip)) ++skip;
            i += (len == 0 ? 1 : skip);
        }
    }
    return out;
}

MachineOverrides decode_entry(const std::string& id, const json& v) {
    if (!v.is_object())
        throw detail::DecodeError("invalid type for `" + id + "`: " + detail::kind_name(v) +
                                  ", expected struct MachineOverrides");
    MachineOverrides m;
    m.browser_selection = detail::optional(v, "browserSelection", detail::read_text);
    m.browser_profile = detail::optional(v, "browserProfile", detail::read_text);
    return m;
}

}  // namespace

MachineIdCell MACHINE_ID;

const std::string& MachineIdCell::get() {
    std::call_once(m_once, [this] { m_value = resolve_machine_id(); });
    return m_value;
}

std::string resolve_machine_id() {
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return utf8_lossy(buf);
}

void merge_machine_overrides(const KvStore& store, AppConfig& config) {
    auto stored = store.get("machineOverrides");
    if (!stored) return;
    json all(*stored);
    std::map<std::string, MachineOverrides> entries;
    try {
        if (!all.is_object())
            throw detail::DecodeError("invalid type: " + detail::kind_name(all) + ", expected a map");
        for (const auto& [id, v] : all.items()) entries.emplace(id, decode_entry(id, v));
    } catch (const detail::DecodeError& e) {
        logging::warn(kTarget, std::string("load_app_config: Failed to parse machineOverrides: ") + e.what());
        return;
    }
    const std::string& machine_id = MACHINE_ID.get();
    auto it = entries.find(machine_id);
    if (it == entries.end()) return;
    if (it->second.browser_selection) config.browser_selection = *it->second.browser_selection;
    config.browser_profile = it->second.browser_profile;
    logging::debug(kTarget, "Merged machineOverrides for this host",
                   {logging::str("machine_id", machine_id), logging::str("browser_selection", config.browser_selection),
                    config.browser_profile ? logging::str("browser_profile", *config.browser_profile)
                                           : logging::disp("browser_profile", "None")});
}

AppInfo get_app_info(lib::App&) { return AppInfo{std::string(kAppIdentifier), FARROWLUNE_VERSION}; }

}  // namespace config
