#pragma once
// The tokenizer of the embedding model, read from its tokenizer.json: added
// (special) tokens split off first, then per segment the normalizer (the
// precompiled character map and regex replaces), the pre-tokenizer
// (Metaspace, white-space split), the Unigram model (Viterbi over the piece
// scores) and the post-processor's template around the truncated ids. Only
// the component types this model family uses are implemented; any other
// fails loading with a text that names it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace embeddings {

struct Encoding {
    std::vector<int64_t> ids;
    std::vector<int64_t> type_ids;
};

class Tokenizer {
public:
    static util::Result<Tokenizer> from_file(const std::filesystem::path& file);
    static util::Result<Tokenizer> from_json_text(std::string_view text);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // The ids of one text with the template's special tokens; the content is
    // cut so that the whole stays within max_length (the closing special
    // token is kept).
    util::Result<Encoding> encode(std::string_view text, size_t max_length) const;
    // The normalizer's output alone (for tests and diagnostics).
    std::string normalize(std::string_view text) const;
    // The id used to pad a batch.
    int64_t pad_id() const;

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace embeddings
