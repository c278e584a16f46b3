// Upkeep of what topic clustering stores: expired cache rows, clearing the
// AI caches, one clip's embedding figures, and the regeneration of every
// feature embedding. None of them ever removes the newest user-signals or
// Read Later structure: it is the profile that scores are read from.
#include <atomic>
#include <cmath>

#include "clips/db/clips_state.h"
#include "clips/db/command_hold.h"
#include "clips/feature_embedding.h"
#include "clustering/cache.h"
#include "clustering/runs.h"
#include "clustering/single_flight.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "numeric/dot.h"
#include "rss/embedding_pass.h"
#include "score_persistence/score_persistence.h"

namespace clustering {
namespace {

using clips::db::ClipsState;
using clips::db::Connection;

constexpr std::string_view kTarget = "farrowlune::clustering";
// Rows read, embedded and stored per round. The exit check comes after a round, so a larger batch
// also makes a closing application wait longer.
constexpr int64_t kRegenerationBatch = 50;

// The fingerprints of the newest row of each kind, which are kept.
constexpr const char* kNewestRows =
    "(SELECT fingerprint FROM (SELECT fingerprint FROM cluster_structure_cache WHERE substr(fingerprint, 1, 13) = "
    "'user_signals_' ORDER BY created_at DESC, rowid DESC LIMIT 1) UNION ALL SELECT fingerprint FROM (SELECT fingerprint "
    "FROM cluster_structure_cache WHERE substr(fingerprint, 1, 13) != 'user_signals_' ORDER BY created_at DESC, rowid "
    "DESC LIMIT 1))";

// One flag for the whole process, so two regenerations cannot overlap, whoever starts them.
SingleFlight g_regenerating;

}  // namespace

util::Result<int64_t> cleanup_expired_cache(Connection& conn) {
    const int64_t now = clips::db::now_unix_secs();
    // The exact complement of the lookup's expires_at > now: a row is deleted from the very second
    // it stops being served.
    auto labels = conn.execute("DELETE FROM cluster_labels_cache WHERE expires_at <= ?1", now);
    if (!labels.ok()) return util::err("Failed to cleanup expired label cache: " + labels.error());
    // Age alone does not delete a structure: the newest user_signals_ row and the newest other row
    // stay however old they are. The bound is strict, so a row exactly kStructureCacheTtlSecs old
    // also stays.
    auto structures = conn.execute(std::string("DELETE FROM cluster_structure_cache WHERE created_at < ?1 AND fingerprint "
                                               "NOT IN ") + kNewestRows,
                                   now - kStructureCacheTtlSecs);
    if (!structures.ok()) return util::err("Failed to cleanup expired structure cache: " + structures.error());
    return *labels + *structures;
}

// Empties the label cache and all but the newest structure of each kind, in one transaction so
// that the three changes take effect together. The result adds up the three counts, so kept rows
// that were merely marked expired are in it: 5 labels, 2 deleted structures and 2 expired ones
// give 9.
util::Result<int64_t> clear_ai_cache(Connection& conn) {
    TRY_ASSIGN(auto tx, clips::db::Transaction::begin(conn));
    TRY_ASSIGN(int64_t labels, conn.execute("DELETE FROM cluster_labels_cache"));
    // Must run before the UPDATE below: the newest rows are found by created_at, and once that is
    // 0 everywhere only the rowid tie-break would be left to tell them apart.
    TRY_ASSIGN(int64_t others, conn.execute(std::string("DELETE FROM cluster_structure_cache WHERE fingerprint NOT IN ") +
                                            kNewestRows));
    // Expired, not deleted: they serve scores until the next session
    // recomputes (and renames) them.
    TRY_ASSIGN(int64_t expired, conn.execute("UPDATE cluster_structure_cache SET created_at = 0"));
    TRY_STATUS(tx.commit());
    return labels + others + expired;
}

// Reports the clip's vector under FEATURE_MODEL_KEY; rows of other models do not count. Failures
// go out through error, which is written only on failure, so the caller must pass it in ok and
// test it before using the result. A clip without a vector is no failure: it gives has_embedding
// false and nulls.
nlohmann::ordered_json clip_embedding_stats(Connection& conn, int64_t clip_id, util::Status& error) {
    auto exists = conn.query_scalar<int64_t>("SELECT EXISTS (SELECT 1 FROM clips WHERE id = ?1)", clip_id);
    if (!exists.ok()) {
        error = util::err(exists.error());
        return nullptr;
    }
    if (!*exists) {
        error = util::err("Clip " + std::to_string(clip_id) + " was not found");
        return nullptr;
    }
    // Every key is set up front, so the reply has the same fields in the same order whether or not
    // a row is found.
    nlohmann::ordered_json out = {{"clip_id", clip_id}, {"has_embedding", false}, {"model", nullptr}, {"dim", nullptr},
                                  {"norm", nullptr},     {"is_zero", nullptr},      {"updated_at", nullptr}};
    // The row callback fills out directly; the true it returns only says that a row was there.
    auto row = conn.query_row(
        "SELECT model, dim, vector, updated_at FROM clip_embeddings WHERE clip_id = ?1 AND model = ?2",
        [&](const clips::db::Statement& st) {
            out["has_embedding"] = true;
            out["model"] = st.column_text(0);
            out["dim"] = st.column_int64(1);
            const auto v = embeddings::deserialize_f32_le(st.column_blob_view(2));
            // A blob that does not decode leaves norm and is_zero null while has_embedding is
            // already true, which tells a damaged vector from a missing one.
            if (v) {
                out["norm"] = numeric::norm(v->data(), v->size());
                // Starts true and is cleared by the first non-zero component, so a vector of no
                // components counts as zero.
                bool zero = true;
                for (float x : *v) zero = zero && x == 0.0f;
                out["is_zero"] = zero;
            }
            out["updated_at"] = st.column_int64(3);
            return true;
        },
        clip_id, embeddings::FEATURE_MODEL_KEY);
    if (!row.ok()) error = util::err(row.error());
    return out;
}

// Embeds every clip and feed item again and overwrites the stored vectors batch by batch. The
// state is taken by value, so the coroutine frame holds its own handle across the awaits. Batches
// already stored stay stored when a later one ends the run with an error.
runtime::Task<util::Status> force_regenerate_all_embeddings(lib::App& app, ClipsState state) {
    // Lives in the coroutine frame, so the claim spans every co_await of the run and not just its
    // first stretch.
    FlightClaim running(g_regenerating);
    if (!running.claim()) co_return util::err("Embedding regeneration is already running");
    auto progress = [&](std::string text) { app.emit_quietly("embedding-regeneration-progress", nlohmann::json(text)); };
    logging::info(kTarget, "🚀 Force regenerating all embeddings requested");
    progress("Initializing...");
    const auto started = std::chrono::steady_clock::now();
    // A test's embedder takes precedence; without one the real model is used.
    clips::crud::EmbedFunction embed = embedder_override_for_tests();
    if (!embed) embed = embeddings::embed_text_async;
    // Run on the spot as a lambda so that the lock ends with it; the lock must not be held while
    // the coroutine waits for the model.
    auto counts = [&]() -> util::Result<std::pair<int64_t, int64_t>> {
        auto db = state.lock();
        TRY_ASSIGN(int64_t clips, db->query_scalar<int64_t>("SELECT COUNT(*) FROM clips"));
        TRY_ASSIGN(int64_t feeds, db->query_scalar<int64_t>("SELECT COUNT(*) FROM feed_items"));
        return std::make_pair(clips, feeds);
    }();
    if (!counts.ok()) co_return util::err(counts.error());
    const auto [clip_target, feed_target] = *counts;
    progress("Target: " + std::to_string(clip_target + feed_target) + " items (Clips: " + std::to_string(clip_target) +
             ", Feeds: " + std::to_string(feed_target) + ")");

    // Every clip, then every feed item, 50 at a time by id. A vector is
    // replaced only by a new one: a failed embedding keeps the old row.
    struct Kind {
        // Binds the last id seen and the batch limit; yields id, title and body text in columns 0
        // to 2.
        const char* select;
        // Binds id, model, dimension, vector bytes and time as ?1 to ?5.
        const char* upsert;
        const char* noun;
        // The row count taken at the start. It serves the progress text only and does not bound
        // the loop.
        int64_t target;
        bool clip;
    };
    // Both entries keep the same column and parameter order, which lets one loop serve two tables.
    // A further kind must keep that order too, or the numbered reads and binds below would pick
    // the wrong values.
    const Kind kinds[] = {
        {"SELECT id, title, content FROM clips WHERE id > ?1 ORDER BY id LIMIT ?2",
         "INSERT OR REPLACE INTO clip_embeddings (clip_id, model, dim, vector, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
         "Clips", clip_target, true},
        {"SELECT id, title, summary FROM feed_items WHERE id > ?1 ORDER BY id LIMIT ?2",
         "INSERT OR REPLACE INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
         "Feeds", feed_target, false},
    };
    for (const Kind& kind : kinds) {
        // Paging goes by the last id and not by an offset, so rows added or deleted between
        // batches cannot shift the next page and make it skip or repeat items.
        int64_t after = 0, done = 0;
        for (;;) {
            struct Item {
                int64_t id;
                std::string text;
            };
            // Copies the texts out under the lock and releases it before any embedding starts, so
            // other database users are not blocked by the model.
            auto batch = [&]() -> util::Result<std::vector<Item>> {
                auto db = state.lock();
                return db->query_all(
                    kind.select,
                    [&](const clips::db::Statement& st) {
                        const std::string title = st.column_text(1);
                        // The text comes from the shared feature-text helpers, one per kind. A
                        // feed item's summary is passed as an optional, which keeps NULL apart
                        // from an empty string.
                        return Item{st.column_int64(0),
                                    kind.clip ? clips::feature_text({st.column_int64(0), title, st.column_text(2)})
                                              : rss::feed_item_feature_text(title, st.column_opt_text(2))};
                    },
                    after, kRegenerationBatch);
            }();
            if (!batch.ok()) co_return util::err(batch.error());
            if (batch->empty()) break;
            // Taken from the rows read, not from those embedded, so an item that fails is passed
            // over and cannot hold the loop on the same page.
            after = batch->back().id;
            std::vector<std::pair<int64_t, std::vector<float>>> vectors;
            // Holds the latest embedding error of this batch only. Errors from the upserts do not
            // reach it, so it stays empty when every embedding worked.
            std::string last_error;
            for (const Item& item : *batch) {
                auto embedding = embed(item.text);
                util::Result<std::vector<float>> v = co_await std::move(embedding);
                if (v.ok()) vectors.emplace_back(item.id, std::move(*v));
                else {
                    last_error = v.error();
                    logging::error(kTarget, std::string("Failed to embed ") + (kind.clip ? "clip " : "feed item ") +
                                                std::to_string(item.id) + ": " + v.error() + ", keeping its stored vector");
                }
            }
            // Counts rows written, not vectors made. One stored row out of 50 is enough to go on
            // to the next batch; none ends the whole run.
            size_t stored = 0;
            {
                auto db = state.lock();
                const int64_t now = clips::db::now_unix_secs();
                // Prepared once per batch and reused for each vector. It is declared after db and
                // so destroyed before it, while the lock is still held.
                auto st = db->prepare(kind.upsert);
                if (!st.ok()) co_return util::err(st.error());
                for (const auto& [id, v] : vectors) {
                    const std::string bytes = embeddings::serialize_f32_le(v);
                    // Each step runs only if the one before succeeded, so s ends up with the first
                    // error and a half-bound row is never run. The blob and the time are bound
                    // separately, as parameters 4 and 5.
                    util::Status s = st->bind_all(id, embeddings::FEATURE_MODEL_KEY, static_cast<int64_t>(v.size()));
                    if (s.ok()) s = st->bind_blob(4, bytes.data(), bytes.size());
                    if (s.ok()) s = st->bind(5, now);
                    if (s.ok()) s = st->run();
                    (void)st->reset();
                    if (s.ok()) ++stored;
                    else
                        logging::warn(kTarget, kind.clip ? "Failed to upsert clip embedding (non-fatal)"
                                                         : "Failed to upsert feed item embedding (non-fatal)",
                                      {logging::num(kind.clip ? "clip_id" : "feed_item_id", id), logging::str("error", s.error())});
                }
            }
            // A model or a store that fails every item would otherwise run
            // through the whole library for nothing.
            if (stored == 0)
                co_return util::err("Embedding regeneration stopped: no vector of a batch could be stored" +
                                    (last_error.empty() ? std::string() : ": " + last_error));
            // Counts items handled, failed ones included. Rows added during the run can push it
            // past the target, hence the min: with a target of 120 and batches of 50, 50 and 23
            // the text reads 50, 100, then 120 of 120.
            done += static_cast<int64_t>(batch->size());
            progress(std::string(kind.noun) + ": " + std::to_string(std::min(done, kind.target)) + " / " +
                     std::to_string(kind.target));
            // Asked only after the batch is stored, so stopping here loses no finished vector.
            if (app.exiting()) co_return util::err("Embedding regeneration stopped: the application is exiting");
        }
    }
    logging::info(kTarget, "✅ Regeneration complete in " + logging::elapsed_text(std::chrono::steady_clock::now() - started));
    progress("Done");
    // Comes after both kinds are through, so the profile is not marked while old and new vectors
    // are still being swapped.
    score_persistence::mark_profile_dirty(app);
    co_return util::Status{};
}

FARROWLUNE_COMMANDS(register_clustering_maintenance_commands) {
    table.attach_sync("cleanup_expired_cache", [](lib::Invocation& inv) {
        return clips::db::with_locked_connection(inv, [](Connection& c) { return lib::from_result(cleanup_expired_cache(c)); });
    });
    table.attach_sync("clear_ai_cache", [](lib::Invocation& inv) {
        auto cleared = clips::db::with_locked_connection(inv, [](Connection& c) { return lib::from_result(clear_ai_cache(c)); });
        // The next session names the clusters again, in the current language.
        if (cleared.ok) score_persistence::mark_profile_dirty(inv.app());
        return cleared;
    });
    table.attach_sync("get_clip_embedding_stats", [](lib::Invocation& inv) {
        const int64_t id = inv.get<int64_t>("clipId");
        return clips::db::with_locked_connection(inv, [&](Connection& c) {
            // Starts out ok; the stats are sent only if it still is afterwards.
            util::Status error;
            auto stats = clip_embedding_stats(c, id, error);
            return error.ok() ? lib::ok_ordered(std::move(stats)) : lib::err_reply(error.error());
        });
    });
    // The coroutine's own shared_ptr keeps the invocation, through which the app is reached, alive
    // until the run has finished.
    table.attach_async("force_regenerate_all_embeddings", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        auto state = inv->state<ClipsState>();
        auto run = force_regenerate_all_embeddings(inv->app(), *state);
        util::Status s = co_await std::move(run);
        co_return lib::from_status(s);
    });
}

}  // namespace clustering
