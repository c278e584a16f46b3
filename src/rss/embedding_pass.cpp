/*
 * Finds feed items without a usable embedding, has the model embed them in batches, stores the
 * vectors and, when a profile is present, writes interest scores; items embedded earlier but never
 * scored are scored on the way. The command, the feed path's seam and direct callers all enter
 * through guarded_pass, which lets one pass run at a time and repeats it when a request came too
 * late to be seen. Database and scoring work runs on blocking threads under the connection lock,
 * which is not held while the model works. The embedder and scorer are replaceable, and a running
 * pass keeps the pair it started with.
 */
#include "rss/embedding_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "rss/seams.h"

namespace rss {

// The newline is there even without a summary: the title "A" alone gives "A\n". Stored vectors
// were made from this exact form and are not recomputed while usable, so a changed form would mix
// two kinds of vectors under one model key.
std::string feed_item_feature_text(const std::string& title, const std::optional<std::string>& summary) {
    return title + "\n" + summary.value_or("");
}

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;

constexpr std::string_view kTarget = "farrowlune::rss";

// EMBEDDING_IN_PROGRESS
std::atomic<bool> g_in_progress{false};
// Set by every caller before it tries for the flag, cleared by the running
// pass before each selection. Still set when the pass ends means a caller
// came after the last selection and returned at once: its items are not
// seen yet, so the pass runs once more.
std::atomic<bool> g_work_requested{false};

// The default embedder, which forwards to the embeddings module. The two model checks are separate
// because guarded_pass accepts either a loaded model or a complete cache.
class LocalModel final : public PassEmbedder {
public:
    bool model_is_loaded() override { return embeddings::embedding_model_is_loaded(); }
    bool model_is_cached() override { return embeddings::model_cache_is_available(embeddings::get_model_cache_dir()); }
    runtime::Task<util::Result<std::vector<std::vector<float>>>> embed_batch(std::vector<std::string> texts) override {
        return embeddings::embed_texts_batch_async(std::move(texts));
    }
    runtime::Task<util::Result<std::vector<float>>> embed_one(std::string text) override {
        return embeddings::embed_text_async(std::move(text));
    }
};

// Until the interest profile plugs in its scorer: no centroids, no scores.
class NoProfile final : public FeedItemScorer {
public:
    // A null pointer inside a successful result means no profile. run_pass then turns scoring off,
    // so score below is not reached through it.
    util::Result<std::shared_ptr<const PassCentroids>> load_centroids(Connection&) override {
        return std::shared_ptr<const PassCentroids>();
    }
    util::Result<std::vector<ItemScore>> score(Connection&, const std::vector<int64_t>&, const PassCentroids&) override {
        return std::vector<ItemScore>{};
    }
};

// The mutex guards both pointers. A pass copies them once at its start, so replacing one affects
// later passes only and the old object lives until its last user is done.
struct Installed {
    std::mutex mu;
    std::shared_ptr<PassEmbedder> embedder;
    std::shared_ptr<FeedItemScorer> scorer;
};

Installed& installed() {
    // Built on first use, so a setter called during another file's static initialisation already
    // finds it.
    static Installed s;
    return s;
}

std::shared_ptr<PassEmbedder> current_embedder() {
    std::lock_guard lk(installed().mu);
    // The default is created on demand under the lock. Setting a null embedder therefore brings
    // the default back at the next pass; the scorer works the same way.
    if (!installed().embedder) installed().embedder = std::make_shared<LocalModel>();
    return installed().embedder;
}

std::shared_ptr<FeedItemScorer> current_scorer() {
    std::lock_guard lk(installed().mu);
    if (!installed().scorer) installed().scorer = std::make_shared<NoProfile>();
    return installed().scorer;
}

bool app_exiting(lib::App& app) {
    auto flag = app.state().get<lib::AppExiting>();
    // Without a registered exit flag the app counts as running.
    return flag && flag->get();
}

void emit_progress(lib::App& app, uint64_t processed, uint64_t total) {
    try {
        app.emit("feed-items-scored", {{"processed", processed}, {"total", total}});
    } catch (...) {
        // A failed emission changes nothing of the pass.
    }
}

struct PendingItem {
    int64_t id = 0;
    std::string title;
    std::optional<std::string> summary;
};

// A struct for a single id because IdWalk reads the id member of whatever row type it walks.
struct ScoreCandidate {
    int64_t id = 0;
};

// Which ids a pass has already taken, as the ranges it has not: everything
// above the highest id seen (arrivals), and ranges below it that a selection
// stopped short of. A selection reads only untaken ranges, newest first, so
// no id is selected twice and no row is scanned twice: a back-fill stays
// linear instead of rescanning what earlier batches took.
template <class Row>
class IdWalk {
public:
    // Up to `limit` rows, highest ids first. `query(lo, hi, n)` returns at
    // most n rows with lo < id <= hi, highest first.
    template <class Query>
    util::Result<std::vector<Row>> take(int64_t limit, Query&& query) {
        constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
        // Arrivals come first: everything above the highest id taken so far. On the first call
        // m_top is the lowest integer, so this range covers the whole table.
        TRY_ASSIGN(std::vector<Row> out, query(m_top, kMax, limit));
        if (!out.empty()) {
            // A full answer may have left rows beneath it, so the gap is kept, and it must be
            // noted before m_top moves. With limit 3 and ids 1 to 10, the first call takes 10, 9,
            // 8 and keeps the range up to 7. If 11 then arrives, the next call takes 11 from the
            // top and 7, 6 from the gap, which shrinks to end at 5. Inserting at the front keeps
            // the ranges highest first.
            if (static_cast<int64_t>(out.size()) == limit) m_below.insert(m_below.begin(), {m_top, out.back().id - 1});
            m_top = out.front().id;
        }
        while (static_cast<int64_t>(out.size()) < limit && !m_below.empty()) {
            auto [lo, hi] = m_below.front();
            int64_t need = limit - static_cast<int64_t>(out.size());
            TRY_ASSIGN(std::vector<Row> rows, query(lo, hi, need));
            // Fewer rows than asked for means the range is exhausted. Otherwise at least one row
            // came back, as need is at least 1, so back() is valid and the range shrinks to below
            // it.
            if (static_cast<int64_t>(rows.size()) < need) m_below.erase(m_below.begin());
            else m_below.front().second = rows.back().id - 1;
            for (auto& r : rows) out.push_back(std::move(r));
        }
        return out;
    }

private:
    int64_t m_top = std::numeric_limits<int64_t>::min();  // ids above it are untaken
    std::vector<std::pair<int64_t, int64_t>> m_below;     // untaken (lo, hi], highest first
};

const std::string& model_key() { return embeddings::FEATURE_MODEL_KEY; }

// An item is pending when it has no row for this model or when its row fails the usable condition.
// The parameter numbers are shared with the unscored selection, since select_range binds both the
// same way: model, low id, high id, limit.
std::string sql_pending_selection() {
    return "SELECT f.id, f.title, f.summary FROM feed_items f WHERE f.id > ?2 AND f.id <= ?3 AND NOT EXISTS ("
           "SELECT 1 FROM feed_item_embeddings e WHERE e.feed_item_id = f.id AND e.model = ?1 AND " +
           std::string(embeddings::kUsableEmbeddingCondition) + ") ORDER BY f.id DESC LIMIT ?4";
}

// Takes items that already have a usable vector but no score, for example those embedded before a
// profile existed. A written score removes the item from this set.
std::string sql_unscored_selection() {
    return "SELECT f.id FROM feed_items f JOIN feed_item_embeddings e ON e.feed_item_id = f.id AND e.model = ?1 "
           "WHERE f.interest_score IS NULL AND " +
           std::string(embeddings::kUsableEmbeddingCondition) + " AND f.id > ?2 AND f.id <= ?3 ORDER BY f.id DESC LIMIT ?4";
}

template <class Row, class Map>
util::Result<std::vector<Row>> select_range(Connection& conn, const std::string& sql, int64_t lo, int64_t hi, int64_t n,
                                            Map&& map, const char* prepare_error, const char* read_error) {
    auto st = conn.prepare(sql);
    if (!st.ok()) return util::err(std::string(prepare_error) + st.error());
    // The bind order must match ?1 to ?4 in both selections. A bind failure is reported with the
    // prepare text, and an error on a later row drops the rows already read.
    auto bound = st->bind_all(model_key(), lo, hi, n);
    if (!bound.ok()) return util::err(std::string(prepare_error) + bound.error());
    std::vector<Row> rows;
    for (;;) {
        auto row = st->step();
        if (!row.ok()) return util::err(std::string(read_error) + row.error());
        if (!*row) break;
        rows.push_back(map(*st));
    }
    return rows;
}

// What one validated model answer is.
enum class Kind { Usable, Zero };

// The kind is settled once, when the answer arrives, so that storing and scoring agree on which
// items have a real vector.
struct Embedded {
    int64_t id = 0;
    Kind kind = Kind::Usable;
    std::vector<float> vector;
};

// Why a vector the model returned cannot be stored, if it cannot.
std::optional<std::string> vector_problem(const std::vector<float>& v) {
    if (v.size() != embeddings::EMBEDDING_DIM)
        return "model returned " + std::to_string(v.size()) + " values, expected " +
               std::to_string(embeddings::EMBEDDING_DIM);
    // Has to run before kind_of: a NaN makes the norm NaN, which is not below the limit, so the
    // vector would pass as usable.
    for (float x : v)
        if (!std::isfinite(x)) return std::string("model returned a non-finite value");
    return std::nullopt;
}

Kind kind_of(const std::vector<float>& v) {
    // Summed in double because the square of a very large or very small float can leave the float
    // range. A vector whose only non-zero value is 1e-7 has the norm 1e-7 and counts as zero; with
    // 0.001 it is usable.
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum) < 1e-6 ? Kind::Zero : Kind::Usable;
}

