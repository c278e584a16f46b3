// get_clips_timeline and get_filter_counts. Both take the connection lock
// directly, for synchronous sections only, and never hold it while the
// settings are read or a query is embedded.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clips/db/clips_state.h"
#include "clips/db/lock_slices.h"
#include "clips/db/recovery.h"
#include "clips/helpers.h"
#include "clips/tags.h"
#include "clips/timeline.h"
#include "config/app_config.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "runtime/runtime.h"
#include "util/json_util.h"
#include "util/text.h"

namespace clips {
namespace {

using db::ClipsState;
using lib::Reply;
using timeline::FilterCounts;
using timeline::FilterCountsConfig;
using timeline::GetClipsTimelineArgs;

constexpr std::string_view kTarget = "farrowlune::clips::timeline";

// Absent and empty stay distinguishable in the log: nullopt prints None, while an empty string
// prints Some(""). The text goes in as it stands, so quotes inside a query are not escaped.
std::string debug_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }
template <class T>
std::string debug_number(const std::optional<T>& v) {
    // std::to_string writes a double with six decimals, so a threshold of 0.35 appears as
    // Some(0.350000).
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
template <class E>
std::string debug_word(const std::optional<E>& v) {
    return v ? "Some(" + std::string(types::to_word(*v)) + ")" : "None";
}
// An absent list prints None and an empty one Some([]). The difference matters when reading the
// log, because an absent list falls back to a default while an empty one gives an empty page or
// zero counts. Two entries a and b print as Some(["a", "b"]).
std::string debug_targets(const std::optional<std::vector<std::string>>& v) {
    if (!v) return "None";
    std::string out = "Some([";
    for (size_t i = 0; i < v->size(); ++i) out += (i ? ", \"" : "\"") + (*v)[i] + "\"";
    return out + "])";
}

// Only the bytes A to Z change, so multi-byte UTF-8 text in an error message passes through
// untouched and no locale is involved.
std::string lower_ascii(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// A query of blanks alone counts as no query. Both commands branch on this test, and the code
// behind it dereferences search_query without checking again.
bool has_text(const std::optional<std::string>& query) {
    return query && !util::trim_white_space(*query).empty();
}

// The mode a search runs in: keyword when asked for, when search by meaning
// is switched off, or when the query is not one it can serve.
runtime::Task<SearchMode> settle_mode(SearchMode requested, std::string query, tags::LibrarySearch search) {
    // An explicit keyword request is settled here without reading the settings at all. Other modes
    // load them on a blocking thread, then let effective_search_mode weigh the switch and the
    // query's eligibility together.
    if (requested == SearchMode::Keyword) co_return SearchMode::Keyword;
    auto settings = [] { return config::load_app_config(); };
    auto loading = runtime::spawn_blocking(settings);
    const config::AppConfig config = co_await std::move(loading);
    co_return effective_search_mode(requested, config.enable_semantic_search, search.is_semantic_query_eligible(query));
}

// The index check under the lock, then the query vector with no lock held.
runtime::Task<util::Result<std::vector<float>>> prepare_vector(std::shared_ptr<ClipsState> state, std::string query,
                                                               tags::LibrarySearch search) {
    // The lambda owns copies of the shared state and the search, so both stay alive on the
    // blocking thread. Its lock ends with the lambda, before the embedding below starts.
    auto check = [state, search] {
        auto db = state->lock();
        return search.assert_library_search_index_ready(*db);
    };
    auto checking = runtime::spawn_blocking(check);
    util::Status ready = co_await std::move(checking);
    // An index that is not ready ends the request here with its own error, so no query is embedded
    // for a search that could not use the vector.
    if (!ready.ok()) co_return util::err(ready.error());
    auto embed = search.embed_search_query(query);
    co_return co_await std::move(embed);
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Reply> search_timeline(std::shared_ptr<ClipsState> state, GetClipsTimelineArgs a) {
    // The caller must have passed has_text first: the optional is dereferenced unchecked.
    const std::string query = *a.search_query;
    // An empty target list means nothing was selected and gives an empty page. An absent list is
    // different: it falls back to the view's filter below.
    if (a.search_targets && a.search_targets->empty()) {
        logging::debug(kTarget, "get_clips_timeline (search): no targets selected, returning empty");
        co_return lib::ok_ordered(nlohmann::ordered_json::array());
    }
    // Without explicit targets the search stays inside the current view: filter "starred" gives
    // the single target "starred", and no filter at all gives "all".
    std::vector<std::string> targets =
        a.search_targets ? *a.search_targets : std::vector<std::string>{a.filter.value_or("all")};
    logging::debug(kTarget, "get_clips_timeline (search): search_targets=" + debug_targets(a.search_targets) +
                                ", filter=" + debug_text(a.filter) + ", final_targets=" + debug_targets(targets));

    const tags::LibrarySearch search = tags::library_search();
    if (!search.serves_timeline()) co_return lib::err_reply(tags::kLibrarySearchUnavailable);

    tags::UnifiedSearchRequest request;
    request.query = query;
    // The targets are moved out here, so the log line above has to come first.
    request.targets = std::move(targets);
    request.tag_id = a.tag_id;
    // A missing limit means 50 rows and a missing offset means the start. Values that were sent
    // are passed on unchanged, with no clamping here.
    request.limit = a.limit.value_or(50);
    request.offset = a.offset.value_or(0);
    // With no threshold sent, min_score keeps the default that UnifiedSearchRequest gives it.
    if (a.semantic_search_threshold) request.min_score = static_cast<float>(*a.semantic_search_threshold);
    request.direction = a.sort_direction.value_or(SortDirection::Desc);
    request.sort = a.search_sort_order.value_or(SearchSortOrder::Relevance);
    auto settling = settle_mode(read_search_mode(a.search_mode), query, search);
    request.mode = co_await std::move(settling);

    // The settled mode decides, not the requested one: a semantic request that fell back to
    // keyword skips both the index check and the embedding, and leaves request.embedding unset.
    if (request.mode != SearchMode::Keyword) {
        auto preparing = prepare_vector(state, query, search);
        util::Result<std::vector<float>> vector = co_await std::move(preparing);
        if (!vector.ok()) co_return lib::err_reply(vector.error());
        request.embedding = std::move(vector).value();
    }

    // The request is captured by value with its vector already filled in, so the retry below
    // repeats the same search without embedding the query again.
    auto run = [state, search, request]() -> util::Result<std::vector<ClipWithAccessTime>> {
        // This inner lambda is called at once and exists to bound the lock: lent is destroyed
        // first, then db, before the error is examined. Keeping db alive any longer would leave
        // the lock held when the reopen below asks for it.
        util::Result<std::vector<ClipWithAccessTime>> found = [&] {
            auto db = state->lock();
            // a long search lets the refresh's writes through between slices
            db::LentLock lent(db);
            return search.search_unified_with_options(*db, request);
        }();
        if (found.ok()) return found;
        // Lowercasing makes both matches independent of case: "disk I/O error" is found as "disk
        // i/o error". The patterns below must therefore stay in lower case.
        const std::string lower = lower_ascii(found.error());
        // Malformed is tested before the I/O error, so a message carrying both texts is answered
        // with the restart advice and never retried.
        if (lower.find("database disk image is malformed") != std::string::npos) {
            logging::warn(kTarget,
                          "SQLite DB is corrupted (malformed). User should restart to trigger auto-recovery.",
                          {logging::str("error", found.error())});
            return util::err(timeline::kDatabaseMalformed);
        }
        // Any other failure goes back unchanged; only a disk I/O error reaches the reopen.
        if (lower.find("disk i/o error") == std::string::npos) return found;
        logging::warn(kTarget, "SQLite disk I/O error in get_clips_timeline(search). Reopening DB and retrying once.",
                      {logging::str("error", found.error())});
        // The lock is released above: the reopen takes it itself.
        if (auto reopened = db::reopen_db_connection_in_place(*state); !reopened.ok())
            return util::err(reopened.error());
        // The lock is taken afresh after the reopen, and the search runs a second and last time.
        // Whatever it returns is the answer, so a persistent I/O error cannot loop.
        auto db = state->lock();
        db::LentLock lent(db);
        return search.search_unified_with_options(*db, request);
    };
    auto searching = runtime::spawn_blocking(run);
    util::Result<std::vector<ClipWithAccessTime>> page = co_await std::move(searching);
    co_return lib::from_records(page);
}

runtime::Task<Reply> run_timeline(std::shared_ptr<ClipsState> state, GetClipsTimelineArgs a) {
    logging::debug(kTarget, "get_clips_timeline: query=" + debug_text(a.search_query) +
                                ", threshold=" + debug_number(a.semantic_search_threshold) +
                                ", mode=" + debug_text(a.search_mode) + ", search_sort=" +
                                debug_word(a.search_sort_order) + ", sort_order=" + debug_word(a.sort_order));
    // The keyword condition holds four tests per word; past the limit SQLite
    // would fail on expression depth whatever the mode.
    if (a.search_query) {
        if (auto words = helpers::check_search_word_count(*a.search_query); !words.ok())
            co_return lib::err_reply(words.error());
    }
    if (has_text(a.search_query)) {
        // The arguments are moved away here, which is sound only because this branch returns at
        // once and nothing below it reads them.
        auto searching = search_timeline(state, std::move(a));
        co_return co_await std::move(searching);
    }
    // Reached only when the query is missing or blank. Targets belong to a search, so sending them
    // without one, even as an empty list, gives an empty page instead of the library view.
    if (a.search_targets) {
        logging::debug(kTarget, "get_clips_timeline: search targets specified but no query, returning empty list");
        co_return lib::ok_ordered(nlohmann::ordered_json::array());
    }
    auto list = [state, a] {
        auto db = state->lock();
        return timeline::list_library_view(*db, a);
    };
    auto listing = runtime::spawn_blocking(list);
    util::Result<std::vector<ClipWithAccessTime>> page = co_await std::move(listing);
    co_return lib::from_records(page);
}

runtime::Task<Reply> run_filter_counts(std::shared_ptr<ClipsState> state, FilterCountsConfig c) {
    logging::info(kTarget, "get_filter_counts: query=" + debug_text(c.search_query) +
                               ", threshold=" + debug_number(c.semantic_search_threshold) +
                               ", mode=" + debug_text(c.search_mode) + ", targets=" + debug_targets(c.search_targets));
    if (c.search_query) {
        if (auto words = helpers::check_search_word_count(*c.search_query); !words.ok())
            co_return lib::err_reply(words.error());
    }
    const bool has_search = has_text(c.search_query);
    const SearchMode requested = read_search_mode(c.search_mode);

    // Only a search by meaning needs the library search; keyword and plain
    // counts are statements of their own.
    SearchMode mode = SearchMode::Keyword;
    // This stays default-constructed unless a search by meaning is possible, and only the semantic
    // path further down uses it.
    tags::LibrarySearch search;
    if (has_search && requested != SearchMode::Keyword) {
        auto settings = [] { return config::load_app_config(); };
        auto loading = runtime::spawn_blocking(settings);
        const config::AppConfig config = co_await std::move(loading);
        // With the setting off, mode stays Keyword and the counts go ahead as plain statements, so
        // an incomplete library search is an error only when meaning is enabled.
        if (config.enable_semantic_search) {
            search = tags::library_search();
            if (!search.complete()) co_return lib::err_reply(tags::kLibrarySearchUnavailable);
            // The result may still be Keyword when the query is not eligible, which sends the
            // request down the plain path below.
            mode = effective_search_mode(requested, true, search.is_semantic_query_eligible(*c.search_query));
        }
    }
    const bool use_semantic = has_search && mode != SearchMode::Keyword;
    logging::info(kTarget, "get_filter_counts: has_search=" + std::string(has_search ? "true" : "false") +
                               ", use_semantic=" + std::string(use_semantic ? "true" : "false") +
                               ", use_fts=" + std::string(mode != SearchMode::Semantic ? "true" : "false") +
                               ", mode=" + std::string(debug_name(mode)));

    // This path serves three cases: no query, a keyword request, and a semantic or hybrid request
    // that fell back to keyword.
    if (!use_semantic) {
        auto count = [state, c] {
            auto db = state->lock();
            db::LentLock lent(db);
            return timeline::get_filter_counts_internal(*db, c.search_query, c.tag_id, c.search_targets);
        };
        auto counting = runtime::spawn_blocking(count);
        util::Result<FilterCounts> counts = co_await std::move(counting);
        if (!counts.ok()) co_return lib::err_reply(counts.error());
        co_return lib::ok_ordered(timeline::to_json(counts.value()));
    }

    // Answering zeros here spares the index check and the embedding; the plain path leaves the
    // same case to get_filter_counts_internal.
    if (c.search_targets && c.search_targets->empty())
        co_return lib::ok_ordered(timeline::to_json(FilterCounts{}));

    tags::SearchRequest request;
    request.query = *c.search_query;
    request.mode = mode;
    if (c.semantic_search_threshold) request.min_score = static_cast<float>(*c.semantic_search_threshold);
    // Absent targets leave the request's own default in place. The tag is not put into the
    // request: it travels separately and narrows the hits when they are tallied.
    if (c.search_targets) request.targets = *c.search_targets;
    auto preparing = prepare_vector(state, request.query, search);
    util::Result<std::vector<float>> vector = co_await std::move(preparing);
    if (!vector.ok()) co_return lib::err_reply(vector.error());
    request.embedding = std::move(vector).value();

    auto count = [state, search, request, tag_id = c.tag_id] {
        auto db = state->lock();
        db::LentLock lent(db);
        return timeline::get_filter_counts_for_search(*db, request, tag_id, search);
    };
    auto counting = runtime::spawn_blocking(count);
    util::Result<FilterCounts> counts = co_await std::move(counting);
    if (!counts.ok()) co_return lib::err_reply(counts.error());
    co_return lib::ok_ordered(timeline::to_json(counts.value()));
}
#pragma GCC diagnostic pop

// The records are decoded before any work starts: a bad one refuses the
// call with the reader's text.
runtime::Task<Reply> get_clips_timeline(std::shared_ptr<lib::Invocation> inv) {
    // This is a plain function, not a coroutine, so decoding happens during the call itself,
    // before any task exists. Adding a co_await here would postpone a refusal until the task runs.
    auto args = inv->record<GetClipsTimelineArgs>("args");
    return run_timeline(inv->state<ClipsState>(), std::move(args));
}

runtime::Task<Reply> get_filter_counts(std::shared_ptr<lib::Invocation> inv) {
    auto config = inv->record<FilterCountsConfig>("config");
    return run_filter_counts(inv->state<ClipsState>(), std::move(config));
}

}  // namespace

// The strings are the names callers invoke, and they must stay in step with the frontend even if
// the functions are renamed.
FARROWLUNE_COMMANDS(register_timeline_commands) {
    table.attach_async("get_clips_timeline", get_clips_timeline);
    table.attach_async("get_filter_counts", get_filter_counts);
}

}  // namespace clips
