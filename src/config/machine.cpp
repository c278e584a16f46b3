/*
 * Rewrites the browser fields of a loaded config with the entry stored for this host. The stored
 * map is decoded in full first; then the host name, asked of the system once and cached in
 * MACHINE_ID, picks one entry from it. Decoding errors end in a warning here rather than reaching
 * the caller.
 */
#include "config/machine.h"

#include <climits>
#include <map>
#include <unistd.h>

#include "config/json_read.h"
#include "config/kv_store.h"
#include "logging/logging.h"
#include "util/text.h"

#ifndef FARROWLUNE_VERSION
#define FARROWLUNE_VERSION ""
#endif

using nlohmann::json;

namespace config {
namespace {

constexpr std::string_view kTarget = "farrowlune::config";
constexpr std::string_view kAppIdentifier = "app.farrowlune.macos";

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
    // gethostname is told one byte less than the buffer holds, so the last zero survives and the
    // text is terminated even if a long name is cut.
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return util::to_valid_utf8(buf);
}

void merge_machine_overrides(const KvStore& store, AppConfig& config) {
    auto stored = store.get("machineOverrides");
    if (!stored) return;
    json all(*stored);
    std::map<std::string, MachineOverrides> entries;
    try {
        if (!all.is_object())
            throw detail::DecodeError("invalid type: " + detail::kind_name(all) + ", expected a map");
        // One malformed entry, even for another machine, throws out of the loop, so no override is
        // taken from a partly read map.
        for (const auto& [id, v] : all.items()) entries.emplace(id, decode_entry(id, v));
    } catch (const detail::DecodeError& e) {
        logging::warn(kTarget, std::string("load_app_config: Failed to parse machineOverrides: ") + e.what());
        return;
    }
    const std::string& machine_id = MACHINE_ID.get();
    auto it = entries.find(machine_id);
    if (it == entries.end()) return;
    if (it->second.browser_selection) config.browser_selection = *it->second.browser_selection;
    // Assigned even when empty, unlike the selection: an entry holding only browserSelection "x"
    // sets "x" and clears the profile the config had before.
    config.browser_profile = it->second.browser_profile;
    logging::debug(kTarget, "Merged machineOverrides for this host",
                   {logging::str("machine_id", machine_id), logging::str("browser_selection", config.browser_selection),
                    config.browser_profile ? logging::str("browser_profile", *config.browser_profile)
                                           : logging::disp("browser_profile", "None")});
}

AppInfo get_app_info(lib::App&) { return AppInfo{std::string(kAppIdentifier), FARROWLUNE_VERSION}; }

}  // namespace config
