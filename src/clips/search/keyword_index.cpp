#include "clips/search/keyword_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "clips/db/derived.h"
#include "clips/db/lock_slices.h"
#include "logging/logging.h"
#include "util/text.h"

namespace clips::search::keyword_index {
namespace {

namespace fs = std::filesystem;
using db::Connection;
using db::Statement;

constexpr std::string_view kTarget = "farrowlune::clips::search::keyword_index";
constexpr const char* kSchema = "farrowlune_search";
// Bumped whenever the tables below change meaning: an older file is rebuilt.
constexpr int64_t kFormat = 2;
constexpr int64_t kAll = std::numeric_limits<int64_t>::max();

// Rows read per hold of the library's lock, and per transaction of the
// build's own connection.
constexpr int kBuildBatch = 200;
constexpr int64_t kRowsPerBuildTransaction = 4000;
// Notes written per transaction (each is a clip's texts tokenised twice);
// between two, waiting writers may go.
constexpr int kFlushBatch = 32;
// At most this many are written before a search reads the index: the rest
// (after a bulk import, say) are candidates for every word, and the keeper
// of the index writes them in the background.
constexpr int kFlushBeforeSearch = 256;
// At most this many trigrams of a word are looked up (each is a list to
// read): any of them keep the candidates a superset.
constexpr size_t kMaxGrams = 8;

const char* const kCacheTables = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value);
CREATE VIRTUAL TABLE grams USING fts5(title, url, content, tokenize='trigram', detail='none', content='');
CREATE VIRTUAL TABLE words USING fts5(title, url, content, tokenize='ascii', detail='none', content='');
)sql";

// A value as LIKE reads it: the text up to its first NUL; a number as its
// text; nothing for a BLOB, which LIKE never matches.
void like_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL || type == SQLITE_BLOB) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!text) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_text(ctx, text, static_cast<int>(std::strlen(text)), SQLITE_TRANSIENT);
}

// Clips with ids up to the cursor are in the index (or noted as changed);
// the ones above are still to be read by a running build.
void cursor_of(sqlite3_context* ctx, int, sqlite3_value**) {
    const auto* cursor = static_cast<std::shared_ptr<std::atomic<int64_t>>*>(sqlite3_user_data(ctx));
    sqlite3_result_int64(ctx, (*cursor)->load(std::memory_order_relaxed));
}

void drop_cursor(void* p) { delete static_cast<std::shared_ptr<std::atomic<int64_t>>*>(p); }

// The notes: each clip changed since it was indexed, once, with what the
// index holds for it (indexed 0: nothing).
const char* const kTriggers = R"sql(
CREATE TEMP TABLE IF NOT EXISTS farrowlune_kw_notes (id INTEGER PRIMARY KEY, indexed INTEGER NOT NULL,
                                                     title, url, content);
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_kw_insert AFTER INSERT ON main.clips
WHEN NEW.id <= farrowlune_kw_cursor()
BEGIN INSERT OR IGNORE INTO farrowlune_kw_notes (id, indexed) VALUES (NEW.id, 0); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_kw_delete AFTER DELETE ON main.clips
WHEN OLD.id <= farrowlune_kw_cursor()
BEGIN INSERT OR IGNORE INTO farrowlune_kw_notes VALUES (OLD.id, 1, OLD.title, OLD.url, OLD.content); END;
CREATE TEMP TRIGGER IF NOT EXISTS farrowlune_kw_update AFTER UPDATE OF id, title, url, content ON main.clips
WHEN (OLD.id <= farrowlune_kw_cursor() OR NEW.id <= farrowlune_kw_cursor())
 AND (OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.url IS NOT NEW.url OR OLD.content IS NOT NEW.content)
