#pragma once
// The library search index: one search vector per searchable clip, filed
// under LIBRARY_SEARCH_MODEL_KEY in library_search_embeddings, computed from
// an E5 passage text. The table is a derived cache: a trigger drops a clip's
// rows when its title or content changes, and the index is brought up to
// date only when the front end asks (prepare_library_search_index), in
// short batches that step aside for interactive query embeddings and stop
// at exit. The query side (eligibility, the query text and its vector, the
// readiness assertion) is shared by the semantic and hybrid searches, the
// timeline, the filter counts and the tag list.
//
// A searchable clip has a title that is not blank once trimmed of Unicode
// White_Space and no pending deletion; only those are counted, embedded and
// asserted. Database operations run under the caller's connection lock and
// never suspend.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "clips/db/connection.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace lib {
class App;
}
namespace clips::tags {
struct LibrarySearch;
}

namespace clips::search_index {

inline constexpr const char* kStatusEvent = "library-search-index-status";
inline constexpr const char* kNotReadyCode = "LIBRARY_SEARCH_INDEX_NOT_READY";
inline constexpr const char* kNotEligibleText = "Query is not eligible for semantic retrieval";
inline constexpr const char* kModelUnavailableText =
    "Embedding model is unavailable; background search maintenance will not download it";
inline constexpr const char* kExitText = "Library search maintenance interrupted during app exit";

// Clips per embedding call and transaction.
inline constexpr size_t kBatchSize = 8;
// Characters (Unicode scalar values) of content in a passage.
inline constexpr size_t kPassageContentChars = 2000;

enum class LibrarySearchIndexPhase { Building, Ready, Failed };
std::string_view to_string(LibrarySearchIndexPhase p);

struct LibrarySearchIndexStatus {
    uint64_t run_id = 0;
    LibrarySearchIndexPhase phase = LibrarySearchIndexPhase::Building;
    uint64_t processed = 0;  // searchable clips with a row under the current key
    uint64_t total = 0;      // searchable clips
    std::optional<std::string> error;

    bool operator==(const LibrarySearchIndexStatus&) const = default;
};
// {runId, phase, processed, total, error}, every key written.
nlohmann::ordered_json to_json(const LibrarySearchIndexStatus& s);

// One clip to embed, as read: the title as stored, the content with NULL
// read as empty.
struct SearchIndexDocument {
    int64_t id = 0;
    std::string title;
    std::string content;
};

// ---- query side -------------------------------------------------------

// The query without Unicode White_Space and U+FEFF at both ends.
std::string_view trim_semantic_query(std::string_view query);
// Whether search by meaning can serve the query (given untrimmed): it holds
// a letter and looks like no address, domain, path, hash or code.
bool is_semantic_query_eligible(std::string_view query);
// "query: " and the trimmed query.
std::string search_query_input(std::string_view query);
// "passage: ", the trimmed title, a line feed and the first 2,000
// characters of the content (untrimmed); nothing for a blank title.
std::optional<std::string> search_passage_input(std::string_view title, std::string_view content);

// Blocking: the query's search vector, or kNotEligibleText (the model is not
// touched), or the embedding error unchanged.
util::Result<std::vector<float>> embed_search_query(std::string_view query);
// The same through the blocking pool, counted as an interactive embedding
// for as long as it is in flight (the index build waits for those), even
// when the awaiting coroutine is destroyed before it ends. Await it with no
// lock held.
runtime::Task<util::Result<std::vector<float>>> embed_search_query_async(std::string query);

// Success when every searchable clip has a current row, else
// "LIBRARY_SEARCH_INDEX_NOT_READY: {processed}/{total}"; a read failure
// returns its text. Under the caller's lock; never builds.
util::Status assert_library_search_index_ready(db::Connection& conn);

// Fills the three members of a LibrarySearch that come from the index
// (eligibility, readiness, query embedding); the searches fill the rest.
void fill_library_search(tags::LibrarySearch& search);

// Counts an interactive query embedding while it lives.
class InteractiveEmbeddingGuard {
public:
    InteractiveEmbeddingGuard();
    ~InteractiveEmbeddingGuard();
    InteractiveEmbeddingGuard(const InteractiveEmbeddingGuard&) = delete;
    InteractiveEmbeddingGuard& operator=(const InteractiveEmbeddingGuard&) = delete;
};
// The number of interactive query embeddings in flight.
uint64_t active_interactive_embeddings();

namespace testing {
using QueryEmbedder = std::function<runtime::Task<util::Result<std::vector<float>>>(std::string query_text)>;
// Replaces what embed_search_query_async embeds the query text with (the
// process-wide model; nothing puts it back).
void set_query_embedder(QueryEmbedder embedder);
}  // namespace testing

// ---- index side -------------------------------------------------------

// The current status: run id 0, no error, phase building or ready.
util::Result<LibrarySearchIndexStatus> library_search_index_status(db::Connection& conn);
// The status stamped with the run id; once ready, rows of other model keys
// are dropped first.
util::Result<LibrarySearchIndexStatus> settle_search_index_status(db::Connection& conn, uint64_t run_id);
// Up to `limit` searchable clips without a current row, by ascending id.
util::Result<std::vector<SearchIndexDocument>> load_missing_documents(db::Connection& conn, size_t limit);
// Stores the document's vector only while the clip still holds the
// document's title and content and has no pending deletion (inside the
// caller's transaction). True when a row was written.
util::Result<bool> save_embedding_if_source_is_current(db::Connection& conn, const SearchIndexDocument& doc,
                                                       std::span<const float> vector);
// Broadcasts the status; a failed emit is only logged.
void emit_status(lib::App& app, const LibrarySearchIndexStatus& status);

// Takes the lock (recovering an abandoned one) and reads the status.
util::Result<LibrarySearchIndexStatus> get_library_search_index_status(const db::ClipsState& state);

// What a build needs from outside; the defaults are the process's own.
struct BuildEnvironment {
    // Embeds passage texts, one vector per text in order.
    std::function<runtime::Task<util::Result<std::vector<std::vector<float>>>>(std::vector<std::string>)> embed;
    // Whether an embed call may run without downloading the model.
    std::function<bool()> model_available;
    // Whether the application is exiting.
    std::function<bool()> exiting;
    // Receives every status the run reports.
    std::function<void(const LibrarySearchIndexStatus&)> emit;
    // Pause between batches and while waiting for interactive embeddings.
    std::chrono::milliseconds batch_pause{25};
    std::chrono::milliseconds interactive_poll{10};
};
// The environment of the running application: the process-wide model, its
// cache test, the app's exit flag and event broadcast.
BuildEnvironment app_build_environment(lib::App& app);

// One whole prepare call: takes the one-permit gate, a new run id, settles,
// builds while anything is missing and reports. The final status, or the
// failure text (also reported as a failed status, except a database error
// at the very start).
runtime::Task<util::Result<LibrarySearchIndexStatus>> prepare_library_search_index(db::ClipsState state,
                                                                                    BuildEnvironment env);

// The build loop of one run (the gate held by the caller).
runtime::Task<util::Result<LibrarySearchIndexStatus>> build_library_search_index(const db::ClipsState& state,
                                                                                 const BuildEnvironment& env,
                                                                                 uint64_t run_id);
// Waits while an interactive embedding is in flight; the exit text once the
// application is exiting.
runtime::Task<util::Status> yield_to_interactive_embeddings(const BuildEnvironment& env);

}  // namespace clips::search_index
