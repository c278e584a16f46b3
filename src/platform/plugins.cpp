/*
 * Routes a plugin call to the store slot or to a handler kept by service name in a mutex-guarded
 * map. The store is tested first, so a handler registered under that name is not reached from
 * here. Each path either replies itself or moves the reply on to the handler.
 */
#include "platform/plugins.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mu;
std::map<std::string, PluginHandler>& registry() {
    static std::map<std::string, PluginHandler> r;
    return r;
}

}  // namespace

StoreCall store_call = nullptr;

void register_plugin(const std::string& service, PluginHandler handler) {
    std::lock_guard lk(g_mu);
    registry()[service] = std::move(handler);
}

bool is_plugin_call(std::string_view cmd) { return cmd.rfind("plugin:", 0) == 0; }

void dispatch_plugin(lib::App& app, std::string_view cmd, const nlohmann::json& args, const std::string& window_label,
                     ReplyFn reply) {
    // 7 is the length of "plugin:", so cmd must already have passed is_plugin_call.
    // "plugin:dialog|open" gives the service "dialog" and the op "open".
    auto rest = cmd.substr(7);
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
        reply(lib::err_reply(lib::command_not_found_text(cmd)));
        return;
    }
    std::string service(rest.substr(0, bar));
    std::string op(rest.substr(bar + 1));
    if (service == "store") {
        if (!store_call) {
            reply(lib::err_reply("The key-value store is not available"));
            return;
        }
        try {
            reply(store_call(op, args));
        } catch (const std::exception& e) {
            reply(lib::err_reply(e.what()));
        }
        return;
    }
    // The handler is copied out under the lock and called after its release, so a handler may
    // register services itself without deadlocking.
    PluginHandler handler;
    {
        std::lock_guard lk(g_mu);
        auto it = registry().find(service);
        if (it != registry().end()) handler = it->second;
    }
    if (!handler) {
        reply(lib::err_reply(lib::command_not_found_text(cmd)));
        return;
    }
    handler(app, op, args, window_label, std::move(reply));
}

}  // namespace platform
