/*
 * Exercises the embedding model inside the test process, from finding the cache folder and judging
 * its completeness to downloading, repairing, loading and embedding. The model cell and the
 * repository address are shared by the whole process, so the ModelTest fixture resets both around
 * each test. A test first arranges the cache, either by installing the generated files or by
 * leaving gaps for the loopback repository to fill, and then asks for a model or an embedding.
 * Results are checked against the files on disk, the requests the repository recorded, the
 * creation counter and the captured log.
 */
#include "embeddings/embedding_model.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "embeddings/model_download.h"
#include "fixture.h"
#include "hashing/hashing.h"
#include "logging/logging.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;
namespace fx = embeddings_fixture;
namespace emb = embeddings;
using testing_support::ScopedHome;
using testing_support::TempDir;

namespace {

// A test with its own cache folder (HF_HOME), an empty model cell and, when
// it downloads, a loopback repository.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fx::dir();  // generate before anything is timed out or captured
        // A model left loaded by an earlier test would be handed out again, and neither the cache
        // nor the repository of this test would be used.
        emb::testing::reset_model();
        // The server takes any free port, so its address differs between tests and has to be set
        // each time.
        emb::set_model_repository_url(repo.url());
    }
    // Runs before the members are destroyed, so the address is cleared while the server is still
    // up and later code is not left pointing at a closed port.
    void TearDown() override {
        log_capture.reset();
        emb::testing::reset_model();
        emb::set_model_repository_url("");
    }
    void capture_logs() { log_capture.emplace(); }
    // Joins the captured lines into one string that a test can search. Without an earlier
    // capture_logs() the result is empty.
    std::string captured() {
        std::string out;
        if (log_capture)
            for (const auto& l : log_capture->lines()) out += l + "\n";
        return out;
    }

    // The order of these members matters: cache is built from tmp, and hf_home from cache.
    // Destruction runs in reverse, so HF_HOME gets its old value back before the temporary folder
    // goes.
    ScopedHome home;
    TempDir tmp;
    fs::path cache = tmp.path() / "hf";
    fx::ScopedEnv hf_home{"HF_HOME", cache.string()};
    fx::FakeRepository repo;
    // Optional so that capturing can begin in the middle of a test and end in TearDown, ahead of
    // the other members.
    std::optional<testing_support::LogCapture> log_capture;
};

TEST(EmbeddingModelKeys, Texts) {
    // Both keys are pinned letter by letter, so any change to them has to be made here as well.
    // The second is the first with a suffix.
    EXPECT_EQ(emb::FEATURE_MODEL_KEY, "farrowembed:multilingual-e5-small");
    EXPECT_EQ(emb::LIBRARY_SEARCH_MODEL_KEY, "farrowembed:multilingual-e5-small:library-search-v1");
}

// Walks the fallbacks in order: HF_HOME if it is set, then a folder in the data folder, and a
// relative folder when HOME is missing too. The first two settings sit in their own blocks so that
// each is undone before the next.
TEST(EmbeddingModelCacheDir, Resolution) {
    ScopedHome home;
    {
        fx::ScopedEnv hf("HF_HOME", "/some/where");
        EXPECT_EQ(emb::get_model_cache_dir(), fs::path("/some/where"));
    }
    {
        fx::ScopedEnv hf("HF_HOME", "");  // set but empty: still taken as is
        EXPECT_EQ(emb::get_model_cache_dir(), fs::path(""));
    }
    fx::ScopedEnv hf("HF_HOME", std::nullopt);
    EXPECT_EQ(emb::get_model_cache_dir(), home.data_dir() / "farrowembed_cache");
    // HF_HOME is still cleared at this point. With HOME gone as well the result is a relative
    // path, whose folder name gains a leading dot.
    fx::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(emb::get_model_cache_dir(), fs::path(".farrowembed_cache"));
    EXPECT_FALSE(fs::exists(home.data_dir()));  // resolving creates nothing
}

