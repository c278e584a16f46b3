#pragma once
// The one process-wide embedding model: its cache folder, the completeness
// test of the cache, lazy double-checked creation with the repair path, the
// blocking embedding operations and their asynchronous wrappers, and the
// model keys under which stored vectors are filed.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/text_embedding.h"
#include "runtime/runtime.h"
#include "util/recoverable_mutex.h"
#include "util/result.h"

namespace embeddings {

inline constexpr size_t EMBEDDING_DIM = 384;
inline constexpr std::string_view kModelName = "multilingual-e5-small";
extern const std::string FEATURE_MODEL_KEY;         // "farrowembed:multilingual-e5-small"
extern const std::string LIBRARY_SEARCH_MODEL_KEY;  // FEATURE_MODEL_KEY + ":library-search-v1"

// The model object behind the mutex held for each inference.
using ModelCell = util::RecoverableMutex<std::unique_ptr<TextEmbedding>>;
using ModelHandle = std::shared_ptr<ModelCell>;

// $HF_HOME when set, else the data folder's "farrowembed_cache", else the
// relative ".farrowembed_cache".
std::filesystem::path get_model_cache_dir();
// The model's own folder in the cache ("models--intfloat--multilingual-e5-small").
std::filesystem::path model_dir_in_cache(const std::filesystem::path& cache_dir);
// refs/main readable, not blank, and the five snapshot files present. Never downloads.
bool model_cache_is_available(const std::filesystem::path& cache_dir);

util::Result<ModelHandle> create_embedding_model(const std::filesystem::path& cache_dir);
util::Result<ModelHandle> initialize_with_cache_repair(const std::filesystem::path& cache_dir);
util::Result<ModelHandle> get_or_initialize_embedding_model(bool repair_cache);
// Whether EMBEDDING_MODEL is set (no lock taken).
bool embedding_model_is_loaded();

util::Result<std::vector<float>> embed_text(std::string_view text);
util::Result<std::vector<std::vector<float>>> embed_texts_batch(const std::vector<std::string>& texts);
runtime::Task<util::Result<std::vector<float>>> embed_text_async(std::string text);
runtime::Task<util::Result<std::vector<std::vector<float>>>> embed_texts_batch_async(std::vector<std::string> texts);

namespace detail {
// The batch answer in input order: the model's vectors (normalised) at the
// positions of the non-blank texts, zeros for the blank ones. An answer with
// another number of vectors than positions is an error.
util::Result<std::vector<std::vector<float>>> place_batch_vectors(size_t text_count, const std::vector<size_t>& positions,
                                                                  std::vector<std::vector<float>> vectors);
}  // namespace detail

// In-place Euclidean normalisation; vectors of norm ≤ 1e-9 stay as they are.
void normalize_in_place(std::vector<float>& v);

namespace testing {
// Forgets the process-wide model so a test can start from an empty cell.
void reset_model();
// How many times a model object was created in this process.
uint64_t creation_count();
}  // namespace testing

}  // namespace embeddings
