#pragma once
// Recovery of the library database. quarantine_and_reset moves a damaged
// database and its "-wal"/"-shm" companions aside (degraded mode only, when
// no connection is open; never deletes or overwrites a file).
// reopen_db_connection_in_place swaps the shared connection for a fresh one
// after a disk I/O error (normal mode; the caller must not hold the lock).

#include <filesystem>

#include "clips/db/clips_state.h"
#include "util/result.h"

namespace clips::db {

struct QuarantineDestinationPaths {
    std::filesystem::path database;
    std::filesystem::path wal;
    std::filesystem::path shm;
};

// The destinations for `db_path` under `suffix` ("corrupt-<secs>[-<n>]").
QuarantineDestinationPaths quarantine_destinations(const std::filesystem::path& db_path, const std::string& suffix);

// Renames the database to "<db>.corrupt-<secs>" (with "-<n>" when that set of
// names is taken) and its companions alongside; returns the database's new
// path. A companion that cannot be moved undoes the earlier moves.
util::Result<std::filesystem::path> quarantine_and_reset(const std::filesystem::path& db_path);
// The same at a given clock reading (tests).
util::Result<std::filesystem::path> quarantine_and_reset_at(const std::filesystem::path& db_path, int64_t now_secs);

// Opens the state's file again (never creating it), configures it, checks it
// still carries the current schema version, and puts it in place of the old
// connection under the lock. On any failure the old connection stays.
util::Status reopen_db_connection_in_place(const ClipsState& state);

}  // namespace clips::db