// Each case starts from a complete cache, makes one change and states whether the cache still
// counts as complete. The accepted variations are blanks around the revision and a link in place
// of a file.
TEST(EmbeddingModelCache, CompletenessCases) {
    struct Case {
        // Printed when a case fails, since the loop gives no other hint as to which one it was.
        const char* name;
        std::function<void(const fs::path& model_dir)> change;
        bool complete;
    };
    // Relative on purpose: the lambdas append it to the model folder of their own case.
    const fs::path snap = fs::path("snapshots") / fx::kRevision;
    const Case cases[] = {
        {"complete", [](const fs::path&) {}, true},
        {"ref with line break", [](const fs::path& m) { fx::write_file(m / "refs/main", std::string(fx::kRevision) + "\n"); }, true},
        {"ref with blanks around", [](const fs::path& m) { fx::write_file(m / "refs/main", std::string("  ") + fx::kRevision + " \r\n"); }, true},
        {"empty ref", [](const fs::path& m) { fx::write_file(m / "refs/main", ""); }, false},
        {"blank ref", [](const fs::path& m) { fx::write_file(m / "refs/main", " \n\t"); }, false},
        {"no ref", [](const fs::path& m) { fs::remove(m / "refs/main"); }, false},
        {"ref is a folder", [](const fs::path& m) { fs::remove(m / "refs/main"); fs::create_directories(m / "refs/main"); }, false},
        {"ref names another revision", [](const fs::path& m) { fx::write_file(m / "refs/main", "fedcba"); }, false},
        {"no special_tokens_map.json", [snap](const fs::path& m) { fs::remove(m / snap / "special_tokens_map.json"); }, false},
        {"no model.onnx", [snap](const fs::path& m) { fs::remove(m / snap / "onnx/model.onnx"); }, false},
        {"model.onnx is a folder", [snap](const fs::path& m) { fs::remove(m / snap / "onnx/model.onnx"); fs::create_directories(m / snap / "onnx/model.onnx"); }, false},
        {"tokenizer_config.json is a link to a file", [snap](const fs::path& m) {
             // The real file moves out of the snapshot and a link takes its place, so the check
             // has to follow links to find a regular file.
             fs::rename(m / snap / "tokenizer_config.json", m / "blob");
             fs::create_symlink(m / "blob", m / snap / "tokenizer_config.json"); }, true},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps its change from leaking into the next.
        TempDir dir;
        fs::path model = fx::install(dir.path());
        c.change(model);
        EXPECT_EQ(emb::model_cache_is_available(dir.path()), c.complete) << c.name;
    }
    TempDir empty;
    EXPECT_FALSE(emb::model_cache_is_available(empty.path()));
    // Asking about a folder that does not exist gives false, and the next line makes sure the
    // question did not create it.
    EXPECT_FALSE(emb::model_cache_is_available(empty.path() / "missing"));
    EXPECT_FALSE(fs::exists(empty.path() / "missing"));
}

TEST_F(ModelTest, BlankTextsNeverTouchTheModel) {
    // The counter is compared with this earlier value, so the test does not rely on it starting at
    // zero.
    auto before = emb::testing::creation_count();
    // The last three bytes are the UTF-8 form of U+3000, the ideographic space, so trimming has to
    // know more than the ASCII blanks.
    auto r = emb::embed_text(" \t\r\n \xE3\x80\x80");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Text is empty");
    // A blank text is an error on its own, but in a batch it becomes a zero vector of 384 values.
    // That way result i still belongs to text i.
    auto batch = emb::embed_texts_batch({"", "  ", "\n\t"});
    ASSERT_TRUE(batch.ok());
    ASSERT_EQ(batch->size(), 3u);
    for (const auto& v : *batch) EXPECT_EQ(v, std::vector<float>(384, 0.0f));
    // An empty batch succeeds with no vectors.
    EXPECT_TRUE(emb::embed_texts_batch({}).value().empty());
    EXPECT_EQ(emb::testing::creation_count(), before);
    EXPECT_FALSE(emb::embedding_model_is_loaded());
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(repo.requests().empty());
}

