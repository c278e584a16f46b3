/*
 * Turns texts into fixed-size float vectors with a transformer model run on ONNX Runtime. A model
 * name is resolved to a repository and vector size, its files are fetched into a local snapshot,
 * and loading pairs the tokenizer with a session whose inputs and outputs are checked once.
 * Embedding then works in batches: token ids are padded into one rectangle, the session yields a
 * hidden state per token, and the states of unmasked tokens are averaged per text. What loading
 * records about the model decides which inputs each run sends and which output it reads.
 */
#include "embeddings/text_embedding.h"

#include <algorithm>
#include <thread>

#include "embeddings/model_download.h"
#include "embeddings/onnx_runtime.h"

namespace fs = std::filesystem;

namespace embeddings {

const std::vector<std::string>& model_files() {
    static const std::vector<std::string> files = {"onnx/model.onnx", "tokenizer.json", "config.json",
                                                   "special_tokens_map.json", "tokenizer_config.json"};
    return files;
}

// The name must match exactly; anything else gives nullopt. The dimension has to equal the last
// axis of the model's output, because embed compares the two on each batch.
std::optional<ModelDescription> describe_model(std::string_view name) {
    if (name == "multilingual-e5-small") return ModelDescription{std::string(name), "intfloat/multilingual-e5-small", 384};
    return std::nullopt;
}

TextEmbedding::TextEmbedding(Tokenizer t, std::unique_ptr<onnx::Session> s, size_t max_length, size_t dim)
    : m_tokenizer(std::move(t)), m_session(std::move(s)), m_max_length(max_length), m_dim(dim) {}

// Defined here because the header only forward-declares onnx::Session, and destroying the
// unique_ptr needs the complete type.
TextEmbedding::~TextEmbedding() = default;

util::Result<std::unique_ptr<TextEmbedding>> TextEmbedding::create(const TextEmbeddingOptions& options) {
    auto model = describe_model(options.model_name);
    if (!model) return util::err("unknown model '" + options.model_name + "'");
    // An empty list passes; the first name that is not a spelling of the CPU provider ends the
    // call before any download.
    for (const auto& p : options.execution_providers) {
        if (p != "CPU" && p != "CPUExecutionProvider") return util::err("execution provider '" + p + "' is not available");
    }
    // The library is checked before anything is downloaded.
    TRY_STATUS(onnx::ensure_loaded());
    TRY_ASSIGN(fs::path snapshot, ensure_model_snapshot(options.cache_dir, model->repository_id, model_files(),
                                                        {options.repository_url, options.show_download_progress}));
    return load(snapshot, options.max_length, model->dimension, options.intra_op_threads);
}

util::Result<std::unique_ptr<TextEmbedding>> TextEmbedding::load(const fs::path& snapshot, size_t max_length,
                                                                 size_t dimension, int intra_op_threads) {
    auto tok = Tokenizer::from_file(snapshot / "tokenizer.json");
    if (!tok.ok()) return std::move(tok).take_error();
    onnx::SessionSettings settings;
    // Zero or less means a choice from the hardware: 16 cores give 8 threads, 6 give 3, and 1
    // gives 1 because 1 / 2 = 0 is raised to the lower bound. An unknown core count, reported as
    // 0, also ends at 1.
    if (intra_op_threads > 0) {
        settings.intra_op_threads = intra_op_threads;
    } else {
        // One inference runs at a time; half the cores keeps the machine usable.
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        settings.intra_op_threads = static_cast<int>(std::clamp(hw / 2, 1u, 8u));
    }
    settings.inter_op_threads = 1;
    auto session = onnx::Session::open(snapshot / "onnx" / "model.onnx", settings);
    if (!session.ok()) return std::move(session).take_error();

    std::unique_ptr<TextEmbedding> te(
        new TextEmbedding(std::move(tok).value(), std::move(session).value(), max_length, dimension));
    // embed can fill only these three inputs, so a model that asks for another is refused here and
    // not at the first run. token_type_ids is optional, and its presence is remembered for embed.
    bool ids = false, mask = false;
    for (const auto& in : te->m_session->inputs()) {
        if (in.element_type != 7)
            return util::err("model input '" + in.name + "' is not an int64 tensor");
        if (in.name == "input_ids") ids = true;
        else if (in.name == "attention_mask") mask = true;
        else if (in.name == "token_type_ids") te->m_token_types = true;
        else return util::err("model input '" + in.name + "' is not supported");
    }
    if (!ids || !mask) return util::err("the model lacks the input_ids or attention_mask input");
    const auto& outs = te->m_session->outputs();
    if (outs.empty()) return util::err("the model has no output");
    te->m_output = std::find(outs.begin(), outs.end(), "last_hidden_state") != outs.end() ? "last_hidden_state" : outs[0];
    return te;
}

// Encodes all texts first, since the longest encoding sets the width, then copies the rows in and
// leaves the padding on the right. Encodings of 3 and 5 ids give 2 rows of 5 columns: the second
// row starts at index 5, and the first row's mask is 1,1,1,0,0.
util::Result<TextEmbedding::Batch> TextEmbedding::tokenize(const std::vector<std::string>& texts) const {
    std::vector<Encoding> enc;
    enc.reserve(texts.size());
    size_t cols = 0;
    for (const auto& t : texts) {
        TRY_ASSIGN(auto e, m_tokenizer.encode(t, m_max_length));
        cols = std::max(cols, e.ids.size());
        enc.push_back(std::move(e));
    }
    Batch b;
    b.rows = texts.size();
    b.cols = std::max<size_t>(cols, 1);
    b.ids.assign(b.rows * b.cols, m_tokenizer.pad_id());
    b.mask.assign(b.rows * b.cols, 0);
    b.type_ids.assign(b.rows * b.cols, 0);
    for (size_t r = 0; r < b.rows; ++r) {
        std::copy(enc[r].ids.begin(), enc[r].ids.end(), b.ids.begin() + static_cast<ptrdiff_t>(r * b.cols));
        std::fill_n(b.mask.begin() + static_cast<ptrdiff_t>(r * b.cols), enc[r].ids.size(), 1);
        std::copy(enc[r].type_ids.begin(), enc[r].type_ids.end(), b.type_ids.begin() + static_cast<ptrdiff_t>(r * b.cols));
    }
    return b;
}

util::Result<std::vector<std::vector<float>>> TextEmbedding::embed(const std::vector<std::string>& texts,
                                                                   std::optional<size_t> batch_size) const {
    // A batch size of 0 is raised to 1, because a step of 0 would never advance the loop.
    size_t step = std::max<size_t>(1, batch_size.value_or(kDefaultBatchSize));
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (size_t start = 0; start < texts.size(); start += step) {
        std::vector<std::string> chunk(texts.begin() + static_cast<ptrdiff_t>(start),
                                       texts.begin() + static_cast<ptrdiff_t>(std::min(texts.size(), start + step)));
        auto batch = tokenize(chunk);
        if (!batch.ok()) return std::move(batch).take_error();
        const Batch& b = batch.value();
        std::vector<onnx::Int64Input> inputs = {
            {"input_ids", b.ids.data(), static_cast<int64_t>(b.rows), static_cast<int64_t>(b.cols)},
            {"attention_mask", b.mask.data(), static_cast<int64_t>(b.rows), static_cast<int64_t>(b.cols)}};
        if (m_token_types)
            inputs.push_back({"token_type_ids", b.type_ids.data(), static_cast<int64_t>(b.rows), static_cast<int64_t>(b.cols)});
        auto run = m_session->run(inputs, m_output);
        if (!run.ok()) return std::move(run).take_error();
        const onnx::OutputTensor& hidden = run.value();
        const auto& shape = hidden.shape();
        // The pooling below indexes the raw buffer by these sizes, so a shape that differs in any
        // axis has to stop here or the reads could leave the tensor.
        if (shape.size() != 3 || shape[0] != static_cast<int64_t>(b.rows) || shape[1] != static_cast<int64_t>(b.cols) ||
            shape[2] != static_cast<int64_t>(m_dim)) {
            std::string dims;
            for (auto d : shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
            return util::err("model output '" + m_output + "' has shape [" + dims + "], expected [" +
                             std::to_string(b.rows) + "," + std::to_string(b.cols) + "," + std::to_string(m_dim) + "]");
        }
        // Mean of the hidden states of the real (unmasked) tokens.
        const float* h = hidden.data();
        for (size_t r = 0; r < b.rows; ++r) {
            std::vector<float> v(m_dim, 0.0f);
            float count = 0;
            for (size_t c = 0; c < b.cols; ++c) {
                if (!b.mask[r * b.cols + c]) continue;
                // Row-major layout: with 5 columns and 384 dimensions, token 2 of text 1 starts at
                // (1 * 5 + 2) * 384 = 2688.
                const float* row = h + (r * b.cols + c) * m_dim;
                for (size_t d = 0; d < m_dim; ++d) v[d] += row[d];
                count += 1;
            }
            // A row without real tokens has a count of 0; the tiny divisor leaves its vector all
            // zeros, where 0 / 0 would give NaN.
            float denom = std::max(count, 1e-9f);
            for (auto& x : v) x /= denom;
            out.push_back(std::move(v));
        }
    }
    return out;
}

}  // namespace embeddings
