/*
 * Works out how an MCP client starts the bridge program over stdio and answers it as a command.
 * get_mcp_stdio_config finds the two paths, mcp_stdio_config_for builds the struct from them, and
 * to_json shapes the reply. Nothing is kept between calls, so each one looks at the disk again.
 */
#include "http_server/mcp_config.h"

#include "lib/commands.h"
#include "paths/paths.h"

namespace http_server {

nlohmann::ordered_json to_json(const McpStdioConfig& c) {
    nlohmann::ordered_json j;
    j["command"] = c.command;
    j["args"] = c.args;
    // Set to an object first, so that an empty map is written as {} and not as null.
    j["env"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : c.env) j["env"][k] = v;
    j["workingDirectory"] = c.working_directory;
    j["binaryExists"] = c.binary_exists;
    j["codexJson"] = c.codex_json;
    j["claudeJson"] = c.claude_json;
    j["cursorJson"] = c.cursor_json;
    return j;
}

McpStdioConfig mcp_stdio_config_for(const std::filesystem::path& command, const std::filesystem::path& working_directory) {
    McpStdioConfig c;
    c.command = command.string();
    c.working_directory = working_directory.string();
    // A missing program is no error; the flag reports it and the texts are built all the same.
    c.binary_exists = paths::is_executable_file(command);
    // Written by the JSON library, so that any path stays valid JSON.
    nlohmann::ordered_json server;
    server["command"] = c.command;
    // Empty like c.args and c.env, which nothing here fills. An argument added to one place must
    // be added to the other.
    server["args"] = nlohmann::ordered_json::array();
    server["env"] = nlohmann::ordered_json::object();
    nlohmann::ordered_json servers;
    servers["mcpServers"]["farrowlune"] = server;
    const std::string text = servers.dump(2);
    c.codex_json = c.claude_json = c.cursor_json = text;
    return c;
}

util::Result<McpStdioConfig> get_mcp_stdio_config() {
    TRY_ASSIGN(std::filesystem::path command, paths::beside_executable(kMcpBridgeName));
    TRY_ASSIGN(std::filesystem::path data, paths::app_data_dir());
    return mcp_stdio_config_for(command, data);
}

FARROWLUNE_COMMANDS(register_mcp_config_command) {
    table.attach_sync("get_mcp_stdio_config", [](lib::Invocation&) -> lib::Reply {
        auto c = get_mcp_stdio_config();
        return c.ok() ? lib::ok_ordered(to_json(*c)) : lib::err_reply(c.error());
    });
}

}  // namespace http_server
