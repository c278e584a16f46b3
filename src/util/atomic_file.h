#pragma once
// Replacing a file whole: the text goes to a temporary file in the target's
// folder, is synced, then renamed over the target (the folder synced after),
// so a failure or a crash leaves either the old file or the new one, never
// part of one. The folder must exist. An existing file's permission bits
// carry over; a new file is private to the user. Errors are the system's
// own texts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path, std::string_view text);

// The whole file's bytes; nothing when the file does not exist. Other
// failures are the system's own texts.
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int e);

}  // namespace util
