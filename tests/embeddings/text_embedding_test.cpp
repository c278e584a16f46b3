/*
 * Compares the embedding vectors TextEmbedding produces with those of a second runtime and checks
 * how it pads batches and reports bad model files. load_fixture supplies the model, and js_oracle
 * runs the same ONNX file through Node on token ids taken from that model's own tokenizer, so a
 * tokenizer mistake would reach both sides and not show up here. Vectors from embed are scaled to
 * unit length before they are compared, because the oracle's vectors are used as they arrive. The
 * tests need Node, Python and the fixture directory at run time.
 */
#include "embeddings/text_embedding.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embeddings/embedding_model.h"
#include "embeddings/onnx_runtime.h"
#include "fixture.h"

namespace fs = std::filesystem;
namespace fx = embeddings_fixture;
using embeddings::TextEmbedding;

namespace {

// Returns null after a failed load, since a gtest ASSERT cannot be used in a function that returns
// a value. Callers must therefore check the pointer before they use it.
std::unique_ptr<TextEmbedding> load_fixture(const fs::path& dir = fx::dir()) {
    auto r = TextEmbedding::load(dir, 512, 384, 1);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : nullptr;
}

// Vectors from onnxruntime-node's JavaScript API for the same ids.
std::vector<std::vector<float>> js_oracle(const fs::path& model, const std::vector<std::vector<int64_t>>& rows) {
    testing_support::TempDir tmp;
    // Rows may differ in length. The pad value 1 is the same id that PaddedBatchLayout expects in
    // the unused cells.
    fx::write_file(tmp.path() / "req.json", nlohmann::json({{"rows", rows}, {"pad", 1}, {"threads", 1}}).dump());
    fs::path modules = fs::path(FARROWLUNE_SOURCE_DIR) / "scripts/runtime-deps/node_modules";
    auto r = testing_support::run_process(
        {"/usr/bin/node", (fs::path(FARROWLUNE_SOURCE_DIR) / "tests/embeddings/oracle.js").string(), model.string(),
         (tmp.path() / "req.json").string()},
        {{"NODE_PATH", modules.string()}}, "");
    // This does not stop the function, so after a failed run the parse below may throw as well;
    // the message here carries the script's stderr.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["dims"][2], 384);
    return j["vectors"].get<std::vector<std::vector<float>>>();
}

TEST(TextEmbedding, VectorsMatchTheJavaScriptOracle) {
    auto model = load_fixture();
    ASSERT_TRUE(model);
    std::string long_text;
    // Makes 600 words against a limit of 512 ids, so this row is cut at the limit and the shorter
    // texts in the batch get long padding.
    for (int i = 0; i < 300; ++i) long_text += "dalve kasen ";
    const std::vector<std::string> texts = {"a", "the news reader saves articles for later",
                                            "日本語のニュース", "café naïve résumé über", long_text};
    std::vector<std::vector<int64_t>> rows;
    for (const auto& t : texts) rows.push_back(model->tokenizer().encode(t, 512).value().ids);
    auto expected = js_oracle(fx::dir() / "onnx/model.onnx", rows);

    // One batch with padding, and each text on its own: the same vectors.
    auto batch = model->embed(texts);
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        auto single = model->embed({texts[i]}).value();
        // A reference, so normalizing b changes the batch itself. The split comparison at the end
        // of the test relies on finding these vectors already normalized.
        auto& b = (*batch)[i];
        ASSERT_EQ(b.size(), 384u);
        embeddings::normalize_in_place(b);
        embeddings::normalize_in_place(single[0]);
        double diff_oracle = 0, diff_single = 0, norm = 0;
        for (size_t d = 0; d < 384; ++d) {
            // Keeps the largest difference over the 384 components. The oracle vector is not
            // normalized here, so the script has to deliver unit vectors for this to pass.
            diff_oracle = std::max(diff_oracle, std::abs(double(b[d]) - expected[i][d]));
            diff_single = std::max(diff_single, std::abs(double(b[d]) - single[0][d]));
            norm += double(b[d]) * b[d];
        }
        EXPECT_LT(diff_oracle, 1e-5) << "text #" << i;
        EXPECT_LT(diff_single, 1e-5) << "text #" << i;
        EXPECT_NEAR(norm, 1.0, 1e-5);
    }
    // A different text gives a different vector (the model does look at the ids).
    double cos = 0;
    // For unit vectors the dot product is the cosine, so no division by the lengths is needed.
    for (size_t d = 0; d < 384; ++d) cos += double(expected[0][d]) * expected[1][d];
    EXPECT_LT(cos, 0.999);
    // Small batch sizes split the work without changing the result.
    auto split = model->embed(texts, 2).value();
    for (size_t i = 0; i < texts.size(); ++i) {
        embeddings::normalize_in_place(split[i]);
        for (size_t d = 0; d < 384; ++d) ASSERT_NEAR(split[i][d], (*batch)[i][d], 1e-5);
    }
}