TEST_F(ModelTest, ThreeTextBatchAndSingleText) {
    fx::install(cache);
    // The one real text sits between two blanks, so a result that slipped to another position
    // would show.
    auto batch = emb::embed_texts_batch({"", "a", "  "});
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_EQ((*batch)[0], std::vector<float>(384, 0.0f));
    EXPECT_EQ((*batch)[2], std::vector<float>(384, 0.0f));
    auto single = emb::embed_text("  a\n");  // trimmed to "a"
    ASSERT_TRUE(single.ok()) << single.error();
    ASSERT_EQ(single->size(), 384u);
    // Collects the sum of squares. A value of 1 means a vector of length 1, without taking the
    // root.
    double norm = 0;
    for (size_t d = 0; d < 384; ++d) {
        // Compared with a tolerance, since one vector was made through the batch call and the
        // other through the single call.
        EXPECT_NEAR((*batch)[1][d], (*single)[d], 1e-6);
        norm += double((*single)[d]) * (*single)[d];
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
    EXPECT_TRUE(repo.requests().empty());  // a complete cache is used as it is
}

// The vector (3, 4) has length 5 and becomes (0.6, 0.8). A zero vector cannot be divided by its
// length, and one of length 1e-10 is left alone too, where scaling would blow it up to length 1.
TEST(EmbeddingNormalisation, TinyVectorsStayUnchanged) {
    std::vector<float> zero(4, 0.0f), tiny = {1e-10f, 0, 0, 0}, v = {3, 4};
    emb::normalize_in_place(zero);
    emb::normalize_in_place(tiny);
    emb::normalize_in_place(v);
    EXPECT_EQ(zero, std::vector<float>(4, 0.0f));
    EXPECT_EQ(tiny[0], 1e-10f);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
}

TEST_F(ModelTest, ConcurrentFirstCallsLoadOnce) {
    fx::install(cache);
    auto before = emb::testing::creation_count();
    // Filled with an error first, so a thread that stored nothing is noticed. Each thread writes
    // its own element and the vector never grows, so no lock is needed.
    std::vector<util::Result<std::vector<float>>> results(4, util::err("not run"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = emb::embed_text(i % 2 ? "the news" : "a"); });
    // The results may be read only after every thread has been joined.
    for (auto& t : threads) t.join();
    for (auto& r : results) EXPECT_TRUE(r.ok()) << r.error();
    // Four callers met an empty model cell, yet one model was created, so the others must have
    // shared it.
    EXPECT_EQ(emb::testing::creation_count() - before, 1u);
    // Threads 0 and 2 both embedded "a" and must agree exactly.
    EXPECT_EQ(results[0].value(), results[2].value());
}

TEST_F(ModelTest, DownloadsIntoAnEmptyCache) {
    capture_logs();
    // The argument says whether a cache that fails to load may be replaced. An empty cache is
    // filled even with false.
    auto m = emb::get_or_initialize_embedding_model(false);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(emb::model_cache_is_available(cache));
    fs::path model_dir = cache / "models--intfloat--multilingual-e5-small";
    EXPECT_EQ(fx::read_file(model_dir / "refs/main"), fx::kRevision);
    for (const auto& f : emb::model_files()) {
        EXPECT_EQ(fx::read_file(model_dir / "snapshots" / fx::kRevision / f), fx::read_file(fx::dir() / f)) << f;
        // Data arrives under the name with ".part" added, and none of these may remain once the
        // file is in place.
        EXPECT_FALSE(fs::exists(model_dir / "snapshots" / fx::kRevision / (f + ".part"))) << f;
    }
    auto reqs = repo.requests();
    // The model file is redirected, but its second request goes to /content/, which is not
    // recorded. The count is therefore one per file.
    EXPECT_EQ(reqs.size(), emb::model_files().size());
    EXPECT_EQ(repo.revision_requests(), 1);
    std::string log = captured();
    EXPECT_NE(log.find("Downloading model file"), std::string::npos);
    EXPECT_NE(log.find("percent=100"), std::string::npos);
    EXPECT_NE(log.find("🔮 Initializing FarrowEmbed with multilingual-e5-small"), std::string::npos);
    EXPECT_NE(log.find("FarrowEmbed initialized successfully (dim=384)"), std::string::npos);
    // The same handle afterwards, without a second load.
    auto again = emb::get_or_initialize_embedding_model(true);
    ASSERT_TRUE(again.ok());
    // Equal addresses prove that the loaded model is shared. Allowing a repair does not reload a
    // model that already works.
    EXPECT_EQ(again.value().get(), m.value().get());
}

TEST_F(ModelTest, ResumesAPartialFile) {
    fs::path snap = cache / "models--intfloat--multilingual-e5-small/snapshots" / fx::kRevision;
    std::string model = fx::read_file(fx::dir() / "onnx/model.onnx");
    size_t half = model.size() / 2;
    // Half of the true bytes under the ".part" name look like a transfer that was interrupted
    // earlier.
    fx::write_file(snap / "onnx/model.onnx.part", model.substr(0, half));
    // Files already complete are not fetched again.
    fx::write_file(snap / "config.json", fx::read_file(fx::dir() / "config.json"));
    auto m = emb::get_or_initialize_embedding_model(false);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(fx::read_file(snap / "onnx/model.onnx"), model);
    auto reqs = repo.requests();
    // The repository records the file name, a blank and the Range header. With half = 500 the
    // entry would read "onnx/model.onnx bytes=500-".
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), "onnx/model.onnx bytes=" + std::to_string(half) + "-"), reqs.end());
    // Matching at position 0 counts plain and ranged requests for config.json, but not
    // tokenizer_config.json, which merely ends in that name.
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const std::string& r) { return r.rfind("config.json", 0) == 0; }), 0);
}

