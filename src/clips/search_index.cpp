/*
 * Decides whether a query can be searched by meaning and embeds it, and keeps one stored vector
 * per searchable clip up to date. A prepare call takes the gate, settles the status, and if clips
 * lack a vector runs the build loop, which loads a window, embeds it batch by batch, stores the
 * results and reads the table again until nothing is missing. The query side and the build meet in
 * an atomic count of interactive embeddings, which the build polls before each batch. Database
 * steps of a build run on the blocking pool and hold the connection lock only for that step, so no
 * lock is held while the model works.
 */
#include "clips/search_index.h"

#include "clips/db/derived.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "clips/tags.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "util/text.h"

// The coroutine forms of TRY_STATUS and TRY_ASSIGN.
#define TRY_STATUS_CO(expr)                                        \
    do {                                                           \
        auto try_status_co_ = (expr);                              \
        if (!try_status_co_.ok())                                  \
            co_return std::move(try_status_co_).take_error();      \
    } while (0)
// The line number makes the temporary's name unique, so several uses fit in one scope as long as
// they stand on different lines. It expands to several statements and therefore cannot be the
// unbraced body of an if or a loop.
#define TRY_ASSIGN_CO(decl, expr) TRY_ASSIGN_CO_IMPL_(decl, expr, TRY_ASSIGN_CAT_(try_assign_co_, __LINE__))
#define TRY_ASSIGN_CO_IMPL_(decl, expr, tmp)                       \
    auto tmp = (expr);                                             \
    if (!tmp.ok()) co_return std::move(tmp).take_error();          \
    decl = std::move(tmp).value()

