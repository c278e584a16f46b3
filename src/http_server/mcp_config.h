#pragma once
// The configuration that MCP clients need to start our protocol bridge over
// stdio: the bridge program beside our executable, run in the application
// data folder, and the ready-to-paste "mcpServers" texts for three clients.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace http_server {

inline constexpr const char* kMcpBridgeName = "farrowlune-mcp";

struct McpStdioConfig {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string working_directory;
    bool binary_exists = false;
    std::string codex_json;
    std::string claude_json;
    std::string cursor_json;
};
nlohmann::ordered_json to_json(const McpStdioConfig& c);

// The configuration for a bridge at `command`, run in `working_directory`.
McpStdioConfig mcp_stdio_config_for(const std::filesystem::path& command, const std::filesystem::path& working_directory);
util::Result<McpStdioConfig> get_mcp_stdio_config();

}  // namespace http_server