BEGIN
  INSERT OR IGNORE INTO farrowlune_kw_notes SELECT OLD.id, 1, OLD.title, OLD.url, OLD.content
    WHERE OLD.id <= farrowlune_kw_cursor();
  INSERT OR IGNORE INTO farrowlune_kw_notes (id, indexed) SELECT NEW.id, 0
    WHERE NEW.id <= farrowlune_kw_cursor() AND NEW.id IS NOT OLD.id;
END;
)sql";

struct State {
    fs::path db_path;
    fs::path cache;
    std::shared_ptr<std::atomic<int64_t>> cursor = std::make_shared<std::atomic<int64_t>>(0);
    bool attached = false;
    bool complete = false;
    bool building = false;
    // The exit's clean-up ran: no build starts or goes on after it.
    bool stopped = false;
    // PRAGMA data_version when the index was last known to match the
    // library: another program's commit moves it.
    int64_t outside = 0;
    // What the index answered for single words, while it is unchanged (a
    // query typed word by word, and the counts asked right after the page,
    // look the same words up again).
    struct Looked {
        std::vector<int64_t> candidates;
        std::vector<int64_t> proven;
    };
    std::map<std::string, Looked, std::less<>> looked;
    size_t looked_ids = 0;
    void forget_lookups() {
        looked.clear();
        looked_ids = 0;
    }
};

// The words kept looked up, at most this many ids in all.
constexpr size_t kMostLookedIds = 2'000'000;

util::Status dropped(util::Result<int64_t> r) {
    if (!r.ok()) return std::move(r).take_error();
    return {};
}


State* state_of(Connection& conn) {
    std::shared_ptr<void>* slot = db::derived::slot(conn, db::derived::Slot::KeywordIndex);
    return slot && *slot ? static_cast<State*>(slot->get()) : nullptr;
}

int64_t data_version(Connection& conn) { return conn.query_scalar<int64_t>("PRAGMA main.data_version").value_or(-1); }

void remove_files(const fs::path& cache) {
    std::error_code ec;
    fs::remove(cache, ec);
    fs::remove(cache.string() + "-journal", ec);
}

util::Status detach(Connection& conn, State& s) {
    s.complete = false;
    s.forget_lookups();
    s.cursor->store(0, std::memory_order_relaxed);
    // The notes speak of an index that is gone.
    TRY_STATUS(conn.execute_batch("DELETE FROM temp.farrowlune_kw_notes"));
    if (s.attached) {
        s.attached = false;
        TRY_STATUS(conn.execute_batch(std::string("DETACH DATABASE ") + kSchema));
    }
    return {};
}

// Drops an index that cannot be trusted; a build starts again.
void discard(Connection& conn, State& s, std::string_view why, const std::string& error = {}) {
    logging::warn(kTarget, "🔎 [Keyword Index] Discarded; rebuilding: " + std::string(why),
                  error.empty() ? std::vector<logging::Field>{} : std::vector<logging::Field>{logging::str("error", error)});
    if (auto d = detach(conn, s); !d.ok())
        logging::warn(kTarget, "🔎 [Keyword Index] Detaching failed", {logging::str("error", d.error())});
    // the keeper of the index starts the next build
    if (!s.building) remove_files(s.cache);
}

util::Result<bool> has_table(Connection& conn, const std::string& schema, const char* name) {
    TRY_ASSIGN(int64_t n, conn.query_scalar<int64_t>("SELECT count(*) FROM " + schema + ".sqlite_master WHERE name = ?1", name));
    return n > 0;
}