namespace clips::search_index {
namespace {

constexpr std::string_view kTarget = "farrowlune::clips::search_index";

// Starts at 1 because 0 is the run id of a status that was merely read and belongs to no run.
std::atomic<uint64_t> g_next_run_id{1};
// Raised and lowered by InteractiveEmbeddingGuard and polled by yield_to_interactive_embeddings;
// the build goes on only when it reads 0.
std::atomic<uint64_t> g_active_interactive{0};

std::mutex g_embedder_mu;
testing::QueryEmbedder g_query_embedder;

// Hands out a copy made under the lock, so the embedder itself runs unlocked and a replacement set
// meanwhile affects later calls only.
testing::QueryEmbedder query_embedder() {
    std::lock_guard lk(g_embedder_mu);
    if (g_query_embedder) return g_query_embedder;
    return [](std::string text) { return embeddings::embed_text_async(std::move(text)); };
}

// The one-permit gate of whole prepare calls, created on first use.
runtime::AsyncMutex& build_gate() {
    // A function-local static is initialised once even when several threads arrive together, and
    // every caller gets the same mutex.
    static runtime::AsyncMutex gate;
    return gate;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";  // U+FEFF

// Written out by range instead of using cctype, whose functions depend on the locale and are
// undefined for negative char values, which UTF-8 bytes can be.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has_alphabetic(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = util::utf8_len(s, i, &cp);
        // A length of 0 means nothing could be decoded here. Stepping over one byte keeps the loop
        // moving, and letters after a bad byte are still found.
        if (n == 0) {
            ++i;
            continue;
        }
        if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
        i += n;
    }
    return false;
}

// Dotted labels of ASCII letters, digits and hyphens ending in a label of
// two or more letters: "example.com", "news.co.uk".
bool looks_like_domain(std::string_view token) {
    // Splits at every dot and keeps empty parts, so "a..com" and a trailing dot are seen and fail
    // below. "node.js" passes as a domain, while "3.5" does not because its last label is a single
    // digit.
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2) return false;
    const std::string_view last = parts.back();
    if (last.size() < 2 || !std::all_of(last.begin(), last.end(), is_ascii_alpha)) return false;
    for (std::string_view p : parts) {
        if (p.empty() || p.size() > 63) return false;
        if (!is_ascii_alnum(p.front()) || !is_ascii_alnum(p.back())) return false;
        if (!std::all_of(p.begin(), p.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) return false;
    }
    return true;
}

// Judges one whitespace-free token. The length counts ASCII bytes, punctuation included, and a
// non-ASCII byte rules out the hex case. "deadbeefdeadbeef" (16 hex digits) and "abc123def456"
// (12, letters and digits) are refused; "covid19" (7) and "123456789012" (12, but no letter) pass.
bool token_refused(std::string_view token) {
    size_t ascii = 0;
    bool all_hex = true, letter = false, digit = false;
    for (char c : token) {
        const bool is_ascii = static_cast<unsigned char>(c) < 0x80;
        if (is_ascii) ++ascii;
        if (!is_hex_digit(c)) all_hex = false;
        if (is_ascii_alpha(c)) letter = true;
        if (is_ascii_digit(c)) digit = true;
    }
    if (ascii >= 16 && all_hex) return true;          // hashes, identifiers
    if (ascii >= 12 && letter && digit) return true;  // codes, serial numbers
    return looks_like_domain(token);
}

using util::first_chars;

// The model key sits in the join condition, not in WHERE, so a clip without a vector still yields
// a row, with 0 in the second column. The title is selected because the blank test is made in C++
// with Unicode White_Space.
constexpr const char* kStatusQuery =
    "SELECT c.title, e.clip_id IS NOT NULL\n"
    "  FROM clips c\n"
    "  LEFT JOIN library_search_embeddings e ON e.clip_id = c.id AND e.model = ?1\n"
    " WHERE NOT EXISTS (SELECT 1 FROM pending_clip_deletions p WHERE p.clip_id = c.id)";

// Keeps the clips for which the join found no vector under the current key. It must agree with
// kStatusQuery on which clips count, or a build could find nothing to load while the status still
// reports clips missing.
constexpr const char* kMissingQuery =
    "SELECT c.id, c.title, COALESCE(c.content, '')\n"
    "  FROM clips c\n"
    "  LEFT JOIN library_search_embeddings e ON e.clip_id = c.id AND e.model = ?1\n"
    " WHERE e.clip_id IS NULL\n"
    "   AND NOT EXISTS (SELECT 1 FROM pending_clip_deletions p WHERE p.clip_id = c.id)\n"
    " ORDER BY c.id ASC";

// Check and write are one statement: when the clip is gone, edited or pending deletion, the SELECT
// yields no row and nothing is inserted. The content comparison uses the same COALESCE as
// kMissingQuery, so a NULL content matches the empty string that was read for it.
constexpr const char* kSaveIfCurrent =
    "INSERT INTO library_search_embeddings (clip_id, model, dim, vector, updated_at)\n"
    "SELECT c.id, ?2, ?3, ?4, CAST(strftime('%s', 'now') AS INTEGER)\n"
    "  FROM clips c\n"
    " WHERE c.id = ?1\n"
    "   AND c.title = ?5\n"
    "   AND COALESCE(c.content, '') = ?6\n"
    "   AND NOT EXISTS (SELECT 1 FROM pending_clip_deletions p WHERE p.clip_id = c.id)\n"
    "ON CONFLICT(clip_id, model) DO UPDATE SET\n"
    "  dim = excluded.dim,\n"
    "  vector = excluded.vector,\n"
    "  updated_at = excluded.updated_at";

// The title and content a document was embedded from; an id loaded again
// with the same fingerprint holds the same text.
uint64_t fingerprint(const SearchIndexDocument& doc) {
    // std::hash values are good only within one process, which suffices because fingerprints live
    // in memory for a single run. Title and content enter the mix differently, so text moved from
    // one to the other is meant to give another value.
    const uint64_t a = std::hash<std::string_view>{}(doc.title);
    const uint64_t b = std::hash<std::string_view>{}(doc.content);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)) ^ (doc.title.size() * 0x100000001b3ULL);
}

using SkipTest = std::function<bool(const SearchIndexDocument&)>;

