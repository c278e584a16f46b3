// Hands the library search to the tag counting, the filter counts and the
// timeline (clips::tags::LibrarySearch) once the database is open.

#include "clips/search/search.h"

#include "clips/db/derived.h"
#include "clips/search/keys.h"
#include "clips/search/keyword_index.h"
#include "clips/search_index.h"
#include <chrono>

#include "lib/managed.h"
#include "lib/services.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "runtime/runtime.h"

namespace clips::search {
namespace {

// The ids of what a counting search finds, in its order.
std::vector<int64_t> ids_of(const std::vector<ClipWithAccessTime>& results) {
    std::vector<int64_t> ids;
    ids.reserve(results.size());
    for (const auto& r : results) ids.push_back(r.clip.id);
    return ids;
}

tags::MatchedClipIds keyword_ids(db::Connection& conn, const tags::SearchRequest& request) {
    if (db::derived::accelerated()) {
        TRY_ASSIGN(std::vector<int64_t> ids, keyword_match_ids(conn, request.query, request.targets));
        // As the search's records would: a row no record is read from is
        // no hit.
        TRY_ASSIGN(auto keys, keys::library_keys(conn));
        if (keys) {
            std::erase_if(ids, [&](int64_t id) {
                const keys::ClipKey* k = keys->find(id);
                return k && k->unreadable;
            });
        }
        return ids;
    }
    TRY_ASSIGN(auto found, keyword_search(conn, request.query, request.targets, std::nullopt, kAllResults, 0,
                                          SearchSortOrder::Relevance, SortDirection::Desc));
    return ids_of(found);
}

tags::MatchedClipIds vector_ids(db::Connection& conn, const tags::SearchRequest& request) {
    if (!request.embedding) return util::err("Failed to generate embedding for semantic search");
    VectorSearchOptions options;
    options.min_score = request.min_score;
    options.targets = request.targets;
    TRY_ASSIGN(auto found, vector_search(conn, *request.embedding, options));
    return ids_of(found);
}

tags::MatchedClipIds hybrid_ids(db::Connection& conn, const tags::SearchRequest& request) {
    if (!request.embedding) return util::err("Failed to generate embedding for hybrid search");
    return hybrid_match_ids(conn, request.query, *request.embedding, request.targets, request.min_score);
}

util::Result<std::vector<ClipWithAccessTime>> unified(db::Connection& conn, const tags::UnifiedSearchRequest& r) {
    SearchOptions options;
    options.mode = r.mode;
    options.sort_order = r.sort;
    options.sort_direction = r.direction;
    options.min_score = r.min_score;
    return search_unified_with_options(conn, r.query, r.embedding, r.targets, r.tag_id, r.limit, r.offset, options);
}

constexpr std::string_view kTarget = "farrowlune::clips::search";
// How often the keeper looks whether the index was discarded and wants a
// build: a flag read under the lock.
constexpr auto kKeeperPoll = std::chrono::seconds(5);

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Opens the keyword index once start-up is over and builds it whenever it
// is wanted (at first, and after it was discarded), until the exit. Each
// build step holds the library's lock only to read the next clips. It
// holds nothing of the application but the exit flag, and the library only
// while it works on it.
runtime::Task<void> keep_keyword_index(std::weak_ptr<db::ClipsState::Db> library, std::filesystem::path db_path,
                                       std::shared_ptr<lib::AppExiting> exiting) {
    for (bool first = true; !exiting->get(); first = false) {
        {
            db::ClipsState state;
            state.db = library.lock();
            if (!state.db) co_return;
            state.db_path = std::make_shared<const std::filesystem::path>(db_path);
            // Each blocking job looks at the exit flag first: the exit may
            // have begun while the task waited for the pool.
            auto check = [state, first, exiting] {
                if (exiting->get()) return false;
                auto db = state.lock();
                if (first) keyword_index::open(*db, state.path());
                return keyword_index::build_wanted(*db);
            };
            // The clips changed since they were indexed go into the index
            // between searches, one short hold of the lock at a time.
            auto notes = [state, exiting] {
                while (!exiting->get()) {
                    auto db = state.lock();
                    auto written = keyword_index::write_pending_notes(*db, 32);
                    if (!written.ok() || *written < 32) return;
                }
            };
            if (!first) co_await runtime::spawn_blocking(notes);
            if (co_await runtime::spawn_blocking(check) && !exiting->get()) {
                auto start = [state, exiting] {
                    using Started = decltype(keyword_index::Builder::start(state));
                    if (exiting->get()) return Started(std::unique_ptr<keyword_index::Builder>());
                    return keyword_index::Builder::start(state);
                };
                auto started = co_await runtime::spawn_blocking(start);
                if (!started.ok()) {
                    logging::warn(kTarget, "🔎 [Keyword Index] The build could not start",
                                  {logging::str("error", started.error())});
                } else if (std::shared_ptr<keyword_index::Builder> builder = std::move(started).value()) {
                    auto next = [builder] { return builder->step(); };
                    while (!exiting->get()) {
                        auto step = co_await runtime::spawn_blocking(next);
                        if (!step.ok()) {
                            logging::warn(kTarget, "🔎 [Keyword Index] The build stopped",
                                          {logging::str("error", step.error())});
                            break;
                        }
                        if (step->done) break;
                    }
                }
            }
        }
        co_await runtime::sleep_for(kKeeperPoll);
    }
}

#pragma GCC diagnostic pop

[[maybe_unused]] const bool g_installed = [] {
    auto& services = lib::startup_services();
    services.add_after_database([](lib::App&) { tags::set_library_search(library_search_operations()); });
    services.start_keyword_index = [](lib::App& app) {
        auto state = app.state().get<db::ClipsState>();
        if (!state) return;
        lib::spawn_detached(app, keep_keyword_index(state->db, state->path(), app.exiting_state()));
    };
    db::derived::add_clean_exit_step(keyword_index::record_clean_exit);
    return true;
}();

}  // namespace

tags::LibrarySearch library_search_operations() {
    tags::LibrarySearch search;
    search_index::fill_library_search(search);
    search.keyword_search = keyword_ids;
    search.vector_search = vector_ids;
    search.search_hybrid_matches = hybrid_ids;
    search.search_unified_with_options = unified;
    return search;
}

}  // namespace clips::search
