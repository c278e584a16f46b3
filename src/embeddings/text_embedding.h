#pragma once
// The embedding runtime: a sentence-embedding model fetched once into a local
// cache and run on ONNX Runtime. One text in, one mean-pooled vector out per
// text, in input order (normalising them is the caller's).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/tokenizer.h"
#include "util/result.h"

namespace embeddings {

namespace onnx {
class Session;
}

// The runtime's names, fixed for good: they are part of the stored model
// keys, the cache folder's name and error texts.
inline constexpr std::string_view kRuntimeShortName = "farrowembed";
inline constexpr std::string_view kRuntimeDisplayName = "FarrowEmbed";

// The files a model folder must hold, relative to its snapshot.
const std::vector<std::string>& model_files();

struct TextEmbeddingOptions {
    std::string model_name = "multilingual-e5-small";
    std::filesystem::path cache_dir;
    bool show_download_progress = true;
    size_t max_length = 512;
    std::vector<std::string> execution_providers;  // none: the CPU
    std::string repository_url;                    // empty: model_repository_url()
    int intra_op_threads = 0;                      // 0: chosen from the machine
};

class TextEmbedding {
public:
    static constexpr size_t kDefaultBatchSize = 32;

    ~TextEmbedding();

    // Downloads what the cache lacks, then loads the model.
    static util::Result<std::unique_ptr<TextEmbedding>> create(const TextEmbeddingOptions& options);
    // Loads a snapshot folder (model files as in model_files()).
    static util::Result<std::unique_ptr<TextEmbedding>> load(const std::filesystem::path& snapshot,
                                                             size_t max_length, size_t dimension, int intra_op_threads);

    util::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts,
                                                        std::optional<size_t> batch_size = std::nullopt) const;

    // The ids, mask and type ids of one padded batch, as given to the model.
    struct Batch {
        size_t rows = 0, cols = 0;
        std::vector<int64_t> ids, mask, type_ids;
    };
    util::Result<Batch> tokenize(const std::vector<std::string>& texts) const;

    const Tokenizer& tokenizer() const { return m_tokenizer; }
    size_t dimension() const { return m_dim; }

private:
    TextEmbedding(Tokenizer t, std::unique_ptr<onnx::Session> s, size_t max_length, size_t dim);

    Tokenizer m_tokenizer;
    std::unique_ptr<onnx::Session> m_session;
    size_t m_max_length;
    size_t m_dim;
    bool m_token_types = false;
    std::string m_output;
};

// A supported model: its repository id and vector size.
struct ModelDescription {
    std::string name;
    std::string repository_id;
    size_t dimension;
};
std::optional<ModelDescription> describe_model(std::string_view name);

}  // namespace embeddings