// Stores the vectors in one transaction: the ids stored (an item deleted
// meanwhile is skipped). Any failure stores nothing.
util::Result<std::vector<int64_t>> store_embeddings(Connection& conn, const std::vector<Embedded>& items, int64_t now) {
    auto failed = [](const std::string& e) {
        logging::error(kTarget, "Batch INSERT transaction failed", {logging::str("error", e)});
        return util::err(e);
    };
    auto tx = clips::db::Transaction::begin(conn);
    if (!tx.ok()) {
        logging::error(kTarget, "Failed to BEGIN TRANSACTION for batch INSERT", {logging::str("error", tx.error())});
        return failed(tx.error());
    }
    std::vector<int64_t> stored;
    {
        // WHERE EXISTS turns a vanished item into an insert of no rows instead of an orphan or an
        // error. The enclosing block destroys the statement before the commit.
        auto st = conn.prepare(
            "INSERT OR REPLACE INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) "
            "SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM feed_items WHERE id = ?1)");
        if (!st.ok()) return failed(st.error());
        const std::vector<float> zeros(embeddings::EMBEDDING_DIM, 0.0f);
        for (const Embedded& item : items) {
            // A zero answer is stored as exact zero bytes, the form every
            // reader counts as no vector.
            std::string bytes = embeddings::serialize_f32_le(item.kind == Kind::Zero ? zeros : item.vector);
            // Each step runs only if the one before succeeded, so s holds the first error.
            // Parameters 1 to 3 are bound together, then the blob as 4 and the time as 5.
            util::Status s = st->reset();
            if (s.ok()) s = st->bind_all(item.id, model_key(), static_cast<int64_t>(embeddings::EMBEDDING_DIM));
            if (s.ok()) s = st->bind_blob(4, bytes.data(), bytes.size());
            if (s.ok()) s = st->bind(5, now);
            if (s.ok()) s = st->run();
            if (!s.ok()) {
                logging::error(kTarget, "Failed to persist feed item embedding",
                               {logging::str("error", s.error()), logging::num("id", item.id)});
                return failed(s.error());
            }
            // An item that no longer exists changes no row and is left out: three answers with one
            // item deleted give two ids. The caller scores and counts from this list.
            if (conn.changes() > 0) stored.push_back(item.id);
        }
    }
    auto committed = tx->commit();
    if (!committed.ok()) {
        logging::error(kTarget, "Failed to COMMIT batch INSERT", {logging::str("error", committed.error())});
        return failed(committed.error());
    }
    return stored;
}

