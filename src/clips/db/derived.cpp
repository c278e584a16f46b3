/*
 * Counts the writes that reach the library's tables through a connection, so that caches built
 * from those tables can tell when they are stale. The first marks() or slot() call on a connection
 * registers an SQL function and the temporary triggers that call it; each trigger that fires
 * raises counters in the connection's entry, and marks() returns these with SQLite's data version.
 * The same entry holds the cache slots, so counters and caches go together when the connection
 * closes. The remaining functions look after the files beside the library: the record of its last
 * checked state and the search cache, plus the steps run at a clean exit.
 */
#include "clips/db/derived.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "util/atomic_file.h"

namespace clips::db::derived {
namespace {

std::atomic<bool> g_accelerated{true};

struct Entry {
    // Set once the triggers are in: without them the marks would not move.
    bool triggers = false;
    std::atomic<uint64_t> clips{0};
    std::atomic<uint64_t> vectors{0};
    std::atomic<uint64_t> library{0};
    std::atomic<uint64_t> tags{0};
    std::atomic<uint64_t> feed_vectors{0};
    std::atomic<uint64_t> profile{0};
    // Each pointer keeps the deleter of the type it was made from, so dropping the entry destroys
    // the caches properly although their types are unknown here.
    std::array<std::shared_ptr<void>, static_cast<size_t>(Slot::Count)> slots;
};

// By connection handle; an entry goes when SQLite drops the connection's
// function (at close), so a later connection at the same address starts
// fresh.
std::mutex g_mu;
// g_mu guards only this map; an entry's trigger flag and slots rely on the connection's lock,
// which the caller holds.
std::unordered_map<sqlite3*, std::shared_ptr<Entry>> g_entries;

// The trigger texts spell this name out instead of using the constant, so the two must change
// together.
constexpr const char* kBump = "farrowlune_derived_bump";

// The function's user data: the entry it bumps and the handle whose
// registry entry goes when SQLite drops the function.
struct Installed {
    sqlite3* db;
    // Not owning: the registry's shared_ptr keeps the entry alive until forget() erases it.
    Entry* entry;
};

// The trigger's argument picks the counter. Inserting a clip fires two triggers, with codes 1 and
// 3, so `clips` and `library` each rise by one.
void bump(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* in = static_cast<Installed*>(sqlite3_user_data(ctx));
    switch (sqlite3_value_int(argv[0])) {
        case 1: in->entry->clips.fetch_add(1, std::memory_order_relaxed); break;
        case 2: in->entry->vectors.fetch_add(1, std::memory_order_relaxed); break;
        case 3: in->entry->library.fetch_add(1, std::memory_order_relaxed); break;
        case 4: in->entry->feed_vectors.fetch_add(1, std::memory_order_relaxed); break;
        case 6:
            in->entry->library.fetch_add(1, std::memory_order_relaxed);
            in->entry->tags.fetch_add(1, std::memory_order_relaxed);
            break;
        // Code 5, from the profile triggers, lands here.
        default: in->entry->profile.fetch_add(1, std::memory_order_relaxed); break;
    }
    sqlite3_result_null(ctx);
}

// SQLite calls this when it drops the function, and also when registering it fails. It takes g_mu
// itself, so no caller may hold that mutex while making or replacing the function.
void forget(void* p) {
    auto* in = static_cast<Installed*>(p);
    {
        std::lock_guard lk(g_mu);
        g_entries.erase(in->db);
    }
    delete in;
}

// Six tables with three events each give 18 triggers. The "library" part of their names keeps them
// apart from the clips triggers in kTriggers; with a shared name, IF NOT EXISTS would silently
// skip the second one.
std::string library_triggers() {
    std::string out;
    for (const std::string table : {"clips", "pending_clip_deletions", "highlights", "article_chats", "clip_tags", "tags"}) {
        // the tag tables' writes also move the tags' own counter
        const char* bump = table == "clip_tags" || table == "tags" ? "6" : "3";
        for (const char* event : {"INSERT", "DELETE", "UPDATE"})
            out += "CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_library_" + table + "_" + event + " AFTER " +
                   event + " ON main." + table + "\nBEGIN SELECT farrowlune_derived_bump(" + bump + "); END;\n";
    }
    return out;
}

std::string profile_triggers() {
    std::string out;
    for (const char* table : {"clip_embeddings", "cluster_structure_cache"})
        for (const char* event : {"INSERT", "DELETE", "UPDATE"})
            out += std::string("CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_profile_") + table + "_" + event +
                   " AFTER " + event + " ON main." + table + "\nBEGIN SELECT farrowlune_derived_bump(5); END;\n";
    return out;
}

// Setting a clip's title fires the title trigger (code 1) and the library one (code 3), while an
// update of its other columns fires only the latter, so caches that depend on `clips` alone
// survive it.
const std::string kTriggers = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_clips_insert AFTER INSERT ON main.clips
BEGIN SELECT farrowlune_derived_bump(1); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_clips_delete AFTER DELETE ON main.clips
BEGIN SELECT farrowlune_derived_bump(1); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_clips_title AFTER UPDATE OF title ON main.clips
BEGIN SELECT farrowlune_derived_bump(1); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_pending_insert AFTER INSERT ON main.pending_clip_deletions
BEGIN SELECT farrowlune_derived_bump(1); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_pending_delete AFTER DELETE ON main.pending_clip_deletions
BEGIN SELECT farrowlune_derived_bump(1); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_pending_update AFTER UPDATE ON main.pending_clip_deletions
BEGIN SELECT farrowlune_derived_bump(1); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_vectors_insert AFTER INSERT ON main.library_search_embeddings
BEGIN SELECT farrowlune_derived_bump(2); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_vectors_delete AFTER DELETE ON main.library_search_embeddings
BEGIN SELECT farrowlune_derived_bump(2); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_vectors_update AFTER UPDATE ON main.library_search_embeddings
BEGIN SELECT farrowlune_derived_bump(2); END;
)sql"
    // Every write to the clip side, one statement-level bump per row.
    + library_triggers() + profile_triggers() +
    R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_feed_vectors_insert AFTER INSERT ON main.feed_item_embeddings
BEGIN SELECT farrowlune_derived_bump(4); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_feed_vectors_delete AFTER DELETE ON main.feed_item_embeddings
BEGIN SELECT farrowlune_derived_bump(4); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_derived_feed_vectors_update AFTER UPDATE ON main.feed_item_embeddings
BEGIN SELECT farrowlune_derived_bump(4); END;
)sql";