// Blank titles and skipped documents do not use up the limit, so refused clips with low ids cannot
// crowd out the ones behind them. The skipped list holds just those met before the limit was
// reached.
util::Result<std::vector<SearchIndexDocument>> load_missing(db::Connection& conn, size_t limit, const SkipTest& skip,
                                                             std::vector<int64_t>* skipped) {
    std::vector<SearchIndexDocument> out;
    // The loop below tests the limit after adding a document, so a limit of 0 would otherwise
    // return one.
    if (limit == 0) return out;
    TRY_ASSIGN(db::Statement st, conn.prepare(kMissingQuery));
    TRY_STATUS(st.bind(1, embeddings::LIBRARY_SEARCH_MODEL_KEY));
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        SearchIndexDocument doc{st.column_int64(0), st.column_text(1), st.column_text(2)};
        // The same test as in count_index_status. A blank title let through here would make
        // search_passage_input return nothing and end the build with an error.
        if (util::trim_white_space(doc.title).empty()) continue;
        if (skip && skip(doc)) {
            if (skipped) skipped->push_back(doc.id);
            continue;
        }
        out.push_back(std::move(doc));
        if (out.size() >= limit) break;
    }
    return out;
}

// Runs one short step with the connection locked, on the blocking pool.
template <class F>
auto locked_step(const db::ClipsState& state, F f) -> runtime::Task<std::invoke_result_t<F&, db::Connection&>> {
    // The job owns a copy of the state and takes the lock on the pool thread, releasing it when it
    // returns, so the lock never spans a suspension. The state parameter is a reference until this
    // copy is made and must stay alive that long.
    auto job = [state, f = std::move(f)]() mutable {
        auto db = state.lock();
        return f(*db);
    };
    co_return co_await runtime::spawn_blocking(job);
}

// Takes the status by value and keeps its counts, so a failure still tells how far the index has
// come.
LibrarySearchIndexStatus failed_status(LibrarySearchIndexStatus s, uint64_t run_id, std::string error) {
    s.run_id = run_id;
    s.phase = LibrarySearchIndexPhase::Failed;
    s.error = std::move(error);
    return s;
}

// How many documents are read at once; each window is cut into batches of
// similar passage length, so the model pads little.
constexpr size_t kLoadWindow = kBatchSize * 8;

}  // namespace

