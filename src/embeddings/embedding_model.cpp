/*
 * Creates the process's one embedding model on first use and turns text into unit-length vectors
 * with it. The embedding calls trim their input, obtain the shared model through a double-checked
 * initialisation, hold the model's mutex during the inference and normalise the result. Two locks
 * are involved: one serialises creation, the other guards the model itself, and the published
 * pointer is read without either. When a complete cache fails to load, the repair path deletes the
 * model's folder and tries once more. The asynchronous variants run the same blocking functions on
 * the pool.
 */
#include "embeddings/embedding_model.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <variant>

#include "embeddings/model_download.h"
#include "embeddings/onnx_runtime.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace embeddings {

const std::string FEATURE_MODEL_KEY = std::string(kRuntimeShortName) + ":" + std::string(kModelName);
const std::string LIBRARY_SEARCH_MODEL_KEY = FEATURE_MODEL_KEY + ":library-search-v1";

namespace {

constexpr std::string_view kTarget = "farrowlune::embeddings";
const std::string kRuntime(kRuntimeDisplayName);
constexpr const char* kRepositoryId = "intfloat/multilingual-e5-small";

// EMBEDDING_MODEL: set once, read without a lock.
std::atomic<ModelHandle*> g_model{nullptr};
// EMBEDDING_INIT_LOCK
util::RecoverableMutex<std::monostate> g_init_lock{std::monostate{}};
std::atomic<uint64_t> g_creations{0};

// The acquire load pairs with the releasing exchange that publishes the model, so a non-null
// pointer leads to a fully built handle.
ModelHandle* current() { return g_model.load(std::memory_order_acquire); }

const char* kPoisoned = "poisoned lock: another task failed inside";

}  // namespace

fs::path get_model_cache_dir() {
    if (const char* hf = std::getenv("HF_HOME")) return fs::path(hf);
    std::string name = std::string(kRuntimeShortName) + "_cache";
    if (auto data = paths::app_data_dir(); data.ok()) return data.value() / name;
    return fs::path("." + name);
}

fs::path model_dir_in_cache(const fs::path& cache_dir) { return model_folder_in_cache(cache_dir, kRepositoryId); }