TEST_F(ModelTest, BrokenTransferIsKeptAndResumedNextTime) {
    std::string model = fx::read_file(fx::dir() / "onnx/model.onnx");
    // The repository announces the full length, sends 1000000 bytes and drops the connection, so
    // the client can tell that the file is short.
    repo.cut_file("onnx/model.onnx", 1000000);
    auto first = emb::get_or_initialize_embedding_model(false);
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().find("Failed to download"), std::string::npos) << first.error();
    fs::path snap = cache / "models--intfloat--multilingual-e5-small/snapshots" / fx::kRevision;
    EXPECT_FALSE(fs::exists(snap / "onnx/model.onnx"));
    // Exactly the bytes that were sent are kept, and under the ".part" name, so that the cache
    // does not pass as complete.
    EXPECT_EQ(fx::read_file(snap / "onnx/model.onnx.part"), model.substr(0, 1000000));
    EXPECT_FALSE(emb::model_cache_is_available(cache));

    // The cut was used up by the first request, so this attempt can finish. It also shows that a
    // failed initialization is not remembered as the final answer.
    auto second = emb::get_or_initialize_embedding_model(false);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(fx::read_file(snap / "onnx/model.onnx"), model);
    auto reqs = repo.requests();
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), "onnx/model.onnx bytes=1000000-"), reqs.end());
}