std::string_view to_string(LibrarySearchIndexPhase p) {
    switch (p) {
        case LibrarySearchIndexPhase::Building: return "building";
        case LibrarySearchIndexPhase::Ready: return "ready";
        case LibrarySearchIndexPhase::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators; it reads as still building, never as ready.
    return "building";
}

nlohmann::ordered_json to_json(const LibrarySearchIndexStatus& s) {
    nlohmann::ordered_json j;
    j["runId"] = s.run_id;
    j["phase"] = to_string(s.phase);
    j["processed"] = s.processed;
    j["total"] = s.total;
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    return j;
}

// ---- query side -------------------------------------------------------

std::string_view trim_semantic_query(std::string_view query) {
    // White space and U+FEFF can alternate, so passes repeat until one removes nothing. For
    // U+FEFF, a space and "cat", the first pass takes the mark, the second the space, and the
    // third returns "cat". The result points into the caller's text and must not outlive it.
    for (;;) {
        std::string_view t = util::trim_white_space(query);
        if (t.starts_with(kBom)) t.remove_prefix(kBom.size());
        if (t.ends_with(kBom)) t.remove_suffix(kBom.size());
        if (t.size() == query.size()) return t;
        query = t;
    }
}

bool is_semantic_query_eligible(std::string_view query) {
    const std::string_view q = trim_semantic_query(query);
    // Also turns away an empty query and one made up of digits or punctuation.
    if (!has_alphabetic(q)) return false;
    if (q.find("://") != std::string_view::npos) return false;
    if (q.size() >= 4 && (q[0] | 0x20) == 'w' && (q[1] | 0x20) == 'w' && (q[2] | 0x20) == 'w' && q[3] == '.')
        return false;
    // One such character anywhere refuses the whole query, so "C#" and "and/or" are not eligible
    // either.
    if (q.find_first_of("#&/=?@\\_") != std::string_view::npos) return false;
    for (std::string_view token : util::split_white_space(q))
        if (token_refused(token)) return false;
    return true;
}

// Trims just as the eligibility test does, so the text embedded is the text that was judged.
std::string search_query_input(std::string_view query) { return "query: " + std::string(trim_semantic_query(query)); }

std::optional<std::string> search_passage_input(std::string_view title, std::string_view content) {
    const std::string_view t = util::trim_white_space(title);
    if (t.empty()) return std::nullopt;
    std::string out = "passage: ";
    out += t;
    out += '\n';
    out += first_chars(content, kPassageContentChars);
    return out;
}

util::Result<std::vector<float>> embed_search_query(std::string_view query) {
    if (!is_semantic_query_eligible(query)) return util::err(kNotEligibleText);
    return embeddings::embed_text(search_query_input(query));
}

InteractiveEmbeddingGuard::InteractiveEmbeddingGuard() { g_active_interactive.fetch_add(1); }
InteractiveEmbeddingGuard::~InteractiveEmbeddingGuard() { g_active_interactive.fetch_sub(1); }
uint64_t active_interactive_embeddings() { return g_active_interactive.load(); }

runtime::Task<util::Result<std::vector<float>>> embed_search_query_async(std::string query) {
    // In this frame: destroying the frame (the caller dropped, or the
    // runtime stopped, while the embedding ran) gives the count back too.
    InteractiveEmbeddingGuard counted;
    if (!is_semantic_query_eligible(query)) co_return util::err(kNotEligibleText);
    // Kept in this frame until the await ends: an embedder that is a coroutine lambda reads its
    // captures from the function object while it runs.
    const testing::QueryEmbedder embed = query_embedder();
    auto embedding = embed(search_query_input(query));
    co_return co_await std::move(embedding);
}

// An empty function brings the process-wide model back, since query_embedder falls through to it.
void testing::set_query_embedder(QueryEmbedder embedder) {
    std::lock_guard lk(g_embedder_mu);
    g_query_embedder = std::move(embedder);
}

// With no searchable clips at all, 0 of 0 counts as ready and the assertion succeeds.
util::Status assert_library_search_index_ready(db::Connection& conn) {
    TRY_ASSIGN(LibrarySearchIndexStatus s, library_search_index_status(conn));
    if (s.phase == LibrarySearchIndexPhase::Ready) return util::ok();
    return util::err(std::string(kNotReadyCode) + ": " + std::to_string(s.processed) + "/" + std::to_string(s.total));
}

void fill_library_search(tags::LibrarySearch& search) {
    search.is_semantic_query_eligible = [](std::string_view q) { return is_semantic_query_eligible(q); };
    search.assert_library_search_index_ready = [](db::Connection& conn) {
        return assert_library_search_index_ready(conn);
    };
    search.embed_search_query = [](std::string q) { return embed_search_query_async(std::move(q)); };
}

// ---- index side -------------------------------------------------------

namespace {

// The status counted once per state of the tables it reads: the count walks
// every clip's title, and a search asks for it each time.
struct CachedStatus {
    // The state of the tables the status was counted under; a later call compares it with the
    // current marks before trusting the status.
    db::derived::Marks marks;
    LibrarySearchIndexStatus status;
};

util::Result<LibrarySearchIndexStatus> count_index_status(db::Connection& conn);

}  // namespace

util::Result<LibrarySearchIndexStatus> library_search_index_status(db::Connection& conn) {
    if (!db::derived::accelerated()) return count_index_status(conn);
    // The marks are read before the count, so the entry never claims a newer state than the one
    // counted. Without marks or a slot the status is counted directly and not kept, and a failed
    // count leaves the old entry in place.
    auto marks = db::derived::marks(conn);
    std::shared_ptr<void>* slot = marks.ok() ? db::derived::slot(conn, db::derived::Slot::SearchIndexStatus) : nullptr;
    if (!slot) return count_index_status(conn);
    // The slot holds an untyped pointer and this cast is unchecked, so nothing but a CachedStatus
    // may be stored under SearchIndexStatus.
    if (auto* c = static_cast<CachedStatus*>(slot->get()); c && c->marks.same_search_vectors(*marks)) return c->status;
    TRY_ASSIGN(LibrarySearchIndexStatus s, count_index_status(conn));
    *slot = std::make_shared<CachedStatus>(CachedStatus{*marks, s});
    return s;
}

namespace {

util::Result<LibrarySearchIndexStatus> count_index_status(db::Connection& conn) {
    LibrarySearchIndexStatus s;
    TRY_ASSIGN(db::Statement st, conn.prepare(kStatusQuery));
    TRY_STATUS(st.bind(1, embeddings::LIBRARY_SEARCH_MODEL_KEY));
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        if (util::trim_white_space(st.column_text(0)).empty()) continue;
        ++s.total;
        if (st.column_int64(1) != 0) ++s.processed;
    }
    // Yields Building or Ready; Failed is set by failed_status alone. The two counts are equal
    // also when both are 0.
    s.phase = s.processed == s.total ? LibrarySearchIndexPhase::Ready : LibrarySearchIndexPhase::Building;
    return s;
}

}  // namespace

