#pragma once
// Derived data of the library kept beside its tables: never a source of
// truth, always rebuildable from them. Each connection gets generation
// marks that tell its caches when the tables under them changed: counters
// bumped by temporary triggers (they live in the connection, not in the
// file) for writes through this connection, and SQLite's data version for
// commits of any other connection. A cache keyed by the marks it was built
// under is current while they are equal.
//
// The caller holds the connection's lock, as for every statement.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "clips/db/connection.h"
#include "util/result.h"

namespace clips::db::derived {

// Off only in tests that compare the fast paths with the plain statements
// they stand in for.
bool accelerated();
void set_accelerated_for_tests(bool on);

struct Marks {
    // Clips inserted, deleted or retitled, or their pending deletions
    // changed, through this connection.
    uint64_t clips = 0;
    // Rows of library_search_embeddings written or dropped through it.
    uint64_t vectors = 0;
    // Any row of the clip side written through it: clips (any column), their
    // tags and attachments, highlights, chats, pending deletions.
    uint64_t library = 0;
    // Rows of tags or clip_tags written through it (counted in `library`
    // too).
    uint64_t tags = 0;
    // Rows of feed_item_embeddings written or dropped through it.
    uint64_t feed_vectors = 0;
    // Rows of clip_embeddings (the feature vectors) or of the cached
    // clusterings written through it: what the interest profile reads.
    uint64_t profile = 0;
    // PRAGMA data_version: moves with every commit of another connection.
    int64_t outside = 0;
    bool operator==(const Marks&) const = default;
    // What the search vectors and the index readiness are built from.
    bool same_search_vectors(const Marks& o) const {
        return clips == o.clips && vectors == o.vectors && outside == o.outside;
    }
    // What anything read off the clip side is built from.
    bool same_library(const Marks& o) const {
        return clips == o.clips && vectors == o.vectors && library == o.library && outside == o.outside;
    }
    // What the kept tag attachments are read from.
    bool same_tags(const Marks& o) const { return tags == o.tags && outside == o.outside; }
    bool same_feed_vectors(const Marks& o) const { return feed_vectors == o.feed_vectors && outside == o.outside; }
    // What the user-signal centroids are read from: the clips' flags, their
    // feature vectors and the cached clusterings.
    bool same_profile(const Marks& o) const { return same_library(o) && profile == o.profile; }
};

// The marks now; the first call on a connection installs its triggers.
util::Result<Marks> marks(Connection& conn);

// A cache slot of the connection, dropped with it (null when the marks
// cannot be kept on it). Each user owns one kind.
enum class Slot {
    SearchVectors,
    SearchIndexStatus,
    ClipKeys,
    KeywordIndex,
    FeedVectors,
    UserSignalsCentroids,
    TagAttachments,
    Count
};
std::shared_ptr<void>* slot(Connection& conn, Slot which);

// ---- the start-up check of foreign keys -------------------------------

// What identifies the library file's contents: SQLite's file change counter
// (moved by every commit in rollback-journal mode) and the file's size.
struct FileMark {
    uint32_t change_counter = 0;
    uint64_t size = 0;
    bool operator==(const FileMark&) const = default;
};
util::Result<FileMark> file_mark(const std::filesystem::path& db_path);

// Records, at a clean exit, that the file as it is now passed the
// foreign-key check: every write of ours runs with foreign keys on, so only
// an outside writer could break them, and its commit moves the counter.
util::Status record_checked_file(const std::filesystem::path& db_path);
// Whether the file is byte for byte the one recorded; a missing or
// unreadable record is no.
bool is_recorded_checked_file(const std::filesystem::path& db_path);
// The record's place beside the library file.
std::filesystem::path checked_record_path(const std::filesystem::path& db_path);

// ---- the search cache -------------------------------------------------

// The keyword index's cache file beside the library: the library's name
// with "-search" before its extension ("farrowlune-search.db"); empty for
// a library that is no plain file (in memory, a "file:" name).
std::filesystem::path search_cache_path(const std::filesystem::path& db_path);
// Removes it and its journal (a reset: what follows is another library).
void remove_search_cache(const std::filesystem::path& db_path);

// Derived data that records itself at a clean exit (the keyword index): run
// by the exit's drain with the lock held, after the last write, before the
// checked-file record. Registered from static initialisers.
using CleanExitStep = util::Status (*)(Connection& conn, const std::filesystem::path& db_path);
void add_clean_exit_step(CleanExitStep step);
void run_clean_exit_steps(Connection& conn, const std::filesystem::path& db_path);

}  // namespace clips::db::derived