// Finds or creates the connection's entry, and returns it only once its triggers are in place.
util::Result<std::shared_ptr<Entry>> entry_of(Connection& conn) {
    sqlite3* db = conn.raw();
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lk(g_mu);
        if (auto it = g_entries.find(db); it != g_entries.end()) e = it->second;
    }
    if (e) {
        // An earlier call registered the function but its trigger batch failed. Only the batch is
        // run again, and IF NOT EXISTS passes over triggers that were already made. Registering
        // again would make SQLite drop the old function, and forget() would then erase this entry.
        if (!e->triggers) {
            TRY_STATUS(conn.execute_batch(kTriggers));
            e->triggers = true;
        }
        return e;
    }
    e = std::make_shared<Entry>();
    {
        std::lock_guard lk(g_mu);
        g_entries[db] = e;
    }
    // SQLite owns the Installed object from here on and frees it through forget(). The function
    // has to exist before the triggers do, since a write that fires a trigger without it would
    // fail.
    const int rc = sqlite3_create_function_v2(db, kBump, 1, SQLITE_UTF8, new Installed{db, e.get()}, bump, nullptr,
                                              nullptr, forget);
    if (rc != SQLITE_OK) {
        // SQLite has called the destroy hook already (the entry is gone).
        return util::err(std::string("Failed to register the derived-data function: ") + sqlite3_errstr(rc));
    }
    TRY_STATUS(conn.execute_batch(kTriggers));
    e->triggers = true;
    return e;
}

}  // namespace

bool accelerated() { return g_accelerated.load(std::memory_order_relaxed); }
void set_accelerated_for_tests(bool on) { g_accelerated.store(on, std::memory_order_relaxed); }

util::Result<Marks> marks(Connection& conn) {
    TRY_ASSIGN(std::shared_ptr<Entry> e, entry_of(conn));
    // This number is only comparable with earlier ones read on the same connection, so marks of
    // two connections must not be compared.
    TRY_ASSIGN(int64_t version, conn.query_scalar<int64_t>("PRAGMA data_version"));
    Marks m;
    m.clips = e->clips.load(std::memory_order_relaxed);
    m.vectors = e->vectors.load(std::memory_order_relaxed);
    m.library = e->library.load(std::memory_order_relaxed);
    m.tags = e->tags.load(std::memory_order_relaxed);
    m.feed_vectors = e->feed_vectors.load(std::memory_order_relaxed);
    m.profile = e->profile.load(std::memory_order_relaxed);
    m.outside = version;
    return m;
}