// The model file's SHA-256 comes with the repository's answer; the whole
// file is checked before it is put in place and before the revision is
// recorded.
TEST_F(ModelTest, AModelFileThatDoesNotMatchItsChecksumIsRemoved) {
    fs::path model_dir = cache / "models--intfloat--multilingual-e5-small";
    fs::path snap = model_dir / "snapshots" / fx::kRevision;
    std::string model = fx::read_file(fx::dir() / "onnx/model.onnx");
    // The got argument is the hash of the bytes that ended up on disk, which tells a badly resumed
    // file from a wrong announcement. A failed ASSERT here leaves only the lambda, and the test
    // goes on.
    auto expect_refused = [&](const util::Result<emb::ModelHandle>& r, const std::string& got) {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("Downloaded model file 'onnx/model.onnx' does not match the SHA-256 the model "
                                 "repository gave (expected "),
                  std::string::npos)
            << r.error();
        EXPECT_NE(r.error().find(", got " + got + "); the download was removed"), std::string::npos) << r.error();
        EXPECT_FALSE(fs::exists(snap / "onnx/model.onnx"));
        // The part has to go as well: if it stayed, the next attempt would resume from the same
        // wrong bytes and fail again.
        EXPECT_FALSE(fs::exists(snap / "onnx/model.onnx.part"));
        EXPECT_FALSE(fs::exists(model_dir / "refs/main"));
        EXPECT_FALSE(emb::model_cache_is_available(cache));
    };

    // A part left by another download resumes into a file that is not this one.
    std::string stale(1000, 'x');
    fx::write_file(snap / "onnx/model.onnx.part", stale);
    // The request resumes at byte 1000, so the assembled file is 1000 times 'x' followed by the
    // model from byte 1000 on. That is the hash expected here.
    expect_refused(emb::get_or_initialize_embedding_model(false),
                   hashing::sha256_hex(stale + model.substr(stale.size())));
    // With the part removed, this attempt starts from byte 0 and succeeds.
    auto fresh = emb::get_or_initialize_embedding_model(false);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(fx::read_file(snap / "onnx/model.onnx"), model);
    auto reqs = repo.requests();
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), "onnx/model.onnx bytes=1000-"), reqs.end());
    // The entry without a range belongs to the second attempt, and the one with "bytes=1000-"
    // above to the first.
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), "onnx/model.onnx"), reqs.end());

    // A file the repository vouches for with another checksum.
    emb::testing::reset_model();
    // The download above completed the cache, and a complete cache is used without asking the
    // repository. Both the loaded model and its folder must go before another download takes
    // place.
    fs::remove_all(model_dir);
    // Only the announced hash changes. The bytes served are still the true model, so its own hash
    // is the one reported as received.
    repo.announce_sha256(hashing::sha256_hex("another file"));
    expect_refused(emb::get_or_initialize_embedding_model(false), hashing::sha256_hex(model));
}

TEST_F(ModelTest, FailedDownloadLeavesNoCompleteCacheAndRetries) {
    // Clears the variable so that the outcome does not depend on an address from the surrounding
    // environment.
    fx::ScopedEnv none("FARROWLUNE_MODEL_REPOSITORY_URL", std::nullopt);
    emb::set_model_repository_url("http://127.0.0.1:9");  // nothing listens there
    auto r = emb::get_or_initialize_embedding_model(false);
    ASSERT_FALSE(r.ok());
    // Tests the prefix only, because the rest depends on how the connection failed.
    EXPECT_EQ(r.error().rfind("FarrowEmbed initialization failed: Failed to initialize FarrowEmbed: ", 0), 0u) << r.error();
    EXPECT_FALSE(emb::model_cache_is_available(cache));
    EXPECT_TRUE(fs::is_directory(cache));  // the cache folder itself was made
    emb::set_model_repository_url(repo.url());
    // The same process can try again once the address works, so the earlier error did not stick.
    auto ok = emb::get_or_initialize_embedding_model(false);
    EXPECT_TRUE(ok.ok()) << ok.error();
}

TEST_F(ModelTest, RepairReplacesOnlyTheModelFolder) {
    fs::path model_dir = fx::install(cache);
    fs::path snap = model_dir / "snapshots" / fx::kRevision;
    // The cache still looks complete, so the fault appears only when the model is loaded.
    fx::write_file(snap / "onnx/model.onnx", "corrupt");
    // A second model's folder and a loose file share the cache root. Both must survive, which they
    // would not if the repair cleared the whole root.
    fx::write_file(cache / "models--someone--other/keep.txt", "keep");
    fx::write_file(cache / "unrelated.txt", "keep");
    capture_logs();

    // Without repair the load error is reported and the files stay.
    auto plain = emb::get_or_initialize_embedding_model(false);
    ASSERT_FALSE(plain.ok());
    EXPECT_NE(plain.error().find("Failed to load the model"), std::string::npos) << plain.error();
    EXPECT_EQ(fx::read_file(snap / "onnx/model.onnx"), "corrupt");
    // Without permission to repair, a cache that looks complete never leads to a download, even
    // when loading it fails.
    EXPECT_TRUE(repo.requests().empty());

    auto repaired = emb::get_or_initialize_embedding_model(true);
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    EXPECT_EQ(fx::read_file(snap / "onnx/model.onnx"), fx::read_file(fx::dir() / "onnx/model.onnx"));
    EXPECT_EQ(fx::read_file(cache / "models--someone--other/keep.txt"), "keep");
    EXPECT_EQ(fx::read_file(cache / "unrelated.txt"), "keep");
    EXPECT_NE(captured().find("Cached embedding model could not be loaded; replacing derived cache"), std::string::npos);
    // The repaired model is usable, not merely loaded.
    EXPECT_TRUE(emb::embed_text("a").ok());
}