// Follows the cache layout from refs/main to a snapshot: a ref holding "abc" and a newline leads
// to snapshots/abc. Only the presence of the files is tested, not their content, so a cache that
// passes can still fail to load; that is the case the repair path handles.
bool model_cache_is_available(const fs::path& cache_dir) {
    fs::path model_dir = model_dir_in_cache(cache_dir);
    std::ifstream in(model_dir / "refs" / "main", std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    const std::string text = ss.str();
    std::string_view rev = util::trim_white_space(text);
    if (rev.empty()) return false;
    fs::path snapshot = model_dir / "snapshots" / std::string(rev);
    for (const auto& f : model_files()) {
        std::error_code ec;
        if (!fs::is_regular_file(snapshot / f, ec) || ec) return false;
    }
    return true;
}

util::Result<ModelHandle> create_embedding_model(const fs::path& cache_dir) {
    logging::info(kTarget, "🔮 Initializing " + kRuntime + " with " + std::string(kModelName),
                  {logging::path("cache_dir", cache_dir)});
    std::error_code ec;
    (void)fs::status(cache_dir, ec);
    // A path that does not exist also sets the error code, so this branch covers both a first run
    // and a folder that cannot be inspected.
    if (ec) {
        std::error_code mk;
        fs::create_directories(cache_dir, mk);
        if (mk && !fs::is_directory(cache_dir))
            return util::err("Failed to create " + kRuntime + " cache dir '" + cache_dir.string() + "': " + mk.message());
    }
    TextEmbeddingOptions options;
    options.model_name = std::string(kModelName);
    options.cache_dir = cache_dir;
    options.show_download_progress = true;
    options.max_length = 512;
    // Counted before the attempt, so failures count too: a repair that tries twice adds 2.
    g_creations.fetch_add(1);
    auto model = TextEmbedding::create(options);
    if (!model.ok()) return util::err("Failed to initialize " + kRuntime + ": " + model.error());
    logging::info(kTarget, "✅ " + kRuntime + " initialized successfully (dim=" + std::to_string(EMBEDDING_DIM) + ")");
    return std::make_shared<ModelCell>(std::move(model).value());
}

util::Result<ModelHandle> initialize_with_cache_repair(const fs::path& cache_dir) {
    auto first = create_embedding_model(cache_dir);
    if (first.ok()) return first;
    // Without a usable ONNX Runtime the cached files are not at fault;
    // removing them would only cost a download later.
    if (!onnx::ensure_loaded().ok()) return first;
    fs::path model_dir = model_dir_in_cache(cache_dir);
    logging::warn(kTarget, "Cached embedding model could not be loaded; replacing derived cache",
                  {logging::str("error", first.error()), logging::path("model_dir", model_dir)});
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link in place of the folder is removed as a
    // link and its target stays.
    auto st = fs::symlink_status(model_dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return util::err("Failed to inspect " + kRuntime + " model cache '" + model_dir.string() + "': " + ec.message());
    }
    if (!ec && st.type() != fs::file_type::not_found) {
        std::error_code rm;
        if (st.type() == fs::file_type::directory) fs::remove_all(model_dir, rm);
        else fs::remove(model_dir, rm);
        if (rm) {
            return util::err("Failed to remove corrupt " + kRuntime + " model cache '" + model_dir.string() +
                             "': " + rm.message());
        }
    }
    auto second = create_embedding_model(cache_dir);
    if (second.ok()) return second;
    return util::err("cached model load failed (" + first.error() + "); retry after cache replacement failed (" +
                     second.error() + ")");
}

util::Result<ModelHandle> get_or_initialize_embedding_model(bool repair_cache) {
    if (ModelHandle* m = current()) return *m;
    auto guard = g_init_lock.lock();
    if (guard.poisoned()) return util::err(kRuntime + " initialization lock failed: " + kPoisoned);
    // Callers that arrive during creation wait for the lock, however long that takes. The check is
    // repeated because the caller they waited for may have published the model.
    if (ModelHandle* m = current()) return *m;

    fs::path cache_dir = get_model_cache_dir();
    util::Result<ModelHandle> made = util::err("");
    try {
        // Repair is used only on a complete cache; an incomplete one goes straight to plain
        // creation, so partly downloaded files are not deleted.
        made = repair_cache && model_cache_is_available(cache_dir) ? initialize_with_cache_repair(cache_dir)
                                                                   : create_embedding_model(cache_dir);
    } catch (const std::exception& e) {
        made = util::err(e.what());
    }
    // Nothing is stored on failure, so the next call tries again from the start.
    if (!made.ok()) return util::err(kRuntime + " initialization failed: " + made.error());

    // The handle lives on the heap so that an atomic pointer can publish it. Once published it is
    // deleted only by reset_model, which lets readers copy it without a lock.
    auto* cell = new ModelHandle(std::move(made).value());
    ModelHandle* expected = nullptr;
    if (!g_model.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) {
        delete cell;
        return util::err(kRuntime + " singleton was initialized concurrently");
    }
    return *cell;
}

bool embedding_model_is_loaded() { return current() != nullptr; }

void normalize_in_place(std::vector<float>& v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    float norm = std::sqrt(sum);
    // [3, 4] has norm 5 and becomes [0.6, 0.8]; an all-zero vector would otherwise be divided by
    // zero.
    if (norm > 1e-9f) {
        for (float& x : v) x /= norm;
    }
}

util::Result<std::vector<float>> embed_text(std::string_view text) {
    std::string_view trimmed = util::trim_white_space(text);
    if (trimmed.empty()) return util::err("Text is empty");
    // No repair here: a damaged cache is reported as an error rather than deleted during an
    // ordinary embedding call.
    TRY_ASSIGN(ModelHandle model, get_or_initialize_embedding_model(false));
    auto guard = model->lock();
    if (guard.poisoned()) return util::err("Failed to lock " + kRuntime + " model: " + kPoisoned);
    logging::debug(kTarget, "Generating embedding for text (len=" + std::to_string(trimmed.size()) + ")");
    auto r = (*guard)->embed({std::string(trimmed)});
    if (!r.ok()) return util::err(kRuntime + " embedding failed: " + r.error());
    if (r.value().empty()) return util::err(kRuntime + " returned empty embeddings");
    std::vector<float> v = std::move(r.value().front());
    normalize_in_place(v);
    logging::debug(kTarget, "Embedding generated (dim=" + std::to_string(v.size()) + ")");
    return v;
}

namespace detail {
util::Result<std::vector<std::vector<float>>> place_batch_vectors(size_t text_count, const std::vector<size_t>& positions,
                                                                  std::vector<std::vector<float>> vectors) {
    // A short answer must not leave zeros in the missing slots: a caller
    // would store them as the model's vectors.
    if (vectors.size() != positions.size())
        return util::err(kRuntime + " batch embedding returned " + std::to_string(vectors.size()) + " vectors for " +
                         std::to_string(positions.size()) + " texts");
    std::vector<std::vector<float>> out(text_count, std::vector<float>(EMBEDDING_DIM, 0.0f));
    for (size_t k = 0; k < vectors.size(); ++k) {
        normalize_in_place(vectors[k]);
        // With 3 texts and positions {0, 2}, vector 0 goes to slot 0 and vector 1 to slot 2, while
        // slot 1 keeps its zeros. The caller has to guarantee that positions are below text_count.
        out[positions[k]] = std::move(vectors[k]);
    }
    return out;
}
}  // namespace detail

util::Result<std::vector<std::vector<float>>> embed_texts_batch(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    std::vector<std::string> kept;
    std::vector<size_t> positions;
    // kept and positions grow together, so kept[k] came from texts[positions[k]]: {"a", " ", "b"}
    // gives kept {"a", "b"} and positions {0, 2}.
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string_view t = util::trim_white_space(texts[i]);
        if (t.empty()) continue;
        kept.emplace_back(t);
        positions.push_back(i);
    }
    std::vector<std::vector<float>> out(texts.size(), std::vector<float>(EMBEDDING_DIM, 0.0f));
    // Returning before the model is requested means a batch of blanks needs neither a loaded model
    // nor a download.
    if (kept.empty()) return out;  // blank texts: the model's answer is zeros

    TRY_ASSIGN(ModelHandle model, get_or_initialize_embedding_model(false));
    auto guard = model->lock();
    if (guard.poisoned()) return util::err("Failed to lock " + kRuntime + " model: " + kPoisoned);
    logging::debug(kTarget, "Generating batch embeddings for " + std::to_string(texts.size()) + " texts (" +
                                std::to_string(kept.size()) + " valid)");
    auto r = (*guard)->embed(kept);
    if (!r.ok()) return util::err(kRuntime + " batch embedding failed: " + r.error());
    TRY_ASSIGN(out, detail::place_batch_vectors(texts.size(), positions, std::move(r).value()));
    logging::debug(kTarget, "Batch embedding generated: " + std::to_string(texts.size()) + " total, " +
                                std::to_string(kept.size()) + " valid");
    return out;
}