// Scores the ids and writes the finite scores; the number written.
util::Result<uint64_t> score_and_write(Connection& conn, FeedItemScorer& scorer, const std::vector<int64_t>& ids,
                                       const PassCentroids& centroids) {
    // The scorer may return fewer scores than it was given ids, and non-finite ones are dropped
    // when writing, so the result can be below ids.size().
    TRY_ASSIGN(std::vector<ItemScore> scores, scorer.score(conn, ids, centroids));
    return write_feed_item_scores(conn, scores);
}

std::string item_text(const PendingItem& item) { return feed_item_feature_text(item.title, item.summary); }

// Clears the flag however the block is left, an exception included. Without this, one failed pass
// would block all later ones.
struct InProgressReset {
    ~InProgressReset() { g_in_progress.store(false); }
};

struct Selection {
    std::vector<PendingItem> to_embed;
    std::vector<int64_t> to_score;
};

// The pass proper, entered with the flag held.
runtime::Task<void> run_pass(lib::App& app, ClipsState state, std::shared_ptr<PassEmbedder> embedder,
                             std::shared_ptr<FeedItemScorer> scorer) {
    logging::debug(kTarget, "Starting global feed item embedding generation and scoring...");

    // The centroids first: without a profile there is nothing to score, so
    // the unscored items are no work of this pass.
    auto load = [state, scorer]() -> std::shared_ptr<const PassCentroids> {
        auto db = state.lock();
        auto loaded = scorer->load_centroids(*db);
        // A failed load, a null pointer and an empty set are treated alike: the pass still embeds
        // but scores nothing.
        if (!loaded.ok() || !*loaded || (*loaded)->size() == 0) return nullptr;
        return *loaded;
    };
    auto load_task = runtime::spawn_blocking(load);
    std::shared_ptr<const PassCentroids> centroids = co_await std::move(load_task);

    bool scoring = centroids != nullptr;
    auto count = [state, scoring]() -> uint64_t {
        auto db = state.lock();
        std::string usable(embeddings::kUsableEmbeddingCondition);
        auto unembedded = db->query_scalar<int64_t>(
            "SELECT COUNT(*) FROM feed_items f WHERE NOT EXISTS (SELECT 1 FROM feed_item_embeddings e "
            "WHERE e.feed_item_id = f.id AND e.model = ?1 AND " + usable + ")",
            model_key());
        // The total serves progress only, so a failed count becomes 0 and the work goes on. It is
        // taken once, and items arriving during the pass are not in it.
        uint64_t total = unembedded.ok() ? static_cast<uint64_t>(*unembedded) : 0;
        if (scoring) {
            auto unscored = db->query_scalar<int64_t>(
                "SELECT COUNT(*) FROM feed_items f JOIN feed_item_embeddings e ON e.feed_item_id = f.id "
                "AND e.model = ?1 WHERE f.interest_score IS NULL AND " + usable,
                model_key());
            if (unscored.ok()) total += static_cast<uint64_t>(*unscored);
        }
        return total;
    };
    auto count_task = runtime::spawn_blocking(count);
    const uint64_t total = co_await std::move(count_task);
    uint64_t processed = 0;
    if (total > 0) {
        logging::info(kTarget, "Starting embedding/scoring processing", {logging::num("total_pending", total)});
        emit_progress(app, processed, total);
    }

    // The walks must outlive a single batch to remember what was taken, and the selection runs on
    // another thread, hence shared ownership. They start anew with each pass, which is how an item
    // that failed gets another try.
    auto embed_walk = std::make_shared<IdWalk<PendingItem>>();
    auto score_walk = std::make_shared<IdWalk<ScoreCandidate>>();
    // Ids the embedding path took, so the score-only path never takes them again.
    auto embedded_here = std::make_shared<std::unordered_set<int64_t>>();

    for (;;) {
        if (app_exiting(app)) {
            logging::info(kTarget, "Stopping embedding/scoring processing because app is exiting");
            break;
        }
        // Cleared before the selection, not after it: a request that arrives while the query runs
        // then leaves the flag set and leads to another pass, where clearing afterwards would
        // erase it.
        g_work_requested.store(false);

        auto select = [state, scoring, embed_walk, score_walk, embedded_here]() -> util::Result<Selection> {
            Selection sel;
            {
                // The lock is held for this selection alone and taken again for the next one, so
                // other users of the connection can get in between.
                auto db = state.lock();
                const std::string sql = sql_pending_selection();
                auto taken = embed_walk->take(kEmbeddingBatchSize, [&](int64_t lo, int64_t hi, int64_t n) {
                    return select_range<PendingItem>(
                        *db, sql, lo, hi, n,
                        [](const Statement& st) {
                            return PendingItem{st.column_int64(0), st.column_text(1), st.column_opt_text(2)};
                        },
                        "Failed to prepare global embedding selection query: ",
                        "Failed to fetch pending feed items globally: ");
                });
                // Failing to select items to embed ends the pass. A failed score selection below
                // is only logged, and the batch goes on with embedding alone.
                if (!taken.ok()) return util::err(taken.error());
                sel.to_embed = std::move(taken).value();
            }
            if (scoring) {
                auto db = state.lock();
                const std::string sql = sql_unscored_selection();
                auto taken = score_walk->take(kEmbeddingBatchSize, [&](int64_t lo, int64_t hi, int64_t n) {
                    return select_range<ScoreCandidate>(
                        *db, sql, lo, hi, n, [](const Statement& st) { return ScoreCandidate{st.column_int64(0)}; },
                        "Failed to prepare score-only selection query: ",
                        "Failed to collect score-only selection items: ");
                });
                if (!taken.ok()) {
                    logging::error(kTarget, taken.error());
                } else {
                    for (const auto& c : *taken)
                        if (!embedded_here->count(c.id)) sel.to_score.push_back(c.id);
                }
            }
            // Recorded once the score candidates are filtered, and before any embedding starts, so
            // later batches skip these ids whether or not their embedding succeeds.
            for (const auto& item : sel.to_embed) embedded_here->insert(item.id);
            return sel;
        };
        auto select_task = runtime::spawn_blocking(select);
        util::Result<Selection> selected = co_await std::move(select_task);
        if (!selected.ok()) {
            logging::error(kTarget, selected.error());
            co_return;
        }
        Selection sel = std::move(selected).value();
        if (sel.to_embed.empty() && sel.to_score.empty()) {
            logging::debug(kTarget, "No more pending items for embedding generation or scoring.");
            break;
        }
        logging::info(kTarget, "Processing pending items",
                      {logging::num("embedding_count", static_cast<uint64_t>(sel.to_embed.size())),
                       logging::num("score_only_count", static_cast<uint64_t>(sel.to_score.size()))});
        uint64_t stored = 0, written = 0, fail = 0;

        if (!sel.to_score.empty()) {
            // Shared because the blocking thread reads the ids while this coroutine needs their
            // number afterwards to count failures.
            auto ids = std::make_shared<std::vector<int64_t>>(std::move(sel.to_score));
            auto score = [state, scorer, centroids, ids] {
                auto db = state.lock();
                return score_and_write(*db, *scorer, *ids, *centroids);
            };
            auto score_task = runtime::spawn_blocking(score);
            util::Result<uint64_t> scored = co_await std::move(score_task);
            if (scored.ok()) {
                written += *scored;
                processed += *scored;
                // Ids without a finite score count as failed: 10 ids with 7 scores written add 7
                // to written and processed and 3 to fail.
                fail += ids->size() - *scored;
                emit_progress(app, processed, total);
            } else {
                logging::warn(kTarget, "Failed to batch score feed items (score-only path)",
                              {logging::str("error", scored.error())});
                fail += ids->size();
            }
        }

        if (!sel.to_embed.empty()) {
            std::vector<std::string> texts;
            texts.reserve(sel.to_embed.size());
            for (const auto& item : sel.to_embed) texts.push_back(item_text(item));

            // The texts are copied, not moved, because the single-item fallback below reads them
            // again.
            auto batch_task = embedder->embed_batch(texts);
            util::Result<std::vector<std::vector<float>>> batch = co_await std::move(batch_task);
            // The exit may have begun while the model was busy. The answer is dropped before any
            // write, so the items simply stay pending.
            if (app_exiting(app)) {
                logging::info(kTarget, "Stopping embedding/scoring processing after embedding batch because app is exiting");
                break;
            }

            // A batch answer is taken whole or not at all: a short or
            // malformed one is a failure, never paired up by position.
            std::optional<std::string> batch_error;
            if (!batch.ok()) {
                batch_error = batch.error();
            } else if (batch->size() != texts.size()) {
                // 31 vectors for 32 texts do not show which text was skipped, so pairing them by
                // index could store a vector under the wrong item.
                batch_error = "model returned " + std::to_string(batch->size()) + " vectors for " +
                              std::to_string(texts.size()) + " texts";
            } else {
                for (const auto& v : *batch)
                    if (auto problem = vector_problem(v)) {
                        batch_error = *problem;
                        break;
                    }
            }

            std::vector<Embedded> answers;
            if (!batch_error) {
                for (size_t i = 0; i < texts.size(); ++i) {
                    std::vector<float>& v = (*batch)[i];
                    // Braced initialisation evaluates from left to right, so kind_of reads the
                    // vector before the move empties it. Indexes match because the sizes were
                    // found equal above.
                    answers.push_back(Embedded{sel.to_embed[i].id, kind_of(v), std::move(v)});
                }
            } else {
                logging::warn(kTarget, "Batch embedding failed, falling back to single-item mode",
                              {logging::str("error", *batch_error)});
                bool exiting = false;
                // One text the model cannot handle would otherwise fail its whole batch; here it
                // costs only itself.
                for (size_t i = 0; i < texts.size(); ++i) {
                    auto one_task = embedder->embed_one(texts[i]);
                    util::Result<std::vector<float>> one = co_await std::move(one_task);
                    if (app_exiting(app)) {
                        // Leaving here discards the answers gathered so far, since the outer loop
                        // is left before anything is stored.
                        exiting = true;
                        break;
                    }
                    std::optional<std::string> problem = one.ok() ? vector_problem(*one) : one.error();
                    if (problem) {
                        // Nothing is stored: the item stays pending for a later pass.
                        logging::error(kTarget, "Single-item embedding also failed",
                                       {logging::str("error", *problem), logging::num("id", sel.to_embed[i].id)});
                        ++fail;
                        continue;
                    }
                    answers.push_back(Embedded{sel.to_embed[i].id, kind_of(*one), std::move(*one)});
                }
                if (exiting) {
                    logging::info(kTarget,
                                  "Stopping embedding/scoring processing after embedding batch because app is exiting");
                    break;
                }
            }

            if (!answers.empty()) {
                auto zero_count = static_cast<uint64_t>(
                    std::count_if(answers.begin(), answers.end(), [](const Embedded& e) { return e.kind == Kind::Zero; }));
                if (zero_count > 0)
                    logging::warn(kTarget, "Model returned zero vectors; stored as no embedding",
                                  {logging::num("count", zero_count)});
                // Both the storing thread and the failure count after it need the answers, so they
                // are shared.
                auto shared_answers = std::make_shared<std::vector<Embedded>>(std::move(answers));
                int64_t now = clips::db::now_unix_secs();
                // An empty scored means scoring was not attempted, because storing failed, there
                // is no profile or no usable vector was stored. That differs from an attempt that
                // returned an error.
                struct StoreOutcome {
                    util::Result<std::vector<int64_t>> stored = std::vector<int64_t>{};
                    std::optional<util::Result<uint64_t>> scored;
                };
                auto store = [state, scorer, centroids, shared_answers, now]() {
                    StoreOutcome out;
                    {
                        auto db = state.lock();
                        // The vectors are committed and the lock released before scoring takes it
                        // again. A scoring error therefore loses no embedding, and a later pass
                        // can pick those items up as unscored.
                        out.stored = store_embeddings(*db, *shared_answers, now);
                    }
                    if (!out.stored.ok() || !centroids) return out;
                    // Only real vectors are scored.
                    std::unordered_set<int64_t> zero;
                    for (const auto& e : *shared_answers)
                        if (e.kind == Kind::Zero) zero.insert(e.id);
                    std::vector<int64_t> usable;
                    // Starts from the stored ids, not the answers, so items deleted in the
                    // meantime are not scored.
                    for (int64_t id : *out.stored)
                        if (!zero.count(id)) usable.push_back(id);
                    if (usable.empty()) return out;
                    auto db = state.lock();
                    out.scored = score_and_write(*db, *scorer, usable, *centroids);
                    return out;
                };
                auto store_task = runtime::spawn_blocking(store);
                StoreOutcome outcome = co_await std::move(store_task);
                if (outcome.stored.ok()) {
                    stored += outcome.stored->size();
                    if (outcome.scored) {
                        if (outcome.scored->ok()) {
                            // The first star opens the optional, the second the result.
                            written += **outcome.scored;
                        } else {
                            logging::warn(kTarget, "Failed to batch score feed items",
                                          {logging::str("error", outcome.scored->error())});
                        }
                    }
                    // Counts items and not steps: 32 vectors stored and scored add 32 here,
                    // although success below becomes 64.
                    processed += outcome.stored->size();
                } else {
                    // The store is a single transaction, so its failure means that none of the
                    // answers was kept.
                    fail += shared_answers->size();
                }
                emit_progress(app, processed, total);
            }
        }

        uint64_t success = stored + written;
        if (success > 0) {
            logging::info(kTarget, "Batch embedding generation and scoring completed",
                          {logging::num("success", success), logging::num("fail", fail),
                           logging::num("processed", processed), logging::num("total", total)});
        }
        logging::info(kTarget, "Batch finished, checking for more...",
                      {logging::num("success", success), logging::num("fail", fail)});
        if (success == 0) {
            // A model outage or a broken scorer would fail every further
            // batch the same way; a later pass tries again.
            logging::warn(kTarget, "Batch stored nothing. Suspending embedding generation until the next pass.");
            break;
        }
        // A short gap between batches gives other work a turn at the connection lock.
        auto pause = runtime::sleep_for(std::chrono::milliseconds(10));
        co_await std::move(pause);
    }
    logging::info(kTarget, "Global embedding generation and scoring finished or suspended.");
}