// Attaches the cache when it is this library's recorded match, and takes
// the record away (from now on only a clean exit vouches for it).
util::Result<bool> attach_if_valid(Connection& conn, State& s) {
    std::error_code ec;
    if (!fs::exists(s.cache, ec)) return false;
    TRY_ASSIGN(db::derived::FileMark now, db::derived::file_mark(s.db_path));
    TRY_STATUS(conn.execute(std::string("ATTACH DATABASE ?1 AS ") + kSchema, s.cache.string()));
    s.attached = true;
    const std::string schema = kSchema;
    auto meta = [&](const char* key) {
        return conn.query_scalar<int64_t>("SELECT value FROM " + schema + ".meta WHERE key = ?1", key);
    };
    bool valid = false;
    if (auto tables = has_table(conn, schema, "words"); tables.ok() && *tables) {
        auto format = meta("format");
        auto counter = meta("library_counter");
        auto size = meta("library_size");
        valid = format.ok() && *format == kFormat && counter.ok() && size.ok() &&
                static_cast<uint32_t>(*counter) == now.change_counter && static_cast<uint64_t>(*size) == now.size;
    }
    if (!valid) return false;
    TRY_STATUS(conn.execute_batch("PRAGMA " + schema + ".journal_mode = MEMORY; PRAGMA " + schema +
                                  ".synchronous = OFF; DELETE FROM " + schema +
                                  ".meta WHERE key IN ('library_counter', 'library_size')"));
    return true;
}

util::Status prepare_connection(Connection& conn, State& s) {
    auto* cursor = new std::shared_ptr<std::atomic<int64_t>>(s.cursor);
    int rc = sqlite3_create_function_v2(conn.raw(), "farrowlune_kw_cursor", 0, SQLITE_UTF8, cursor, cursor_of, nullptr,
                                        nullptr, drop_cursor);
    if (rc != SQLITE_OK) return util::err(std::string("Failed to register the keyword index: ") + sqlite3_errstr(rc));
    rc = sqlite3_create_function_v2(conn.raw(), "farrowlune_like_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    like_text, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return util::err(std::string("Failed to register the keyword index: ") + sqlite3_errstr(rc));
    return conn.execute_batch(kTriggers);
}

util::Status open_state(Connection& conn, State& s) {
    TRY_STATUS(prepare_connection(conn, s));
    if (s.cache.empty()) return {};
    auto valid = attach_if_valid(conn, s);
    if (valid.ok() && *valid) {
        s.complete = true;
        s.cursor->store(kAll, std::memory_order_relaxed);
        s.outside = data_version(conn);
        logging::info(kTarget, "🔎 [Keyword Index] Ready", {logging::path("path", s.cache)});
        return {};
    }
    if (s.attached) {
        s.attached = false;
        TRY_STATUS(conn.execute_batch(std::string("DETACH DATABASE ") + kSchema));
    }
    remove_files(s.cache);
    if (!valid.ok()) return util::err(valid.error());
    return {};
}


// ---- the notes written into the index -------------------------------------

std::string q(const char* table) { return std::string(kSchema) + "." + table; }

util::Status write_note(Connection& conn, int64_t id, bool indexed, const Statement& note) {
    for (const char* table : {"grams", "words"}) {
        if (indexed) {
            // What the index holds for the clip is what the note kept.
            const auto text = [&](int col) {
                return note.column_is_null(col) ? std::optional<std::string>()
                                                : std::optional<std::string>(note.column_text(col));
            };
            TRY_STATUS(conn.execute("INSERT INTO " + q(table) + " (" + table +
                                        ", rowid, title, url, content) VALUES ('delete', ?1, farrowlune_like_text(?2), "
                                        "farrowlune_like_text(?3), farrowlune_like_text(?4))",
                                    id, text(2), text(3), text(4)));
        }
        TRY_STATUS(conn.execute("INSERT INTO " + q(table) +
                                    " (rowid, title, url, content) SELECT id, farrowlune_like_text(title), "
                                    "farrowlune_like_text(url), farrowlune_like_text(content) FROM main.clips WHERE id = ?1",
                                id));
    }
    return dropped(conn.execute("DELETE FROM temp.farrowlune_kw_notes WHERE id = ?1", id));
}

// Writes up to `limit` notes in one transaction; returns how many it wrote.
util::Result<int64_t> write_notes(Connection& conn, int limit) {
    TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
    TRY_ASSIGN(Statement notes, conn.prepare("SELECT id, indexed, title, url, content FROM temp.farrowlune_kw_notes "
                                             "ORDER BY id LIMIT ?1"));
    TRY_STATUS(notes.bind(1, static_cast<int64_t>(limit)));
    int64_t written = 0;
    for (;;) {
        TRY_ASSIGN(bool row, notes.step());
        if (!row) break;
        const int64_t id = notes.column_int64(0);
        TRY_STATUS(write_note(conn, id, notes.column_int64(1) != 0, notes));
        ++written;
    }
    TRY_STATUS(notes.reset());
    TRY_STATUS(tx.commit());
    if (written > 0)
        if (State* s = state_of(conn)) s->forget_lookups();
    return written;
}

util::Result<std::vector<int64_t>> unflushed_ids(Connection& conn) {
    return conn.query_all("SELECT id FROM temp.farrowlune_kw_notes ORDER BY id",
                          [](const Statement& st) { return st.column_int64(0); });
}

// ---- words ----------------------------------------------------------------

// The word's characters' byte offsets, or nothing for a NUL or bytes that
// are no UTF-8.
std::optional<std::vector<size_t>> char_starts(std::string_view word) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < word.size();) {
        const size_t n = util::utf8_len(word, i);
        if (n == 0 || word[i] == '\0') return std::nullopt;
        starts.push_back(i);
        i += n;
    }
    return starts;
}

