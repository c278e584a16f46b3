#pragma once
// Per-machine settings: the browser choice kept under "machineOverrides" in
// "settings.json", keyed by this machine's id (its host name), and merged
// into every read of the application settings; plus the application's
// identity. Safe from any thread.

#include <mutex>
#include <optional>
#include <string>

#include "config/app_config.h"

namespace lib {
class App;
}

namespace config {

class KvStore;

// One machine's entry; missing members count as null, unknown ones are ignored.
struct MachineOverrides {
    std::optional<std::string> browser_selection;
    std::optional<std::string> browser_profile;
};

// This machine's name as the operating system reports it (gethostname),
// invalid UTF-8 replaced. Never fails; used only to fill MACHINE_ID.
std::string resolve_machine_id();

// The machine id, worked out once per process by whichever caller comes
// first; callers arriving meanwhile wait and get the same text.
class MachineIdCell {
public:
    const std::string& get();

private:
    std::once_flag m_once;
    std::string m_value;
};
extern MachineIdCell MACHINE_ID;

// The last step of load_app_config: replaces the record's browser choice with
// this machine's entry, if there is one. Never fails; a malformed
// "machineOverrides" is logged and leaves the record as it is.
void merge_machine_overrides(const KvStore& store, AppConfig& config);

struct AppInfo {
    std::string identifier;
    std::string version;
};

// The application's identifier and version.
AppInfo get_app_info(lib::App& app);

}  // namespace config