util::Result<LibrarySearchIndexStatus> settle_search_index_status(db::Connection& conn, uint64_t run_id) {
    TRY_ASSIGN(LibrarySearchIndexStatus s, library_search_index_status(conn));
    if (s.phase == LibrarySearchIndexPhase::Ready) {
        // Vectors of an older search recipe go once the current one covers
        // every searchable clip, so searches never lack a vector meanwhile.
        TRY_ASSIGN(int64_t dropped, conn.execute("DELETE FROM library_search_embeddings WHERE model <> ?1",
                                                 embeddings::LIBRARY_SEARCH_MODEL_KEY));
        if (dropped > 0)
            logging::info(kTarget, "Dropped search vectors of an older model key", {logging::num("rows", dropped)});
        // Read again because the delete changed the table, so the status returned describes what
        // is left.
        TRY_ASSIGN(s, library_search_index_status(conn));
    }
    // Stamped on this copy, which leaves the cached status with run id 0.
    s.run_id = run_id;
    return s;
}

util::Result<std::vector<SearchIndexDocument>> load_missing_documents(db::Connection& conn, size_t limit) {
    return load_missing(conn, limit, nullptr, nullptr);
}

util::Result<bool> save_embedding_if_source_is_current(db::Connection& conn, const SearchIndexDocument& doc,
                                                       std::span<const float> vector) {
    // Must outlive the statement, which is given a pointer to these bytes. Being declared first,
    // it is destroyed last.
    const std::string bytes = embeddings::serialize_f32_le(vector);
    // Cached because the build runs this once for each clip in a batch.
    TRY_ASSIGN(db::Statement st, conn.prepare_cached(kSaveIfCurrent));
    TRY_STATUS(st.bind(1, doc.id));
    TRY_STATUS(st.bind(2, embeddings::LIBRARY_SEARCH_MODEL_KEY));
    TRY_STATUS(st.bind(3, static_cast<int64_t>(vector.size())));
    TRY_STATUS(st.bind_blob(4, bytes.data(), bytes.size()));
    TRY_STATUS(st.bind(5, doc.title));
    TRY_STATUS(st.bind(6, doc.content));
    TRY_STATUS(st.run());
    // A new row and an overwritten one both count as 1 change; 0 means the clip no longer matched
    // the document.
    return conn.changes() == 1;
}

void emit_status(lib::App& app, const LibrarySearchIndexStatus& status) {
    if (auto failed = app.try_emit(kStatusEvent, to_json(status)))
        logging::warn(kTarget, "Failed to emit Library search index status", {logging::str("error", *failed)});
}