TEST(TextEmbedding, PaddedBatchLayout) {
    auto model = load_fixture();
    ASSERT_TRUE(model);
    auto b = model->tokenize({"a", "the news reader"}).value();
    ASSERT_EQ(b.rows, 2u);
    auto a_len = model->tokenizer().encode("a", 512).value().ids.size();
    ASSERT_GT(b.cols, a_len);
    // The arrays are row-major: cell c of the first text is at [c] and of the second at [b.cols +
    // c]. The longer second text sets the width, so its mask is 1 throughout, while the mask of
    // "a" drops to 0 after a_len.
    for (size_t c = 0; c < b.cols; ++c) {
        EXPECT_EQ(b.mask[c], c < a_len ? 1 : 0);
        if (c >= a_len) {
            EXPECT_EQ(b.ids[c], 1);  // <pad>
        }
        EXPECT_EQ(b.mask[b.cols + c], 1);
        EXPECT_EQ(b.type_ids[c], 0);
    }
}

TEST(TextEmbedding, GraphWithoutTokenTypeInput) {
    testing_support::TempDir tmp;
    // Builds a model whose graph has no token type input. ONNX Runtime rejects an input name the
    // graph does not declare, so embed must leave it out for such a model.
    auto r = testing_support::run_process({"/usr/bin/python3", fx::script().string(), "model", tmp.path().string(),
                                           "--layers", "1", "--no-token-types"},
                                          {}, "", 300);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto model = load_fixture(tmp.path());
    ASSERT_TRUE(model);
    auto v = model->embed({"the news"}).value();
    embeddings::normalize_in_place(v[0]);
    auto expected = js_oracle(tmp.path() / "onnx/model.onnx", {model->tokenizer().encode("the news", 512).value().ids});
    for (size_t d = 0; d < 384; ++d) EXPECT_NEAR(v[0][d], expected[0][d], 1e-5);
}

TEST(TextEmbedding, BrokenModelFilesGiveCleanErrors) {
    testing_support::TempDir tmp;
    fs::copy(fx::dir(), tmp.path(), fs::copy_options::recursive);
    struct Case {
        const char* file;
        std::string bytes;
        const char* expected;
    };
    // Read from the untouched fixture, so the half-length case is a cut of a good model and not of
    // a file damaged by an earlier case.
    std::string model = fx::read_file(fx::dir() / "onnx/model.onnx");
    const Case cases[] = {
        {"onnx/model.onnx", "this is not a model", "Failed to load the model"},
        {"onnx/model.onnx", model.substr(0, model.size() / 2), "Failed to load the model"},
        {"onnx/model.onnx", "", "Failed to load the model"},
        {"tokenizer.json", "{\"model\": 5}", "Failed to load tokenizer"},
    };
    for (const auto& c : cases) {
        // Restores the file the previous case broke, so each round has one bad file and its error
        // can be tied to it. Without overwrite_existing, fs::copy would throw on the files already
        // there.
        fs::copy(fx::dir(), tmp.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fx::write_file(tmp.path() / c.file, c.bytes);
        auto r = TextEmbedding::load(tmp.path(), 512, 384, 1);
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    }
    // A model whose vectors are not of the expected size is refused at use.
    fs::copy(fx::dir(), tmp.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Loading with 768 succeeds although the model yields 384 values per text; the mismatch
    // appears only once embed sees the output.
    auto wrong_dim = TextEmbedding::load(tmp.path(), 512, 768, 1).value();
    auto e = wrong_dim->embed({"a"});
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().find("expected [1,"), std::string::npos) << e.error();
}

TEST(OnnxRuntime, LibraryIsFoundBesideTheExecutable) {
    auto v = embeddings::onnx::ensure_loaded();
    ASSERT_TRUE(v.ok()) << v.error();
    // An exact match, so moving to another library release means changing this string too.
    EXPECT_EQ(v.value(), "1.30.0");
    auto c = embeddings::onnx::library_candidates();
    ASSERT_GE(c.size(), 2u);
    // The last candidate is a bare file name, which leaves the search to the dynamic loader; at
    // least one other candidate comes before it.
    EXPECT_EQ(c.back(), fs::path("libonnxruntime.so.1"));
}

}  // namespace
