#pragma once
// The schema steps of the library database and the runner that brings a file
// to the current version. The user version counts the steps applied; all
// pending steps run in one transaction, so a file is either fully migrated or
// left as it was. Called once per start-up on a connection no other thread
// can reach yet.

#include <optional>
#include <string>
#include <vector>

#include "clips/db/connection.h"

namespace migrations {

// The schema version of this release: the number of steps.
inline constexpr int kCurrentVersion = 13;

// The ordered step scripts; step n (from 1) brings version n - 1 to n. Built
// once per process on first use.
const std::vector<std::string>& MIGRATIONS();

struct MigrationError {
    // True when SQLite reported the failure (its code is in `code`); false for
    // the runner's own refusal of a file newer than this release.
    bool from_engine = false;
    int code = 0;
    std::string message;
};

// Brings the file to kCurrentVersion. Nothing on success.
[[nodiscard]] std::optional<MigrationError> init(clips::db::Connection& conn);

}  // namespace migrations