runtime::Task<void> guarded_pass(lib::App& app, ClipsState state) {
    if (app_exiting(app)) {
        logging::info(kTarget, "Skipping embedding/scoring processing because app is exiting");
        co_return;
    }
    std::shared_ptr<PassEmbedder> embedder = current_embedder();
    // Both are fetched once and reused for every repeat in the loop below, so a replacement during
    // that time waits for the next call.
    std::shared_ptr<FeedItemScorer> scorer = current_scorer();
    // The pass never causes a download: without the loaded model it needs
    // the complete cache.
    if (!embedder->model_is_loaded() && !embedder->model_is_cached()) {
        logging::info(kTarget, "Skipping embedding/scoring processing because embedding model is not cached");
        co_return;
    }
    // Must come before the try for the flag. Set after a failed try, the running pass could check
    // for requests in between, find none and end, and the request would be lost.
    g_work_requested.store(true);
    // exchange returns the old value: true means another pass holds the flag and will see the
    // request just set.
    if (g_in_progress.exchange(true)) {
        logging::debug(kTarget, "Embedding generation already in progress, skipping duplicate call");
        co_return;
    }
    for (;;) {
        {
            // Its block ends before the request check below, so the flag is released first. With
            // the order reversed, a caller arriving between check and release would be turned away
            // with nobody left to serve it.
            InProgressReset reset;
            std::string thrown;
            // Exceptions stop here so that the check after the block still runs and a detached
            // pass does not end with one.
            try {
                auto pass = run_pass(app, state, embedder, scorer);
                co_await std::move(pass);
            } catch (const std::exception& e) {
                thrown = e.what();
            } catch (...) {
                thrown = "unknown exception";
            }
            if (!thrown.empty())
                logging::error(kTarget, "Embedding/scoring pass failed", {logging::str("error", thrown)});
        }
        // A caller that met this pass after its last selection has items
        // no selection saw; unless another pass has started since, run again.
        if (!g_work_requested.load() || app_exiting(app) || g_in_progress.exchange(true)) co_return;
    }
}

}  // namespace