namespace {
// The value of a blocking job run on the pool; a job that threw is reported
// as not joined.
template <class Job>
runtime::Task<std::invoke_result_t<Job&>> join_blocking(Job job) {
    std::string thrown;
    try {
        // An error the job returns passes through unchanged; only an exception becomes the join
        // error below.
        co_return co_await runtime::spawn_blocking(job);
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unknown exception";
    }
    co_return util::err("blocking-pool job could not be joined: " + thrown);
}
}  // namespace

runtime::Task<util::Result<std::vector<float>>> embed_text_async(std::string text) {
    // Shared, so the pool's copy of the job does not copy the text.
    auto shared = std::make_shared<const std::string>(std::move(text));
    // The closure shares ownership of the text, so the caller's string may be gone before the pool
    // runs the job.
    return join_blocking([shared] { return embed_text(*shared); });
}

runtime::Task<util::Result<std::vector<std::vector<float>>>> embed_texts_batch_async(std::vector<std::string> texts) {
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(texts));
    return join_blocking([shared] { return embed_texts_batch(*shared); });
}

namespace testing {
void reset_model() {
    // Taking the creation lock keeps a model from being published halfway through. Handles already
    // given out stay valid because each shares ownership of the model.
    auto guard = g_init_lock.lock();
    delete g_model.exchange(nullptr);
}
uint64_t creation_count() { return g_creations.load(); }
}  // namespace testing

}  // namespace embeddings