util::Result<LibrarySearchIndexStatus> get_library_search_index_status(const db::ClipsState& state) {
    auto db = state.lock();
    return library_search_index_status(*db);
}

// The exiting and emit functions hold a reference to the app, so the environment must not outlive
// it. A model already loaded answers the availability test without a look at the cache directory.
BuildEnvironment app_build_environment(lib::App& app) {
    BuildEnvironment env;
    env.embed = [](std::vector<std::string> texts) { return embeddings::embed_texts_batch_async(std::move(texts)); };
    env.model_available = [] {
        return embeddings::embedding_model_is_loaded() ||
               embeddings::model_cache_is_available(embeddings::get_model_cache_dir());
    };
    env.exiting = [&app] { return app.exiting(); };
    env.emit = [&app](const LibrarySearchIndexStatus& s) { emit_status(app, s); };
    return env;
}

// Exit is noticed only while waiting; with no interactive embedding in flight this succeeds at
// once. It reserves nothing, so a query may start embedding right after it returns.
runtime::Task<util::Status> yield_to_interactive_embeddings(const BuildEnvironment& env) {
    while (active_interactive_embeddings() != 0) {
        if (env.exiting()) co_return util::err(kExitText);
        co_await runtime::sleep_for(env.interactive_poll);
    }
    co_return util::ok();
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

runtime::Task<util::Result<LibrarySearchIndexStatus>> build_library_search_index(const db::ClipsState& state,
                                                                                 const BuildEnvironment& env,
                                                                                 uint64_t run_id) {
    // Ids whose save stored nothing, with the fingerprint of the text they
    // were embedded from: loaded again unchanged, they would be embedded
    // and refused again for ever (a title SQLite holds as a BLOB never
    // equals the text read back). An edit changes the fingerprint.
    auto refused = std::make_shared<std::map<int64_t, uint64_t>>();
    auto warned = std::make_shared<std::map<int64_t, bool>>();
    // Runs inside the loading job on a pool thread while this coroutine awaits it, so the map is
    // not written at the same time. Shared ownership keeps the map alive for a job that outlasts
    // the frame.
    SkipTest skip = [refused](const SearchIndexDocument& d) {
        auto it = refused->find(d.id);
        return it != refused->end() && it->second == fingerprint(d);
    };

    // Leaves only through co_return. With 100 clips missing, the first pass loads 64 and embeds 8
    // batches, the second loads 36 and embeds 5, the last of 4 clips, and the third finds nothing
    // and settles.
    for (;;) {
        if (env.exiting()) co_return util::err(kExitText);

        auto skipped = std::make_shared<std::vector<int64_t>>();
        auto loading = locked_step(state, [skip, skipped](db::Connection& conn) {
            return load_missing(conn, kLoadWindow, skip, skipped.get());
        });
        TRY_ASSIGN_CO(std::vector<SearchIndexDocument> window, co_await std::move(loading));
        for (int64_t id : *skipped) {
            if ((*warned)[id]) continue;
            (*warned)[id] = true;
            logging::warn(kTarget, "Skipping clip whose search vector could not be stored",
                          {logging::num("clip_id", id), logging::num("run_id", run_id)});
        }

        // Either nothing is missing or what is missing was all skipped; the settled status tells
        // which. Skipped clips left over end the run, as another pass would skip them again, and
        // the lowest id is named in the error.
        if (window.empty()) {
            auto settling = locked_step(state, [run_id](db::Connection& conn) {
                return settle_search_index_status(conn, run_id);
            });
            TRY_ASSIGN_CO(LibrarySearchIndexStatus settled, co_await std::move(settling));
            if (settled.phase == LibrarySearchIndexPhase::Ready) co_return settled;
            if (!skipped->empty()) {
                co_return util::err("Clip " + std::to_string(*std::min_element(skipped->begin(), skipped->end())) +
                                    " could not be indexed");
            }
            // A clip came in between the two reads.
            co_await runtime::sleep_for(std::chrono::milliseconds(0));
            continue;
        }

        // Similar lengths side by side: a batch is padded to its longest text.
        struct Item {
            SearchIndexDocument doc;
            std::string passage;
            size_t length;
        };
        std::vector<Item> items;
        items.reserve(window.size());
        for (auto& doc : window) {
            std::optional<std::string> passage = search_passage_input(doc.title, doc.content);
            if (!passage) co_return util::err("Clip " + std::to_string(doc.id) +
                                              " became ineligible while preparing search input");
            // Measured before the passage is moved into the item.
            const size_t length = util::char_count(*passage);
            items.push_back(Item{std::move(doc), std::move(*passage), length});
        }
        // Stable, so passages of equal length stay in ascending id order.
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.length < b.length; });

        for (size_t start = 0; start < items.size(); start += kBatchSize) {
            // Asked before each batch and not once per window, so a query waits behind at most the
            // batch already running.
            TRY_STATUS_CO(co_await yield_to_interactive_embeddings(env));
            const size_t end = std::min(items.size(), start + kBatchSize);
            // Shared with the storing job and needed again afterwards for the fingerprints.
            auto docs = std::make_shared<std::vector<SearchIndexDocument>>();
            std::vector<std::string> passages;
            for (size_t k = start; k < end; ++k) {
                docs->push_back(items[k].doc);
                passages.push_back(items[k].passage);
            }
            auto embedding = env.embed(std::move(passages));
            TRY_ASSIGN_CO(std::vector<std::vector<float>> vectors, co_await std::move(embedding));
            // The storing job indexes the vectors by document position, so a short answer would be
            // read past its end and a wrong count leaves the pairing unknown.
            if (vectors.size() != docs->size())
                co_return util::err("Embedding batch size mismatch: expected " + std::to_string(docs->size()) +
                                    ", received " + std::to_string(vectors.size()));
            // The embedding may have taken long. Leaving here drops this batch's vectors, and its
            // clips are simply still missing in the next run.
            if (env.exiting()) co_return util::err(kExitText);

            auto shared_vectors = std::make_shared<std::vector<std::vector<float>>>(std::move(vectors));
            auto storing = locked_step(state, [docs, shared_vectors](db::Connection& conn)
                                                  -> util::Result<std::vector<int64_t>> {
                std::vector<int64_t> not_stored;
                // One transaction for the batch. A refused save is no error and the others are
                // still committed, while a database error returns before the commit.
                TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
                for (size_t k = 0; k < docs->size(); ++k) {
                    TRY_ASSIGN(bool stored, save_embedding_if_source_is_current(conn, (*docs)[k], (*shared_vectors)[k]));
                    if (!stored) not_stored.push_back((*docs)[k].id);
                }
                TRY_STATUS(tx.commit());
                return not_stored;
            });
            TRY_ASSIGN_CO(std::vector<int64_t> not_stored, co_await std::move(storing));
            // A clip edited during the embedding lands here too, but its new text has another
            // fingerprint, so the next pass loads it again. Only a clip with unchanged text is
            // skipped.
            for (int64_t id : not_stored) {
                for (const auto& d : *docs)
                    if (d.id == id) (*refused)[id] = fingerprint(d);
            }

            // After the last batch this can already say ready, so a listener may receive that
            // phase here and once more from prepare_library_search_index.
            auto reading = locked_step(state, [](db::Connection& conn) { return library_search_index_status(conn); });
            TRY_ASSIGN_CO(LibrarySearchIndexStatus progress, co_await std::move(reading));
            progress.run_id = run_id;
            env.emit(progress);

            // Gives other users of the connection and the model a turn between batches; exit is
            // tested again right after the pause.
            co_await runtime::sleep_for(env.batch_pause);
            if (env.exiting()) co_return util::err(kExitText);
        }
    }
}

