#include "clips/search/keys.h"

#include <sqlite3.h>

#include <algorithm>

#include "clips/helpers.h"

namespace clips::search::keys {
namespace {

// The two read indexes the keys come off (see the library's read indexes).
constexpr const char* kKeysIndex = "idx_clips_id_keys";
constexpr const char* kScanIndex = "idx_clips_search_scan";

bool is_integer_or_null(sqlite3_stmt* st, int col) {
    const int t = sqlite3_column_type(st, col);
    return t == SQLITE_INTEGER || t == SQLITE_NULL;
}

std::optional<int64_t> opt_int(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(st, col);
}

// Unusable when an index is missing or a value would not order as the
// statements order it; kept so, too, until the marks move.
util::Result<std::shared_ptr<LibraryKeys>> load(db::Connection& conn, const db::derived::Marks& marks) {
    auto out = std::make_shared<LibraryKeys>();
    out->marks = marks;
    auto unusable = [&] {
        out->usable = false;
        out->keys.clear();
        return out;
    };
    TRY_ASSIGN(int64_t indexes,
               conn.query_scalar<int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN (?1, ?2)",
                                          kKeysIndex, kScanIndex));
    if (indexes != 2) return unusable();

    TRY_ASSIGN(db::Statement keys, conn.prepare(std::string("SELECT id, interest_score, updated_at, total_paragraphs, "
                                                            "reading_max_index, reading_paragraph_index FROM clips "
                                                            "INDEXED BY ") +
                                                kKeysIndex + " ORDER BY id"));
    for (;;) {
        TRY_ASSIGN(bool row, keys.step());
        if (!row) break;
        sqlite3_stmt* st = keys.raw();
        const int score_type = sqlite3_column_type(st, 1);
        if (sqlite3_column_type(st, 0) != SQLITE_INTEGER || sqlite3_column_type(st, 2) != SQLITE_INTEGER ||
            !(score_type == SQLITE_NULL || score_type == SQLITE_FLOAT || score_type == SQLITE_INTEGER) ||
            !is_integer_or_null(st, 3) || !is_integer_or_null(st, 4) || !is_integer_or_null(st, 5))
            return unusable();
        ClipKey k;
        k.id = sqlite3_column_int64(st, 0);
        if (score_type != SQLITE_NULL) k.interest_score = sqlite3_column_double(st, 1);
        k.updated_at = sqlite3_column_int64(st, 2);
        k.total_paragraphs = opt_int(st, 3);
        k.reading_max_index = opt_int(st, 4);
        k.reading_paragraph_index = opt_int(st, 5);
        out->keys.push_back(k);
    }
    auto mark = [&](const std::string& sql, auto set) -> util::Status {
        TRY_ASSIGN(db::Statement st, conn.prepare(sql));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            auto* k = const_cast<ClipKey*>(out->find(st.column_int64(0)));
            if (k) set(*k, st);
        }
        return {};
    };
    TRY_STATUS(mark(std::string("SELECT id, read_later_at IS NOT NULL, starred_at IS NOT NULL FROM clips INDEXED BY ") +
                        kScanIndex,
                    [](ClipKey& k, const db::Statement& st) {
                        k.read_later = st.column_int64(1) != 0;
                        k.starred = st.column_int64(2) != 0;
                    }));
    TRY_STATUS(mark("SELECT DISTINCT clip_id FROM highlights", [](ClipKey& k, const db::Statement&) { k.highlighted = true; }));
    TRY_STATUS(mark("SELECT clip_id FROM pending_clip_deletions", [](ClipKey& k, const db::Statement&) { k.pending = true; }));
    return out;
}

}  // namespace

Scope::Scope(std::span<const std::string> targets) {
    for (const std::string& t : helpers::normalize_search_targets(std::vector<std::string>(targets.begin(), targets.end()))) {
        if (t == "all") m_all = true;
        else if (t == "starred") m_starred = true;
        else if (t == "archived") m_archived = true;
        else if (t == "inbox") m_inbox = true;
        else if (t == "highlighted") m_highlighted = true;
    }
}

const ClipKey* LibraryKeys::find(int64_t id) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), id, [](const ClipKey& k, int64_t v) { return k.id < v; });
    return it != keys.end() && it->id == id ? &*it : nullptr;
}

std::pair<double, double> keyword_progress(const ClipKey& k) {
    const auto share = [&](const std::optional<int64_t>& index) {
        const int64_t total = k.total_paragraphs.value_or(0);
        const int64_t at = index.value_or(0);
        // NULL total: neither branch of the statement's CASE holds
        if (!k.total_paragraphs) return 0.0;
        if (total > 1) return static_cast<double>(at) / static_cast<double>(total - 1);
        if (total == 1 && at >= 1) return 1.0;
        return 0.0;
    };
    return {share(k.reading_max_index), share(k.reading_paragraph_index)};
}

util::Result<std::shared_ptr<const LibraryKeys>> library_keys(db::Connection& conn) {
    using Held = std::shared_ptr<const LibraryKeys>;
    if (!db::derived::accelerated()) return Held();
    auto marks = db::derived::marks(conn);
    std::shared_ptr<void>* slot = marks.ok() ? db::derived::slot(conn, db::derived::Slot::ClipKeys) : nullptr;
    if (!slot) return Held();
    if (auto* held = static_cast<Held*>(slot->get()); held && (*held)->marks.same_library(*marks))
        return (*held)->usable ? *held : Held();
    slot->reset();
    TRY_ASSIGN(std::shared_ptr<LibraryKeys> keys, load(conn, *marks));
    *slot = std::make_shared<Held>(keys);
    return keys->usable ? Held(std::move(keys)) : Held();
}

}  // namespace clips::search::keys
