#pragma once
// Calls named "plugin:<service>|<op>" go to the shell's services instead of
// the command table. The key-value store is one such service; its handler is
// a slot that the settings module fills.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/commands.h"

namespace platform {

using ReplyFn = std::function<void(lib::Reply)>;
using StoreCall = lib::Reply (*)(const std::string& op, const nlohmann::json& args);
using PluginHandler = std::function<void(lib::App& app, const std::string& op, const nlohmann::json& args,
                                         const std::string& window_label, ReplyFn reply)>;

// The key-value store's entry ("plugin:store|<op>"); null until wired, and
// then every store call is answered with an error.
extern StoreCall store_call;

// Further services ("dialog", "notification", ...), by service name.
void register_plugin(const std::string& service, PluginHandler handler);

bool is_plugin_call(std::string_view cmd);
// Answers a plugin call exactly once.
void dispatch_plugin(lib::App& app, std::string_view cmd, const nlohmann::json& args, const std::string& window_label,
                     ReplyFn reply);

}  // namespace platform
