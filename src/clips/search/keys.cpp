/*
 * Keeps a small in-memory key for each clip (its order columns, flags and folded title) so that
 * searches can filter and sort without reading the clips again. library_keys is the way in: it
 * hands out the kept keys if the library has not moved, patches the clips noted by triggers if it
 * has, and otherwise loads everything anew in slices. The keys stay sorted by id, which the
 * lookup, the title pass and the patching all depend on. An empty pointer from library_keys tells
 * the caller to use plain statements.
 */
#include "clips/search/keys.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "clips/db/lock_slices.h"
#include "clips/helpers.h"
#include "util/text.h"

namespace clips::search::keys {
namespace {

// The read indexes the keys come off (see the library's read indexes).
constexpr const char* kKeysIndex = "idx_clips_id_keys";
// This index and the other three are named in INDEXED BY clauses, which make SQLite refuse the
// statement if the index is missing. That is why load counts them before it prepares anything.
constexpr const char* kScanIndex = "idx_clips_search_scan";
constexpr const char* kTitleIndex = "idx_clips_id_title";
constexpr const char* kUnreadableIndex = "idx_clips_unreadable";

// The title of column `col` as LIKE reads it: a text up to its first NUL,
// a number as its text; a BLOB (or NULL) never matches.
void read_title(sqlite3_stmt* st, int col, LibraryKeys& out, ClipKey& k) {
    // The type is asked for before the text is, because sqlite3_column_text may convert the value
    // and the type is not defined after that.
    const int type = sqlite3_column_type(st, col);
    // The title is kept as an offset and a length into one shared pool, not as a pointer, since
    // the pool may move in memory as more titles are appended.
    k.title_at = static_cast<uint32_t>(out.titles.size());
    k.title_length = 0;
    if (type == SQLITE_BLOB || type == SQLITE_NULL) {
        k.title_kind = ClipKey::Title::NoMatch;
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    const std::string_view seen(text ? text : "", text ? std::strlen(text) : 0);
    bool well_formed = true;
    for (size_t i = 0; i < seen.size() && well_formed;) {
        // A length of 0 stands for a malformed sequence and ends the loop. The title is still
        // stored, but as Unsure, for which title_contains gives no verdict.
        const size_t n = util::utf8_len(seen, i);
        well_formed = n > 0;
        i += n;
    }
    k.title_kind = well_formed ? ClipKey::Title::Text : ClipKey::Title::Unsure;
    // Only A to Z are folded, as LIKE does by default, and each byte maps to one byte, so the
    // length taken from the unfolded text below is right. "CAFÉ Notes" is stored as "cafÉ notes".
    for (char c : seen) out.titles.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    k.title_length = static_cast<uint32_t>(seen.size());
}

bool is_integer_or_null(sqlite3_stmt* st, int col) {
    const int t = sqlite3_column_type(st, col);
    return t == SQLITE_INTEGER || t == SQLITE_NULL;
}

std::optional<int64_t> opt_int(sqlite3_stmt* st, int col) {
    // NULL has to be told apart here, because sqlite3_column_int64 would read it as 0.
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(st, col);
}

// Rows read per hold of the lock while the keys are loaded whole.
std::atomic<int> g_load_slice{25000};
// Beyond this many changed clips the keys are loaded again whole.
constexpr int64_t kMostNotes = 20000;

// The clips whose keys changed since the keys were read: noted by TEMP
// triggers on every write of a clip, its highlights or its pending
// deletion, so the kept keys are brought up to date clip by clip.
const char* const kNoteTriggers = R"sql(
CREATE TEMP TABLE IF NOT EXISTS farrowlune_keys_notes (id INTEGER PRIMARY KEY);
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_clip_insert AFTER INSERT ON main.clips
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_clip_delete AFTER DELETE ON main.clips
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (OLD.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_clip_update AFTER UPDATE ON main.clips
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (OLD.id); INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_highlight_insert AFTER INSERT ON main.highlights
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (NEW.clip_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_highlight_delete AFTER DELETE ON main.highlights
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (OLD.clip_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_highlight_update AFTER UPDATE OF clip_id ON main.highlights
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (OLD.clip_id); INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (NEW.clip_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_pending_insert AFTER INSERT ON main.pending_clip_deletions
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (NEW.clip_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_pending_delete AFTER DELETE ON main.pending_clip_deletions
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (OLD.clip_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_keys_pending_update AFTER UPDATE OF clip_id ON main.pending_clip_deletions
BEGIN INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (OLD.clip_id); INSERT OR IGNORE INTO farrowlune_keys_notes VALUES (NEW.clip_id); END;
)sql";

// A key's order columns as read (id, interest_score, updated_at, total,
// furthest, position from `first`); false when a value would not order as
// the statements order it.
bool read_order_columns(sqlite3_stmt* st, int first, ClipKey& k) {
    // SQLite columns can hold values of any type, and types order among themselves: a TEXT '12'
    // sorts after every number, yet would be read here as the number 12. Such a value makes the
    // function return false, so that memory order and statement order cannot drift apart.
    const int score_type = sqlite3_column_type(st, first + 1);
    if (sqlite3_column_type(st, first) != SQLITE_INTEGER || sqlite3_column_type(st, first + 2) != SQLITE_INTEGER ||
        !(score_type == SQLITE_NULL || score_type == SQLITE_FLOAT || score_type == SQLITE_INTEGER) ||
        !is_integer_or_null(st, first + 3) || !is_integer_or_null(st, first + 4) || !is_integer_or_null(st, first + 5))
        return false;
    k.id = sqlite3_column_int64(st, first);
    k.interest_score = score_type == SQLITE_NULL ? std::nullopt : std::optional<double>(sqlite3_column_double(st, first + 1));
    k.updated_at = sqlite3_column_int64(st, first + 2);
    k.total_paragraphs = opt_int(st, first + 3);
    k.reading_max_index = opt_int(st, first + 4);
    k.reading_paragraph_index = opt_int(st, first + 5);
    return true;
}

// The outcome of one load. When outside_moved is set the keys may be only partly read and must not
// be used.
struct Loaded {
    std::shared_ptr<LibraryKeys> keys;
    // The library was changed by another program meanwhile: load again.
    bool outside_moved = false;
};

// The keys of the noted clips read again; false when one cannot be kept.
util::Result<bool> apply_notes(db::Connection& conn, LibraryKeys& out) {
    // Patches the keys in place from the notes. The key list is replaced only at the end, but
    // titles may already have been appended to the pool when false comes back, so the caller then
    // drops the object and loads whole.
    TRY_ASSIGN(int64_t notes, conn.query_scalar<int64_t>("SELECT count(*) FROM temp.farrowlune_keys_notes"));
    if (notes == 0) return true;
    if (notes > kMostNotes) return false;
    // The LEFT JOIN keeps a row for a noted clip that no longer exists, with c.id NULL, and that
    // is how a deletion is recognised. The order by id is needed by the merge below, which walks
    // both lists once.
    TRY_ASSIGN(db::Statement st,
               conn.prepare("SELECT n.id, c.id, c.interest_score, c.updated_at, c.total_paragraphs, c.reading_max_index, "
                            "c.reading_paragraph_index, c.read_later_at IS NOT NULL, c.starred_at IS NOT NULL, "
                            "EXISTS (SELECT 1 FROM highlights h WHERE h.clip_id = n.id), "
                            "EXISTS (SELECT 1 FROM pending_clip_deletions p WHERE p.clip_id = n.id), c.title, " +
                            std::string(helpers::kUnreadableClipCondition) +
                            " FROM temp.farrowlune_keys_notes n LEFT JOIN clips c ON c.id = n.id ORDER BY n.id"));
    std::vector<ClipKey> changed;
    std::vector<int64_t> gone;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        sqlite3_stmt* raw = st.raw();
        if (sqlite3_column_type(raw, 1) == SQLITE_NULL) {
            gone.push_back(sqlite3_column_int64(raw, 0));
            continue;
        }
        ClipKey k;
        if (!read_order_columns(raw, 1, k)) return false;
        k.read_later = sqlite3_column_int64(raw, 7) != 0;
        k.starred = sqlite3_column_int64(raw, 8) != 0;
        k.highlighted = sqlite3_column_int64(raw, 9) != 0;
        k.pending = sqlite3_column_int64(raw, 10) != 0;
        // the old title stays in the pool unused until the next whole load
        read_title(raw, 11, out, k);
        k.unreadable = sqlite3_column_int64(raw, 12) != 0;
        changed.push_back(k);
    }
    TRY_STATUS(st.reset());
    // One merge of the sorted lists, rather than an insert per change.
    std::vector<ClipKey> merged;
    merged.reserve(out.keys.size() + changed.size());
    // For keys 1, 3, 5 with 3 and 4 changed and 5 gone: 1 is copied, 3 is replaced by its new key,
    // 4 is put in before 5 is looked at, and 5 is skipped, leaving 1, 3, 4. An id is noted once,
    // so it cannot be both changed and gone.
    size_t c = 0, g = 0;
    for (const ClipKey& k : out.keys) {
        while (c < changed.size() && changed[c].id < k.id) merged.push_back(changed[c++]);
        while (g < gone.size() && gone[g] < k.id) ++g;
        if (c < changed.size() && changed[c].id == k.id) {
            merged.push_back(changed[c++]);
            continue;
        }
        if (g < gone.size() && gone[g] == k.id) continue;
        merged.push_back(k);
    }
    while (c < changed.size()) merged.push_back(changed[c++]);
    out.keys = std::move(merged);
    // Needed even when the number of clips is the same: recency_order checks only sizes, so a mere
    // change of updated_at would otherwise leave the old order in use.
    out.forget_orders();
    // The notes are emptied only after they have been merged, so an error before this point leaves
    // them for the next call.
    TRY_STATUS(conn.execute_batch("DELETE FROM temp.farrowlune_keys_notes"));
    return true;
}

// The keys read whole, in slices between which waiting writers may go:
// what they change meanwhile is noted and read again at the end. Unusable
// when an index is missing or a value would not order as the statements
// order it (kept so, too, until the marks move).
util::Result<Loaded> load(db::Connection& conn, const db::derived::Marks& marks) {
    Loaded loaded;
    auto out = std::make_shared<LibraryKeys>();
    loaded.keys = out;
    auto unusable = [&] {
        out->usable = false;
        out->keys.clear();
        return loaded;
    };
    TRY_ASSIGN(int64_t indexes,
               conn.query_scalar<int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN (?1, ?2, ?3, ?4)",
                                          kKeysIndex, kScanIndex, kTitleIndex, kUnreadableIndex));
    if (indexes != 4) return unusable();
    // The triggers are in place and the notes emptied before the first key is read, so any write
    // through this connection during the load leaves a note. TEMP triggers do not fire for other
    // connections; changes by those are noticed through the outside mark.
    TRY_STATUS(conn.execute_batch(kNoteTriggers));
    TRY_STATUS(conn.execute_batch("DELETE FROM temp.farrowlune_keys_notes"));
    const auto pause = [&]() -> util::Result<bool> {
        // If no waiter was let through, the lock was not given up in between and the marks need no
        // second look.
        if (!db::let_waiters_through(conn)) return true;
        TRY_ASSIGN(db::derived::Marks now, db::derived::marks(conn));
        return now.outside == marks.outside;
    };

    TRY_ASSIGN(db::Statement keys, conn.prepare(std::string("SELECT id, interest_score, updated_at, total_paragraphs, "
                                                            "reading_max_index, reading_paragraph_index FROM clips "
                                                            "INDEXED BY ") +
                                                kKeysIndex + " WHERE id > ?1 ORDER BY id LIMIT ?2"));
    // Each slice continues after the last id read instead of counting an offset, so rows added or
    // removed between slices cannot shift the position. The start at the smallest integer takes in
    // negative ids as well.
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
        TRY_STATUS(keys.bind_all(after, static_cast<int64_t>(g_load_slice.load())));
        int rows = 0;
        for (;; ++rows) {
            TRY_ASSIGN(bool row, keys.step());
            if (!row) break;
            ClipKey k;
            if (!read_order_columns(keys.raw(), 0, k)) return unusable();
            out->keys.push_back(k);
            after = k.id;
        }
        // Reset before the pause, so that no read of this statement stays open while writers take
        // their turn.
        TRY_STATUS(keys.reset());
        // A slice that is not full was the last. With 50000 clips and slices of 25000 the third
        // read finds no row and ends the loop.
        if (rows < g_load_slice.load()) break;
        TRY_ASSIGN(bool same, pause());
        if (!same) {
            loaded.outside_moved = true;
            return loaded;
        }
    }
    // The flags off the scan index, in its order, slice by slice.
    TRY_ASSIGN(db::Statement flags, conn.prepare(std::string("SELECT id, read_later_at IS NOT NULL, starred_at IS NOT "
                                                             "NULL, updated_at FROM clips INDEXED BY ") +
                                                 kScanIndex + " WHERE (updated_at, id) > (?1, ?2) ORDER BY updated_at, "
                                                              "id LIMIT ?3"));
    // The position is the pair of time and id, because several clips may share an update time.
    // After (100, 7) the next slice goes on with (100, 8) if there is one; going by the time alone
    // would skip it.
    for (int64_t at = std::numeric_limits<int64_t>::min(), id = std::numeric_limits<int64_t>::min();;) {
        TRY_STATUS(flags.bind_all(at, id, static_cast<int64_t>(g_load_slice.load())));
        int rows = 0;
        for (;; ++rows) {
            TRY_ASSIGN(bool row, flags.step());
            if (!row) break;
            id = flags.column_int64(0);
            at = flags.column_int64(3);
            // find builds its lookup table on the first call, so the list of ids must be complete
            // before this pass. An id without a key belongs to a clip added since the first pass,
            // and its note brings it in at the end. A clip that changes its place in this index
            // between slices is likewise settled by its note.
            if (auto* k = const_cast<ClipKey*>(out->find(id))) {
                k->read_later = flags.column_int64(1) != 0;
                k->starred = flags.column_int64(2) != 0;
            }
        }
        TRY_STATUS(flags.reset());
        if (rows < g_load_slice.load()) break;
        TRY_ASSIGN(bool same, pause());
        if (!same) {
            loaded.outside_moved = true;
            return loaded;
        }
    }
    // The titles off their index, in id order as the keys are.
    TRY_ASSIGN(db::Statement titles, conn.prepare(std::string("SELECT id, title FROM clips INDEXED BY ") + kTitleIndex +
                                                  " WHERE id > ?1 ORDER BY id LIMIT ?2"));
    // Both sides ascend by id, so this position only moves forward, across slices too, and the
    // whole pass is one walk along the keys without lookups.
    size_t next = 0;
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
        TRY_STATUS(titles.bind_all(after, static_cast<int64_t>(g_load_slice.load())));
        int rows = 0;
        for (;; ++rows) {
            TRY_ASSIGN(bool row, titles.step());
            if (!row) break;
            after = titles.column_int64(0);
            while (next < out->keys.size() && out->keys[next].id < after) ++next;
            // A title whose clip has no key is passed over, and so is a key whose clip is gone;
            // the notes put both right afterwards.
            if (next < out->keys.size() && out->keys[next].id == after) read_title(titles.raw(), 1, *out, out->keys[next]);
        }
        TRY_STATUS(titles.reset());
        if (rows < g_load_slice.load()) break;
        TRY_ASSIGN(bool same, pause());
        if (!same) {
            loaded.outside_moved = true;
            return loaded;
        }
    }
    // Runs a statement whose first column is a clip id and sets a flag on the key of each id it
    // yields. Ids without a key are ignored. These three passes are not sliced, so no writer is
    // let in between their rows.
    auto mark = [&](const std::string& sql, auto set) -> util::Status {
        TRY_ASSIGN(db::Statement st, conn.prepare(sql));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            auto* k = const_cast<ClipKey*>(out->find(st.column_int64(0)));
            if (k) set(*k);
        }
        return {};
    };
    TRY_STATUS(mark("SELECT DISTINCT clip_id FROM highlights", [](ClipKey& k) { k.highlighted = true; }));
    TRY_STATUS(mark("SELECT clip_id FROM pending_clip_deletions", [](ClipKey& k) { k.pending = true; }));
    TRY_STATUS(mark(std::string("SELECT id FROM clips INDEXED BY ") + kUnreadableIndex + " WHERE " +
                        helpers::kUnreadableClipCondition,
                    [](ClipKey& k) { k.unreadable = true; }));
    // Must follow all the passes: they may have read a clip before a write and its flags after it,
    // and the notes replace such a mixed key with one read in a single row.
    TRY_ASSIGN(bool applied, apply_notes(conn, *out));
    if (!applied) return unusable();
    // The marks are read after the notes are merged, so they describe the state the keys now have.
    // The comparison with the marks from the start catches a change from outside that came after
    // the last pause.
    TRY_ASSIGN(out->marks, db::derived::marks(conn));
    if (out->marks.outside != marks.outside) loaded.outside_moved = true;
    return loaded;
}

}  // namespace

// Turns the normalized target words into flags. Several may be set together, and a word that is
// none of the five is ignored.
Scope::Scope(std::span<const std::string> targets) {
    for (const std::string& t : helpers::normalize_search_targets(std::vector<std::string>(targets.begin(), targets.end()))) {
        if (t == "all") m_all = true;
        else if (t == "starred") m_starred = true;
        else if (t == "archived") m_archived = true;
        else if (t == "inbox") m_inbox = true;
        else if (t == "highlighted") m_highlighted = true;
    }
}

// Returns positions in keys, not ids, newest update first and equal times by the larger id. For
// the ids 1, 2, 3 with the times 10, 30, 30 the result is 2, 1, 0. It is made on first use and
// kept until the keys change.
const std::vector<uint32_t>& LibraryKeys::recency_order() const {
    if (m_recency_of == keys.size() && m_recency.size() == keys.size()) return m_recency;
    m_recency.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) m_recency[i] = static_cast<uint32_t>(i);
    std::sort(m_recency.begin(), m_recency.end(), [&](uint32_t a, uint32_t b) {
        if (keys[a].updated_at != keys[b].updated_at) return keys[a].updated_at > keys[b].updated_at;
        return keys[a].id > keys[b].id;
    });
    m_recency_of = keys.size();
    return m_recency;
}

// Zero or a negative number brings back the usual 25000.
void set_load_slice_for_tests(int rows) { g_load_slice = rows > 0 ? rows : 25000; }

// Has three answers: yes, no, and nothing when the title is not well-formed and the kept bytes
// cannot settle the match.
std::optional<bool> title_contains(const LibraryKeys& keys, const ClipKey& k, std::string_view needle) {
    // Comes before the test for an empty needle, because a NULL title does not match even the
    // pattern of an empty search.
    if (k.title_kind == ClipKey::Title::NoMatch) return false;
    if (k.title_kind == ClipKey::Title::Unsure) return std::nullopt;
    // Byte for byte, ASCII letters folded: for well-formed UTF-8 on both
    // sides this is LIKE's character-by-character match of the escaped
    // needle (a match can neither start nor end inside a character).
    // (`needle` comes folded, see title_needle.)
    const std::string_view title = keys.title(k);
    // Titles lie end to end in the pool without terminators, so the search goes by explicit
    // lengths.
    return needle.empty() || memmem(title.data(), title.size(), needle.data(), needle.size()) != nullptr;
}

// Folds the query just as read_title folds the titles; the two must stay alike or matches are
// lost. The LIKE wildcards % and _ need no escaping, as the needle is compared byte by byte.
std::string title_needle(std::string_view query) {
    std::string out(query);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The pointer returned refers into keys and is good only until that list is changed.
const ClipKey* LibraryKeys::find(int64_t id) const {
    if (!m_dense_made) {
        m_dense_made = true;
        // A direct table is used when ids are not negative and not too sparse. For 1000 clips the
        // limit is 8 * 1000 + 1024 = 9024: a last id of 9000 gets a table of 9001 entries, while
        // 10000 is left to the binary search below.
        if (!keys.empty() && keys.front().id >= 0 && static_cast<uint64_t>(keys.back().id) <= 8 * keys.size() + 1024) {
            m_dense.assign(static_cast<size_t>(keys.back().id) + 1, 0);
            // Stores the position plus one, so that 0 can stand for an id without a clip.
            for (size_t i = 0; i < keys.size(); ++i) m_dense[static_cast<size_t>(keys[i].id)] = static_cast<uint32_t>(i + 1);
        }
    }
    if (!m_dense.empty()) {
        if (id < 0 || static_cast<uint64_t>(id) >= m_dense.size() || m_dense[static_cast<size_t>(id)] == 0) return nullptr;
        return &keys[m_dense[static_cast<size_t>(id)] - 1];
    }
    auto it = std::lower_bound(keys.begin(), keys.end(), id, [](const ClipKey& k, int64_t v) { return k.id < v; });
    return it != keys.end() && it->id == id ? &*it : nullptr;
}

// Gives the shares for the furthest and the current paragraph, in that order. Indexes count from
// 0, so with 11 paragraphs index 5 gives 5 / 10 = 0.5 and index 10 gives 1.0.
std::pair<double, double> keyword_progress(const ClipKey& k) {
    const auto share = [&](const std::optional<int64_t>& index) {
        const int64_t total = k.total_paragraphs.value_or(0);
        const int64_t at = index.value_or(0);
        // NULL total: neither branch of the statement's CASE holds
        if (!k.total_paragraphs) return 0.0;
        if (total > 1) return static_cast<double>(at) / static_cast<double>(total - 1);
        // A single paragraph has no span to divide by, so it counts as read only from index 1 on.
        // A total of zero or less gives 0.
        if (total == 1 && at >= 1) return 1.0;
        return 0.0;
    };
    return {share(k.reading_max_index), share(k.reading_paragraph_index)};
}

util::Result<std::shared_ptr<const LibraryKeys>> library_keys(db::Connection& conn) {
    using Held = std::shared_ptr<const LibraryKeys>;
    if (!db::derived::accelerated()) return Held();
    TRY_ASSIGN(db::derived::Marks marks, db::derived::marks(conn));
    std::shared_ptr<void>* slot = db::derived::slot(conn, db::derived::Slot::ClipKeys);
    if (!slot) return Held();
    // The slot owns a Held, which is itself a shared pointer to the keys. Its use count therefore
    // tells whether anyone besides the slot has the keys: 1 means they can be patched in place
    // without a reader seeing them change.
    auto* held = static_cast<Held*>(slot->get());
    if (held && !(*held)->usable && (*held)->marks.same_library(marks)) return Held();
    // Patching works only while the outside mark is unchanged, as writes from outside leave no
    // notes.
    if (held && (*held)->usable && (*held)->marks.outside == marks.outside) {
        if ((*held)->marks.same_library(marks)) return *held;
        // Brought up to date from the notes; copied first when a reader
        // still holds the old keys.
        std::shared_ptr<LibraryKeys> keys = held->use_count() == 1
                                                ? std::const_pointer_cast<LibraryKeys>(*held)
                                                : std::make_shared<LibraryKeys>(**held);
        TRY_ASSIGN(bool applied, apply_notes(conn, *keys));
        if (applied) {
            TRY_ASSIGN(keys->marks, db::derived::marks(conn));
            *slot = std::make_shared<Held>(keys);
            return Held(keys);
        }
    }
    // Reached with nothing kept, with keys from before an outside change, or when the notes could
    // not be applied. In the last case the keys may be half patched, so they are let go before the
    // new load.
    slot->reset();
    // Another program writing all the while: the plain statements answer.
    for (int attempt = 0; attempt < 3; ++attempt) {
        TRY_ASSIGN(Loaded loaded, load(conn, marks));
        if (loaded.outside_moved) {
            // The next attempt is measured against fresh marks; with the old ones it would find
            // the same difference again and could not succeed.
            TRY_ASSIGN(marks, db::derived::marks(conn));
            continue;
        }
        *slot = std::make_shared<Held>(loaded.keys);
        return loaded.keys->usable ? Held(std::move(loaded.keys)) : Held();
    }
    return Held();
}

}  // namespace clips::search::keys
