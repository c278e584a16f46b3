// The browser commands of the settings window and of every link the front
// end opens. All three run on the interface thread.
#include "browser/browser.h"
#include "lib/commands.h"

namespace browser {
namespace {

using lib::ordered_json;

ordered_json to_json(const InstalledBrowser& b) {
    ordered_json j;
    j["id"] = b.id;
    j["name"] = b.name;
    j["path"] = b.path;
    j["supportsProfiles"] = b.supports_profiles;
    return j;
}

ordered_json to_json(const BrowserProfile& p) {
    ordered_json j;
    j["id"] = p.id;
    j["name"] = p.name;
    return j;
}

template <class T>
lib::Reply list_reply(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return lib::ok_ordered(std::move(out));
}

}  // namespace

FARROWLUNE_COMMANDS(browser_commands) {
    table.attach_sync("get_installed_browsers", [](lib::Invocation&) { return list_reply(get_installed_browsers()); });
    table.attach_sync("get_browser_profiles", [](lib::Invocation& inv) {
        return list_reply(get_browser_profiles(inv.get<std::string>("browserId")));
    });
    table.attach_sync("open_url_in_browser", [](lib::Invocation& inv) {
        return lib::from_status(open_url_in_browser(inv.app(), inv.get<std::string>("url")));
    });
}

}  // namespace browser