// An FTS5 string: the text in double quotes, its own doubled.
std::string fts_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Every byte an ASCII letter or digit or part of a non-ASCII character:
// the ASCII tokenizer reads the word as one token.
bool is_one_ascii_token(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    });
}

util::Result<std::vector<int64_t>> match_rowids(Connection& conn, const char* table, const std::string& expr) {
    return conn.query_all("SELECT rowid FROM " + q(table) + " WHERE " + table + " MATCH ?1",
                          [](const Statement& st) { return st.column_int64(0); }, expr);
}

}  // namespace

fs::path cache_path(const fs::path& db_path) { return db::derived::search_cache_path(db_path); }

void open(Connection& conn, const fs::path& db_path) {
    if (!db::derived::accelerated()) return;
    std::shared_ptr<void>* slot = db::derived::slot(conn, db::derived::Slot::KeywordIndex);
    if (!slot || *slot) return;
    auto s = std::make_shared<State>();
    s->db_path = db_path;
    s->cache = cache_path(db_path);
    *slot = s;
    if (auto opened = open_state(conn, *s); !opened.ok())
        logging::warn(kTarget, "🔎 [Keyword Index] Could not be opened; keyword searches read every clip",
                      {logging::str("error", opened.error())});
}

bool build_wanted(Connection& conn) {
    State* s = state_of(conn);
    return s && !s->cache.empty() && !s->complete && !s->building && !s->stopped;
}

// ---- the build --------------------------------------------------------------

struct Builder::Impl {
    db::ClipsState state;
    sqlite3* library = nullptr;
    Connection out;
    std::optional<Statement> inserts[2];
    int batch = kBuildBatch;
    int64_t last_id = 0;
    int64_t indexed = 0;
    int64_t total = 0;
    int64_t in_transaction = 0;
    int64_t outside = 0;
    int next_report = 1;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    struct Row {
        int64_t id;
        std::optional<std::string> title, url, content;
    };

    util::Status insert(const std::vector<Row>& rows) {
        if (in_transaction == 0) TRY_STATUS(out.execute_batch("BEGIN"));
        for (const Row& r : rows) {
            for (auto& insert : inserts) {
                Statement& st = *insert;
                TRY_STATUS(st.reset());
                TRY_STATUS(st.bind_all(r.id, r.title, r.url, r.content));
                TRY_STATUS(st.run());
            }
        }
        in_transaction += static_cast<int64_t>(rows.size());
        if (in_transaction >= kRowsPerBuildTransaction) TRY_STATUS(commit());
        return {};
    }
    util::Status commit() {
        if (in_transaction == 0) return {};
        in_transaction = 0;
        return out.execute_batch("COMMIT");
    }
    void close() {
        for (auto& st : inserts) st.reset();
        if (out.is_open() && !out.autocommit()) (void)out.execute_batch("ROLLBACK");
        out.close();
    }
};

