#pragma once
// The keyword index: derived data of the library in a cache file beside it
// ("farrowlune-search.db" beside "farrowlune.db"), attached to the one
// connection as "farrowlune_search". Two FTS5 tables that keep neither the
// texts nor positions, which keeps the file small: the trigrams of each
// clip's title, address and body (a superset of the clips that hold a word
// of three characters or more) and the clip's ASCII-folded words (which
// prove that a clip holds a word that is one of them). The searches
// re-check with the statement's own LIKE whatever the index does not prove.
//
// Never a source of truth. It is built in the background on a connection
// of its own to the cache file (the library's rows are read in short holds
// of the library's lock), kept current by TEMP triggers that note every clip
// saved, edited or deleted since it was built (the notes are written into
// the index before the next search reads it), and recorded at a clean exit
// as matching the library file as it is then. A file that is missing,
// damaged, of another library, not so recorded (a crash) or older than the
// library (edited while the app was closed), or a library another program
// writes while the app runs, is thrown away and built again; the searches
// answer from the plain statements meanwhile.
//
// Every function taking a Connection runs under the connection's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clips/db/clips_state.h"
#include "clips/db/connection.h"
#include "util/result.h"

namespace clips::search::keyword_index {

// The cache file of the library at `db_path`: beside it, the library's
// name with "-search" before its extension; empty for a library that is no
// plain file (an in-memory or "file:" name).
std::filesystem::path cache_path(const std::filesystem::path& db_path);

// Prepares the library connection once (later calls do nothing): the
// functions and TEMP triggers, and the cache attached when it is the
// recorded match of the library file; otherwise the file is removed and a
// build is wanted (see build_wanted). Never fails the caller's work: errors
// are logged and leave the plain statements answering.
void open(db::Connection& conn, const std::filesystem::path& db_path);

// Whether the connection's index is missing (never built, or discarded) and
// no build runs for it.
bool build_wanted(db::Connection& conn);

// The build of a fresh cache file: each step reads the next clips under
// the library's lock and indexes them without it; the last step attaches
// the finished file. One builder at a time per library.
class Builder {
public:
    struct Progress {
        int64_t indexed = 0;
        int64_t total = 0;
        bool done = false;
    };
    // Null when a build already runs or the connection needs none. `batch`
    // is the clips read per step (0: the usual number).
    static util::Result<std::unique_ptr<Builder>> start(const db::ClipsState& state, int batch = 0);
    ~Builder();
    util::Result<Progress> step();

private:
    struct Impl;
    explicit Builder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// What the index says of each word of a query: whether it serves the word
// (three characters or more) and can prove it (one ASCII word); the clips
// that may hold it (ascending) and, among them, those that surely do.
struct Postings {
    std::vector<std::vector<int64_t>> candidates;
    std::vector<std::vector<int64_t>> proven;
    std::vector<bool> served;
    std::vector<bool> provable;
};

// The index as one search reads it: opened when the index is complete and
// current (after writing the notes of changed clips into it), else nothing.
class Reader {
public:
    static util::Result<std::optional<Reader>> open(db::Connection& conn);
    // Nothing when a word holds a NUL or bytes that are no UTF-8.
    // `clip_count`: the library's clips (a word they all hold as a word
    // needs no trigrams).
    util::Result<std::optional<Postings>> lookup(std::span<const std::string_view> words, size_t clip_count);

private:
    Reader(db::Connection& conn, std::vector<int64_t> unflushed) : m_conn(&conn), m_unflushed(std::move(unflushed)) {}
    db::Connection* m_conn;
    // Clips changed since they were indexed whose notes are not written yet:
    // candidates for every word, proof for none.
    std::vector<int64_t> m_unflushed;
};

// Writes at most `limit` (and at most one transaction's worth) of the notes
// of clips changed since they were indexed; returns how many it wrote. What
// the keeper of the index does between searches.
util::Result<int64_t> write_pending_notes(db::Connection& conn, int limit);

// At a clean exit: writes the remaining notes and records the cache as the
// match of the library file as it is now. Nothing when the index is not
// complete and current.
util::Status record_clean_exit(db::Connection& conn, const std::filesystem::path& db_path);

}  // namespace clips::search::keyword_index