TEST_F(ModelTest, RepairThatFailsAgainReportsBothErrors) {
    fs::path model_dir = fx::install(cache);
    fx::write_file(model_dir / "snapshots" / fx::kRevision / "onnx/model.onnx", "corrupt");
    // The repository hashes this override for its announcement, so the replacement passes the
    // checksum and the second failure is again one of loading.
    repo.override_file("onnx/model.onnx", "still corrupt");
    auto r = emb::get_or_initialize_embedding_model(true);
    ASSERT_FALSE(r.ok());
    const std::string& e = r.error();
    // The first error stands in parentheses after this prefix, and the error of the retry follows
    // it. Both are kept because they can have different causes.
    EXPECT_EQ(e.rfind("FarrowEmbed initialization failed: cached model load failed (Failed to initialize FarrowEmbed: ", 0), 0u) << e;
    EXPECT_NE(e.find("); retry after cache replacement failed (Failed to initialize FarrowEmbed: "), std::string::npos) << e;
    // A failed repair must not leave a half-made model in the cell.
    EXPECT_FALSE(emb::embedding_model_is_loaded());
}

TEST_F(ModelTest, RepairOfAModelFolderThatIsALink) {
    // The model folder is a link to a folder elsewhere: only the link goes.
    TempDir elsewhere;
    fx::install(elsewhere.path());
    fs::path target = elsewhere.path() / "models--intfloat--multilingual-e5-small";
    fx::write_file(target / "snapshots" / fx::kRevision / "onnx/model.onnx", "corrupt");
    // The link needs an existing parent folder, and nothing has created the cache yet.
    fs::create_directories(cache);
    fs::create_directory_symlink(target, cache / "models--intfloat--multilingual-e5-small");
    auto r = emb::get_or_initialize_embedding_model(true);
    ASSERT_TRUE(r.ok()) << r.error();
    // The download has put a real folder where the link was.
    EXPECT_FALSE(fs::is_symlink(cache / "models--intfloat--multilingual-e5-small"));
    // The corrupt file at the far end is unchanged, so the repair neither deleted through the link
    // nor wrote through it.
    EXPECT_EQ(fx::read_file(target / "snapshots" / fx::kRevision / "onnx/model.onnx"), "corrupt");
}

// block_on wants a default-constructible value.
template <class T>
runtime::Task<std::optional<util::Result<T>>> optional_of(runtime::Task<util::Result<T>> task) {
    // The optional supplies the empty state that a Result lacks, and it is filled once the task
    // has finished.
    std::optional<util::Result<T>> out;
    out.emplace(co_await std::move(task));
    co_return out;
}
template <class T>
util::Result<T> run_async(runtime::Task<util::Result<T>> task) {
    // Dereferencing without a check is allowed because optional_of fills the value before it
    // returns.
    return *runtime::block_on(optional_of(std::move(task)));
}

TEST_F(ModelTest, AsyncWrappers) {
    fx::install(cache);
    auto one = run_async(emb::embed_text_async("a"));
    ASSERT_TRUE(one.ok()) << one.error();
    // The async calls must keep the rules of the plain ones: a blank in a batch gives zeros, while
    // a single empty text is an error.
    auto many = run_async(emb::embed_texts_batch_async({"a", " "}));
    ASSERT_TRUE(many.ok()) << many.error();
    // The same text has to give the same vector whether it is embedded alone or in a batch next to
    // a blank.
    EXPECT_EQ(many->at(0), one.value());
    EXPECT_EQ(many->at(1), std::vector<float>(384, 0.0f));
    auto empty = run_async(emb::embed_text_async(""));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "Text is empty");
}

}  // namespace