Builder::Builder(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Builder::~Builder() {
    if (!m_impl) return;
    m_impl->close();
    // An unfinished build leaves nothing anybody could take for an index.
    auto db = m_impl->state.lock();
    State* s = db->raw() == m_impl->library ? state_of(*db) : nullptr;
    if (s && s->building) {
        s->building = false;
        s->cursor->store(0, std::memory_order_relaxed);
        (void)db->execute_batch("DELETE FROM temp.farrowlune_kw_notes");
        remove_files(s->cache);
    }
}

util::Result<std::unique_ptr<Builder>> Builder::start(const db::ClipsState& state, int batch) {
    auto impl = std::make_unique<Impl>();
    impl->state = state;
    if (batch > 0) impl->batch = batch;
    fs::path cache;
    {
        auto db = state.lock();
        State* s = state_of(*db);
        if (!s || s->cache.empty() || s->complete || s->building || s->stopped) return std::unique_ptr<Builder>();
        impl->library = db->raw();
        cache = s->cache;
        remove_files(cache);
        TRY_ASSIGN(impl->total, db->query_scalar<int64_t>("SELECT count(*) FROM clips"));
        impl->outside = data_version(*db);
        s->building = true;
    }
    auto builder = std::unique_ptr<Builder>(new Builder(std::move(impl)));
    Impl& b = *builder->m_impl;
    TRY_ASSIGN(b.out, Connection::open(cache.string(), Connection::default_open_flags()));
    // A crash mid-build leaves a file no record vouches for: nothing to
    // journal or sync.
    TRY_STATUS(b.out.execute_batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"));
    TRY_STATUS(b.out.execute_batch(kCacheTables));
    TRY_STATUS(b.out.execute("INSERT INTO meta (key, value) VALUES ('format', ?1)", kFormat));
    const char* sql[2] = {"INSERT INTO grams (rowid, title, url, content) VALUES (?1, ?2, ?3, ?4)",
                          "INSERT INTO words (rowid, title, url, content) VALUES (?1, ?2, ?3, ?4)"};
    for (int t = 0; t < 2; ++t) {
        TRY_ASSIGN(Statement st, b.out.prepare(sql[t]));
        b.inserts[t].emplace(std::move(st));
    }
    logging::info(kTarget, "🔎 [Keyword Index] Building", {logging::num("clips", b.total), logging::path("path", cache)});
    return builder;
}

util::Result<Builder::Progress> Builder::step() {
    Impl& b = *m_impl;
    std::vector<Impl::Row> rows;
    rows.reserve(static_cast<size_t>(b.batch));
    bool last = false;
    {
        auto db = b.state.lock();
        State* s = db->raw() == b.library ? state_of(*db) : nullptr;
        if (!s || !s->building) return util::err("The library's connection changed during the keyword index build");
        if (s->stopped) return util::err("The exit stopped the keyword index build");
        TRY_ASSIGN(Statement st, db->prepare("SELECT id, farrowlune_like_text(title), farrowlune_like_text(url), "
                                             "farrowlune_like_text(content) FROM clips WHERE id > ?1 ORDER BY id LIMIT ?2"));
        TRY_STATUS(st.bind_all(b.last_id, static_cast<int64_t>(b.batch)));
        const auto text = [&](int col) {
            return st.column_is_null(col) ? std::optional<std::string>() : std::optional<std::string>(st.column_text(col));
        };
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            rows.push_back(Impl::Row{st.column_int64(0), text(1), text(2), text(3)});
        }
        TRY_STATUS(st.reset());
        if (!rows.empty()) b.last_id = rows.back().id;
        // From now on a change to these clips is noted for the index.
        s->cursor->store(b.last_id, std::memory_order_relaxed);
        last = rows.size() < static_cast<size_t>(b.batch);
        if (last) {
            // The end, under the same hold: no clip can come in between.
            TRY_STATUS(b.insert(rows));
            TRY_STATUS(b.commit());
            b.close();
            s->building = false;
            if (data_version(*db) != b.outside) {
                // Another program wrote the library meanwhile: what was read
                // before its commit may be old.
                discard(*db, *s, "the library was changed by another program during the build");
                m_impl.reset();
                return util::err("The library was changed by another program during the keyword index build");
            }
            TRY_STATUS(db->execute(std::string("ATTACH DATABASE ?1 AS ") + kSchema, s->cache.string()));
            s->attached = true;
            TRY_STATUS(db->execute_batch(std::string("PRAGMA ") + kSchema + ".journal_mode = MEMORY; PRAGMA " + kSchema +
                                         ".synchronous = OFF;"));
            s->complete = true;
            s->cursor->store(kAll, std::memory_order_relaxed);
            s->outside = b.outside;
        }
    }
    b.indexed += static_cast<int64_t>(rows.size());
    Progress p{b.indexed, std::max(b.total, b.indexed), last};
    if (last) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - b.started).count();
        logging::info(kTarget, "🔎 [Keyword Index] Ready",
                      {logging::num("clips", b.indexed), logging::num("elapsed_ms", static_cast<int64_t>(ms))});
        m_impl.reset();
        return p;
    }
    TRY_STATUS(b.insert(rows));
    if (p.total > 0 && b.indexed * 10 >= p.total * b.next_report) {
        logging::info(kTarget, "🔎 [Keyword Index] Building: " + std::to_string(b.indexed) + "/" + std::to_string(p.total));
        while (b.indexed * 10 >= p.total * b.next_report) ++b.next_report;
    }
    return p;
}

