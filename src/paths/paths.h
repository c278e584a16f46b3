#pragma once
// The two folders that hold everything the application keeps on disk: the
// application data folder (settings, database, window geometry, model cache)
// and the logs folder. Resolved from the XDG base directories on each call.

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace paths {

// $XDG_DATA_HOME/Farrowlune, default ~/.local/share/Farrowlune. Creates nothing.
util::Result<std::filesystem::path> app_data_dir();

// Creates the data folder (and parents) unless an entry is already there;
// a symbolic link whose target is missing is reported, never repaired.
util::Status ensure_dirs();

// $XDG_STATE_HOME/Farrowlune/logs, default ~/.local/state/Farrowlune/logs;
// nothing when no home folder is known. Creates nothing.
std::optional<std::filesystem::path> logs_dir();

// A program installed beside our own executable (the sidecars, the MCP
// bridge): its absolute path, whether or not it is there; an error when our
// own path cannot be read.
util::Result<std::filesystem::path> beside_executable(std::string_view name);
// Whether that path is a regular file we may execute.
bool is_executable_file(const std::filesystem::path& p);

}  // namespace paths
