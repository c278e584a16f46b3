#pragma once
// Replacing a file whole: the text goes to a temporary file in the target's
// folder, is synced, then renamed over the target (the folder synced after),
// so a failure or a crash leaves either the old file or the new one, never
// part of one. The folder must exist. A link at the target is replaced by
// the file, never written through. Errors are the system's own texts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Who may read the file: Private (settings, secrets) is 0600 always; Shared
// (files the user asked for: exports, notes) keeps an existing regular
// file's permission bits and is 0666 less the umask when new.
enum class FileAccess { Private, Shared };

[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                           FileAccess access = FileAccess::Private);

// The whole file's bytes; nothing when the file does not exist. Other
// failures are the system's own texts.
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int e);

}  // namespace util