// ---- reading ----------------------------------------------------------------

util::Result<std::optional<Reader>> Reader::open(Connection& conn) {
    State* s = state_of(conn);
    if (!s || !s->complete || !db::derived::accelerated()) return std::optional<Reader>();
    if (data_version(conn) != s->outside) {
        discard(conn, *s, "the library was changed by another program");
        return std::optional<Reader>();
    }
    // The notes go into the index in short transactions; the lock may be
    // lent between two (nothing of the search has been read yet).
    if (conn.autocommit()) {
        for (int done = 0; done < kFlushBeforeSearch; done += kFlushBatch) {
            auto written = write_notes(conn, kFlushBatch);
            if (!written.ok()) {
                discard(conn, *s, "writing changed clips into it failed", written.error());
                return std::optional<Reader>();
            }
            if (*written < kFlushBatch) break;
            db::let_waiters_through(conn);
            s = state_of(conn);
            if (!s || !s->complete) return std::optional<Reader>();
        }
    }
    TRY_ASSIGN(std::vector<int64_t> unflushed, unflushed_ids(conn));
    return std::optional<Reader>(Reader(conn, std::move(unflushed)));
}

util::Result<std::optional<Postings>> Reader::lookup(std::span<const std::string_view> words,
                                                    size_t clip_count) {
    Postings out;
    State* s = state_of(*m_conn);
    if (!s || !s->complete) return std::optional<Postings>();
    auto fail = [&](const std::string& e) -> util::Result<std::optional<Postings>> {
        if (State* now = state_of(*m_conn)) discard(*m_conn, *now, "reading it failed", e);
        return std::optional<Postings>();
    };
    for (std::string_view word : words) {
        const auto starts = char_starts(word);
        if (!starts) return std::optional<Postings>();
        const bool served = starts->size() >= 3;
        const bool provable = served && is_one_ascii_token(word);
        out.served.push_back(served);
        out.provable.push_back(provable);
        out.candidates.emplace_back();
        out.proven.emplace_back();
        if (!served) continue;
        auto kept = s->looked.find(word);
        if (kept == s->looked.end()) {
            State::Looked found;
            if (provable) {
                auto proven = match_rowids(*m_conn, "words", fts_string(word));
                if (!proven.ok()) return fail(proven.error());
                found.proven = std::move(proven).value();
            }
            if (provable && m_unflushed.empty() && found.proven.size() >= clip_count) {
                // Every clip holds it as a word (with every note written the
                // index holds exactly the library's clips): no trigram can
                // add one.
                found.candidates = found.proven;
            } else {
                // The word's trigrams spread over its length: any subset
                // keeps the candidates a superset.
                std::vector<std::string_view> grams;
                for (size_t i = 0; i + 2 < starts->size(); ++i) {
                    const size_t end = i + 3 < starts->size() ? (*starts)[i + 3] : word.size();
                    grams.push_back(word.substr((*starts)[i], end - (*starts)[i]));
                }
                std::sort(grams.begin(), grams.end());
                grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
                if (grams.size() > kMaxGrams) {
                    std::vector<std::string_view> spread;
                    for (size_t k = 0; k < kMaxGrams; ++k) spread.push_back(grams[k * (grams.size() - 1) / (kMaxGrams - 1)]);
                    grams = std::move(spread);
                }
                std::string expr;
                for (std::string_view g : grams) expr += (expr.empty() ? "" : " AND ") + fts_string(g);
                auto candidates = match_rowids(*m_conn, "grams", expr);
                if (!candidates.ok()) return fail(candidates.error());
                found.candidates = std::move(candidates).value();
            }
            const size_t ids = found.candidates.size() + found.proven.size();
            if (s->looked_ids + ids > kMostLookedIds) s->forget_lookups();
            s->looked_ids += ids;
            kept = s->looked.emplace(std::string(word), std::move(found)).first;
        }
        out.candidates.back() = kept->second.candidates;
        out.proven.back() = kept->second.proven;
        if (!m_unflushed.empty()) {
            std::vector<int64_t> merged;
            std::set_union(out.candidates.back().begin(), out.candidates.back().end(), m_unflushed.begin(),
                           m_unflushed.end(), std::back_inserter(merged));
            out.candidates.back() = std::move(merged);
            std::vector<int64_t> sure;
            std::set_difference(out.proven.back().begin(), out.proven.back().end(), m_unflushed.begin(),
                                m_unflushed.end(), std::back_inserter(sure));
            out.proven.back() = std::move(sure);
        }
    }
    return std::optional<Postings>(std::move(out));
}