// State and environment are taken by value because the build loop holds references to them, which
// stay valid in this frame across every suspension.
runtime::Task<util::Result<LibrarySearchIndexStatus>> prepare_library_search_index(db::ClipsState state,
                                                                                    BuildEnvironment env) {
    auto locking = build_gate().lock();
    // Held until the frame ends. A second call waits here, then settles and, if the first one
    // completed the index, returns ready without building. Run ids are drawn after the gate, so
    // they rise in the order the runs start.
    runtime::AsyncMutex::Guard gate = co_await std::move(locking);
    const uint64_t run_id = g_next_run_id.fetch_add(1);

    auto settling =
        locked_step(state, [run_id](db::Connection& conn) { return settle_search_index_status(conn, run_id); });
    TRY_ASSIGN_CO(LibrarySearchIndexStatus settled, co_await std::move(settling));
    if (settled.phase == LibrarySearchIndexPhase::Ready) {
        env.emit(settled);
        co_return settled;
    }
    // Tested only after the ready case, so a complete index can be confirmed with no model
    // present.
    if (!env.model_available()) {
        env.emit(failed_status(settled, run_id, kModelUnavailableText));
        co_return util::err(kModelUnavailableText);
    }

    logging::info(kTarget, "Preparing Library semantic search index",
                  {logging::num("run_id", run_id), logging::num("processed", settled.processed),
                   logging::num("total", settled.total)});
    env.emit(settled);
    auto building = build_library_search_index(state, env, run_id);
    util::Result<LibrarySearchIndexStatus> built = co_await std::move(building);
    if (built.ok()) {
        logging::info(kTarget, "Library semantic search index ready",
                      {logging::num("run_id", run_id), logging::num("total", built->total)});
        env.emit(*built);
        co_return built;
    }

    const std::string text = built.error();
    // Counted afresh because batches stored before the failure stay: a run that began at 10 of 100
    // and stored three full batches reports 34 of 100.
    auto reading = locked_step(state, [](db::Connection& conn) { return library_search_index_status(conn); });
    util::Result<LibrarySearchIndexStatus> now = co_await std::move(reading);
    // Stays at 0 of 0 when the read fails, so the failed status still goes out with the original
    // error text.
    LibrarySearchIndexStatus counts;
    if (now.ok()) {
        counts = *now;
    } else {
        logging::warn(kTarget, "Failed to read Library search index status after build failure",
                      {logging::num("run_id", run_id), logging::str("error", now.error())});
    }
    env.emit(failed_status(counts, run_id, text));
    co_return util::err(text);
}

