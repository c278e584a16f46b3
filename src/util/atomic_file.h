#pragma once
// Replacing a file whole: the text goes to a temporary file in the target's
// folder, is synced, then renamed over the target (the folder synced after),
// so a failure or a crash leaves either the old file or the new one, never
// part of one. The folder must exist. An existing file's permission bits
// carry over; a new file is private to the user. Errors are the system's
// own texts.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace util {

[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace util