util::Result<int64_t> write_pending_notes(Connection& conn, int limit) {
    State* s = state_of(conn);
    if (!s || !s->complete || !conn.autocommit()) return int64_t{0};
    auto written = write_notes(conn, std::min(limit, kFlushBatch));
    if (!written.ok()) {
        discard(conn, *s, "writing changed clips into it failed", written.error());
        return int64_t{0};
    }
    return written;
}

// ---- exit, reset, start-up ----------------------------------------------------

util::Status record_clean_exit(Connection& conn, const fs::path& db_path) {
    State* s = state_of(conn);
    if (s) s->stopped = true;
    if (!s || !s->complete || !conn.autocommit()) return {};
    if (data_version(conn) != s->outside) return {};
    for (;;) {
        TRY_ASSIGN(int64_t written, write_notes(conn, kFlushBatch));
        if (written < kFlushBatch) break;
    }
    TRY_ASSIGN(db::derived::FileMark now, db::derived::file_mark(db_path));
    return dropped(conn.execute(std::string("INSERT OR REPLACE INTO ") + kSchema +
                                    ".meta (key, value) VALUES ('library_counter', ?1), ('library_size', ?2)",
                                static_cast<int64_t>(now.change_counter), static_cast<int64_t>(now.size)));
}



}  // namespace clips::search::keyword_index