// Returns the previous scorer so that the caller can put it back. A null argument restores the
// default at the next pass.
std::shared_ptr<FeedItemScorer> set_feed_item_scorer(std::shared_ptr<FeedItemScorer> scorer) {
    std::lock_guard lk(installed().mu);
    return std::exchange(installed().scorer, std::move(scorer));
}

// Takes effect from the next call to guarded_pass; the return value is null if no embedder was set
// or created yet.
std::shared_ptr<PassEmbedder> set_pass_embedder(std::shared_ptr<PassEmbedder> embedder) {
    std::lock_guard lk(installed().mu);
    return std::exchange(installed().embedder, std::move(embedder));
}

// A snapshot only: a pass can start or end right after the read.
bool embedding_pass_in_progress() { return g_in_progress.load(); }

util::Result<uint64_t> write_feed_item_scores(Connection& conn, const std::vector<ItemScore>& scores) {
    std::vector<const ItemScore*> finite;
    // An item with a NaN or infinite score keeps the value it has, so one not yet scored stays
    // open for a later pass.
    for (const auto& s : scores)
        if (std::isfinite(s.score)) finite.push_back(&s);
    // With nothing to write, no transaction is started.
    if (finite.empty()) return uint64_t{0};
    TRY_ASSIGN(auto tx, clips::db::Transaction::begin(conn));
    {
        // The block destroys the statement before the commit. An error inside returns early, with
        // the transaction uncommitted.
        TRY_ASSIGN(Statement st, conn.prepare("UPDATE feed_items SET interest_score = ?1 WHERE id = ?2"));
        for (const ItemScore* s : finite) {
            TRY_STATUS(st.reset());
            TRY_STATUS(st.bind_all(static_cast<double>(s->score), s->id));
            TRY_STATUS(st.run());
        }
    }
    TRY_STATUS(tx.commit());
    // Counts the updates run, not the rows changed.
    return static_cast<uint64_t>(finite.size());
}

