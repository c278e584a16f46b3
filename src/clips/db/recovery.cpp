#include "clips/db/recovery.h"

#include "clips/db/derived.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "logging/logging.h"
#include "migrations/migrations.h"

namespace clips::db {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "farrowlune::clips::db";

bool exists_no_follow(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Renames without ever replacing an existing destination. Returns 0 or the
// errno of the failure (EEXIST when the destination is taken).
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
    // The file system cannot rename with that flag: a hard link fails on a
    // taken name just the same, then the old name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0) return 0;
        int u = errno;
        ::unlink(to.c_str());
        return u;
    }
    e = errno;
    if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP) return e;
    // No hard links either (FAT and the like): check, then rename.
    if (exists_no_follow(to)) return EEXIST;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

struct Move {
    fs::path from;
    fs::path to;
};

enum class Attempt { Done, Taken, Failed };

// One quarantine under one suffix. Taken: a destination appeared after the
// names were chosen; everything moved so far is back and the caller tries
// the next counter.
Attempt attempt_quarantine(const fs::path& db_path, const QuarantineDestinationPaths& dest, std::string* error) {
    const std::string b = db_path.string();
    if (int e = rename_no_replace(db_path, dest.database); e != 0) {
        if (e == EEXIST) return Attempt::Taken;
        *error = "Failed to quarantine database from " + b + " to " + dest.database.string() + ": " + errno_text(e);
        return Attempt::Failed;
    }
    logging::warn(kTarget, "Quarantined corrupted DB file",
                  {logging::disp("from", b), logging::disp("to", dest.database.string())});

    std::vector<Move> moved;
    const Move companions[] = {{fs::path(b + "-wal"), dest.wal}, {fs::path(b + "-shm"), dest.shm}};
    for (const auto& c : companions) {
        int e = rename_no_replace(c.from, c.to);
        if (e == 0) {
            moved.push_back(c);
            logging::warn(kTarget, "Quarantined corrupted DB file",
                          {logging::disp("from", c.from.string()), logging::disp("to", c.to.string())});
            continue;
        }
        if (e == ENOENT) continue;

        std::vector<std::string> failures;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (int r = rename_no_replace(it->to, it->from); r != 0) {
                failures.push_back("failed to restore " + it->to.string() + " to " + it->from.string() + ": " +
                                   errno_text(r));
            }
        }
        if (int r = rename_no_replace(dest.database, db_path); r != 0) {
            failures.push_back("failed to restore " + dest.database.string() + " to " + b + ": " + errno_text(r));
        }
        if (e == EEXIST && failures.empty()) return Attempt::Taken;
        std::string summary;
        if (failures.empty()) {
            summary = "original database bundle restored";
        } else {
            summary = "rollback also failed: ";
            for (size_t i = 0; i < failures.size(); ++i) summary += (i ? "; " : "") + failures[i];
        }
        *error = "Failed to quarantine database sidecar from " + c.from.string() + " to " + c.to.string() + ": " +
                 errno_text(e) + "; " + summary;
        return Attempt::Failed;
    }
    return Attempt::Done;
}

}  // namespace

QuarantineDestinationPaths quarantine_destinations(const fs::path& db_path, const std::string& suffix) {
    const std::string b = db_path.string();
    return {fs::path(b + "." + suffix), fs::path(b + "-wal." + suffix), fs::path(b + "-shm." + suffix)};
}

util::Result<fs::path> quarantine_and_reset(const fs::path& db_path) {
    return quarantine_and_reset_at(db_path, now_unix_secs());
}

util::Result<fs::path> quarantine_and_reset_at(const fs::path& db_path, int64_t now_secs) {
    // The record of a checked file and the search cache say nothing about the
    // file that follows.
    std::error_code ignored;
    fs::remove(derived::checked_record_path(db_path), ignored);
    derived::remove_search_cache(db_path);
    const std::string base = "corrupt-" + std::to_string(now_secs);
    for (uint64_t counter = 0;; ++counter) {
        std::string suffix = counter == 0 ? base : base + "-" + std::to_string(counter);
        auto dest = quarantine_destinations(db_path, suffix);
        if (exists_no_follow(dest.database) || exists_no_follow(dest.wal) || exists_no_follow(dest.shm)) continue;
        std::string error;
        switch (attempt_quarantine(db_path, dest, &error)) {
            case Attempt::Done: return dest.database;
            case Attempt::Failed: return util::err(std::move(error));
            case Attempt::Taken: break;
        }
    }
}

util::Status reopen_db_connection_in_place(const ClipsState& state) {
    const std::string path = state.db_path->string();
    // Without the create flag: a database that vanished must not come back
    // as a fresh empty file that the application then writes into.
    int flags = Connection::default_open_flags() & ~SQLITE_OPEN_CREATE;
    // The lock is taken before the fresh connection's first statements: with
    // it free, this process's own writers can keep the file busy past the
    // busy timeout and starve the check below.
    auto guard = state.db->lock();
    TRY_ASSIGN(Connection fresh, Connection::open(path, flags));
    if (auto s = configure_sqlite_connection(fresh, path); !s.ok()) {
        return util::err("Failed to configure SQLite connection: " + s.error());
    }
    TRY_ASSIGN(int64_t version, fresh.query_scalar<int64_t>("PRAGMA user_version"));
    if (version != migrations::kCurrentVersion) {
        return util::err("Reopened database has schema version " + std::to_string(version) + ", expected " +
                         std::to_string(migrations::kCurrentVersion) + "; keeping the previous connection");
    }
    *guard = std::move(fresh);  // the old connection closes here, under the lock
    return {};
}

}  // namespace clips::db