// Sets up the entry just as marks() does, so a slot is handed out only where writes are being
// counted. Slot::Count is the size of the array and not a valid argument.
std::shared_ptr<void>* slot(Connection& conn, Slot which) {
    auto e = entry_of(conn);
    if (!e.ok()) return nullptr;
    // the entry lives while the connection does, and the caller holds its lock
    return &(*e)->slots[static_cast<size_t>(which)];
}

util::Result<FileMark> file_mark(const std::filesystem::path& db_path) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(db_path, ec);
    if (ec) return util::err("Failed to read the size of " + db_path.string() + ": " + ec.message());
    std::ifstream in(db_path, std::ios::binary);
    // The header is read only up to the end of the change counter; a file shorter than 28 bytes,
    // such as an empty one, is an error. Counter bytes 0, 0, 1, 2 give 258.
    std::array<unsigned char, 28> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size()))
        return util::err("Failed to read the header of " + db_path.string());
    // bytes 24..27: the file change counter, big-endian
    const uint32_t counter = (uint32_t{head[24]} << 24) | (uint32_t{head[25]} << 16) | (uint32_t{head[26]} << 8) |
                             uint32_t{head[27]};
    return FileMark{counter, size};
}

std::filesystem::path checked_record_path(const std::filesystem::path& db_path) {
    return db_path.string() + ".checked";
}

// Run this after the last write: a later commit that moves the counter makes the record stop
// matching. The JSON keys must stay the same as in is_recorded_checked_file().
util::Status record_checked_file(const std::filesystem::path& db_path) {
    TRY_ASSIGN(FileMark m, file_mark(db_path));
    nlohmann::json j = {{"changeCounter", m.change_counter}, {"size", m.size}};
    return util::write_file_atomically(checked_record_path(db_path), j.dump());
}

std::filesystem::path search_cache_path(const std::filesystem::path& db_path) {
    const std::string s = db_path.string();
    if (s.empty() || s == ":memory:" || s.starts_with("file:")) return {};
    // Only the last extension is split off: "a.b.db" becomes "a.b-search.db" in the same
    // directory.
    return db_path.parent_path() / (db_path.stem().string() + "-search" + db_path.extension().string());
}

// A missing file is no error here, and other failures are ignored as well.
void remove_search_cache(const std::filesystem::path& db_path) {
    const std::filesystem::path cache = search_cache_path(db_path);
    if (cache.empty()) return;
    std::error_code ec;
    std::filesystem::remove(cache, ec);
    std::filesystem::remove(cache.string() + "-journal", ec);
}

namespace {
std::mutex g_exit_mu;
// Steps are registered from static initialisers, whose order across source files is not fixed; a
// function-local vector is built on first use and so exists in time.
std::vector<CleanExitStep>& exit_steps() {
    static std::vector<CleanExitStep> steps;
    return steps;
}
}  // namespace

void add_clean_exit_step(CleanExitStep step) {
    std::lock_guard lk(g_exit_mu);
    exit_steps().push_back(step);
}

void run_clean_exit_steps(Connection& conn, const std::filesystem::path& db_path) {
    std::vector<CleanExitStep> steps;
    {
        std::lock_guard lk(g_exit_mu);
        // The steps run from a copy, without the mutex, so a step may itself call
        // add_clean_exit_step(); one added that way is not part of this run.
        steps = exit_steps();
    }
    for (CleanExitStep step : steps) {
        // A failing step is only logged, and the ones after it still run.
        if (auto s = step(conn, db_path); !s.ok())
            logging::warn("farrowlune::clips::db", "Failed to record derived data at exit", {logging::str("error", s.error())});
    }
}

bool is_recorded_checked_file(const std::filesystem::path& db_path) {
    auto text = util::read_file_if_exists(checked_record_path(db_path));
    if (!text.ok() || !text->has_value()) return false;
    // Parsing with exceptions off turns malformed text into a discarded value, which the
    // is_object() test below rejects.
    auto j = nlohmann::json::parse(**text, nullptr, false);
    // Looking up an absent key on this non-const object inserts null, which is not an unsigned
    // number, so an incomplete record also answers no.
    if (!j.is_object() || !j["changeCounter"].is_number_unsigned() || !j["size"].is_number_unsigned()) return false;
    auto now = file_mark(db_path);
    if (!now.ok()) return false;
    // Both values must match: a record of counter 41 and size 8192 no longer holds once the
    // counter reads 42, even at the same size.
    return *now == FileMark{j["changeCounter"].get<uint32_t>(), j["size"].get<uint64_t>()};
}

}  // namespace clips::db::derived