// Completes when the pass and its repeats are done, or at once if another is running. Failures go
// to the log and not to the caller. The app is held by reference, so it must outlive the task.
runtime::Task<void> process_all_pending_embeddings_and_scores_internal(lib::App& app, ClipsState state) {
    return guarded_pass(app, std::move(state));
}

void spawn_background_embedding_generation(lib::App& app, ClipsState state) {
    // Counted for the exit, and never started once it has begun.
    (void)lib::spawn_detached(app, guarded_pass(app, std::move(state)));
}

namespace {

// Replies without waiting: ok means that the request was made, not that a pass ran or succeeded.
lib::Reply trigger_embedding_generation(lib::Invocation& inv) {
    spawn_background_embedding_generation(inv.app(), *inv.state<ClipsState>());
    return lib::ok_reply();
}

// The feed path runs the pass through its seam after new items arrive.
[[maybe_unused]] const bool g_installed = [] {
    // Runs during static initialisation, so the seam is filled before any command is handled, and
    // the feed code needs no direct call into this one.
    set_embedding_pass([](lib::App& app, ClipsState state) {
        return process_all_pending_embeddings_and_scores_internal(app, std::move(state));
    });
    return true;
}();

}  // namespace

FARROWLUNE_COMMANDS(register_embedding_pass_commands) {
    // The handler is a plain function that hands the work to a detached task, so it is attached as
    // blocking and not as async.
    table.attach_blocking("trigger_embedding_generation", trigger_embedding_generation);
}

}  // namespace rss
