// The MCP bridge's stdio configuration: with and without the program,
// awkward paths staying valid JSON, and the command through the driver.
#include "http_server/mcp_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace {

using nlohmann::json;

TEST(McpConfig, TheBridgeBesideUsWithAndWithoutItsProgram) {
    testing_support::TempDir dir;
    // The directory name holds a quote and a backslash, which JSON strings must escape, so a path
    // spliced in raw would break the parsing further down.
    const auto bridge = dir.path() / "with \"quote\" and \\ slash" / "farrowlune-mcp";
    std::filesystem::create_directories(bridge.parent_path());
    auto absent = http_server::mcp_stdio_config_for(bridge, dir.path() / "data");
    EXPECT_FALSE(absent.binary_exists);
    { std::ofstream(bridge) << "#!/bin/sh\n"; }
    // The file now exists but was created without execute permission, so existence alone must not
    // count.
    EXPECT_FALSE(http_server::mcp_stdio_config_for(bridge, dir.path()).binary_exists);  // not executable
    std::filesystem::permissions(bridge, std::filesystem::perms::owner_all);
    auto present = http_server::mcp_stdio_config_for(bridge, dir.path() / "data");
    EXPECT_TRUE(present.binary_exists);
    const json j = json(http_server::to_json(present));
    EXPECT_EQ(j["command"], bridge.string());
    EXPECT_EQ(j["args"], json::array());
    EXPECT_EQ(j["env"], json::object());
    EXPECT_EQ(j["workingDirectory"], (dir.path() / "data").string());
    // Each of these entries is a string that itself holds JSON, hence the second parse. Comparing
    // parsed values leaves whitespace and key order out of the test.
    for (const char* key : {"codexJson", "claudeJson", "cursorJson"}) {
        const json pasted = json::parse(j[key].get<std::string>());
        EXPECT_EQ(pasted, json({{"mcpServers", {{"farrowlune", {{"command", bridge.string()}, {"args", json::array()}, {"env", json::object()}}}}}}))
            << key;
    }
}

TEST(McpConfigDriver, AnswersBesideTheRunningProgram) {
    testing_support::ScopedHome home;
    auto r = testing_support::run_driver({testing_support::call("get_mcp_stdio_config")}, home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 1u) << r.err;
    const json& c = replies[0]["ok"];
    // The expected path is built from the driver's own location, and the next check shows that it
    // is reported even with no program there.
    EXPECT_EQ(c["command"], (std::filesystem::path(FARROWLUNE_DRIVER).parent_path() / "farrowlune-mcp").string());
    EXPECT_EQ(c["binaryExists"], false);
    EXPECT_EQ(c["workingDirectory"], home.data_dir().string());
}

}  // namespace