namespace {

// Runs synchronously and takes the connection lock, so it can wait for a build's current database
// step but not for its embedding.
lib::Reply status_command(lib::Invocation& inv) {
    auto state = inv.state<db::ClipsState>();
    util::Result<LibrarySearchIndexStatus> s = get_library_search_index_status(*state);
    if (!s.ok()) return lib::err_reply(s.error());
    return lib::ok_ordered(to_json(*s));
}

// Holding the invocation in this frame keeps it alive while the run uses the app reference taken
// from it.
runtime::Task<lib::Reply> prepare_command(std::shared_ptr<lib::Invocation> inv) {
    auto state = inv->state<db::ClipsState>();
    auto preparing = prepare_library_search_index(*state, app_build_environment(inv->app()));
    util::Result<LibrarySearchIndexStatus> s = co_await std::move(preparing);
    if (!s.ok()) co_return lib::err_reply(s.error());
    co_return lib::ok_ordered(to_json(*s));
}

}  // namespace

#pragma GCC diagnostic pop

// The quoted names are what callers invoke, so renaming one breaks them. Preparing is attached as
// async because it suspends for the gate, the model and the pauses.
FARROWLUNE_COMMANDS(register_search_index_commands) {
    table.attach_sync("get_library_search_index_status", status_command);
    table.attach_async("prepare_library_search_index", prepare_command);
}

}  // namespace clips::search_index
