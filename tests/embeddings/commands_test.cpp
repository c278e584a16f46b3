// The readiness commands through the real core, run headless by the driver.

#include <gtest/gtest.h>

#include "fixture.h"

namespace fs = std::filesystem;
namespace fx = embeddings_fixture;
using testing_support::call;
using testing_support::run_driver;
using testing_support::ScopedHome;
using testing_support::TempDir;

namespace {

// Each test builds its own home, temporary folder and loopback repository, and env() hands them to
// the driver. The driver's effects are judged from outside: by its replies, its log in r.err, the
// files on disk and the requests that reached repo.
class EmbeddingCommands : public ::testing::Test {
protected:
    // Generates the model files up front. Otherwise a test that installs no cache would first run
    // the generator inside a server handler, while the driver waits for its download.
    void SetUp() override { fx::dir(); }
    // With false, HF_HOME carries a one-byte marker in place of a path, and the download test
    // below then finds the cache under home.data_dir().
    std::map<std::string, std::string> env(bool with_hf_home = true) {
        auto e = home.env();
        e["HF_HOME"] = with_hf_home ? cache.string() : "\x01";
        e["FARROWLUNE_MODEL_REPOSITORY_URL"] = repo.url();
        return e;
    }
    ScopedHome home;
    TempDir tmp;
    // This is a path only and nothing creates the folder, so a test can tell from its existence
    // whether the driver made it. It must stay below tmp, from which it is initialised.
    fs::path cache = tmp.path() / "cache";
    fx::FakeRepository repo;
};

TEST_F(EmbeddingCommands, ReadinessWithoutCacheNeitherDownloadsNorCreatesFolders) {
    for (bool hf : {true, false}) {
        // Readiness runs alone here. Both possible cache places are checked after each round, so a
        // folder made in either one fails the test.
        auto r = run_driver({call("check_embedding_model_ready")}, env(hf));
        ASSERT_EQ(r.replies().size(), 1u) << r.err;
        EXPECT_EQ(r.replies()[0], nlohmann::json({{"ok", false}}));
        EXPECT_NE(r.err.find("Checking embedding model readiness ready=false"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(cache));
        EXPECT_FALSE(fs::exists(home.data_dir() / "farrowembed_cache"));
    }
    // Two counters are needed because the repository counts revision lookups separately and does
    // not list them in requests().
    EXPECT_TRUE(repo.requests().empty());
    EXPECT_EQ(repo.revision_requests(), 0);
}

TEST_F(EmbeddingCommands, InitializeDownloadsThenReadinessIsTrue) {
    // Both commands run in one driver, so the second reply describes the state the first one left
    // behind.
    auto r = run_driver({call("initialize_embedding_model"), call("check_embedding_model_ready")}, env(false));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 2u) << r.err;
    EXPECT_EQ(replies[0], nlohmann::json({{"ok", nullptr}})) << r.err;
    EXPECT_EQ(replies[1], nlohmann::json({{"ok", true}}));
    EXPECT_NE(r.err.find("Pre-initializing embedding model for startup UX"), std::string::npos);
    // The default cache folder lies in the data folder.
    fs::path model_dir = home.data_dir() / "farrowembed_cache/models--intfloat--multilingual-e5-small";
    EXPECT_EQ(fx::read_file(model_dir / "refs/main"), fx::kRevision);
    // One request for each model file. The revision lookup and the redirected /content/ request
    // are not recorded in this list.
    EXPECT_EQ(repo.requests().size(), 5u);

    // A later start finds the complete cache and loads it without the network.
    auto again = run_driver({call("check_embedding_model_ready")}, env(false));
    ASSERT_EQ(again.replies().size(), 1u) << again.err;
    EXPECT_EQ(again.replies()[0], nlohmann::json({{"ok", true}}));
    EXPECT_EQ(repo.requests().size(), 5u);
}

TEST_F(EmbeddingCommands, InitializeRepairsACorruptCache) {
    fs::path model_dir = fx::install(cache, std::string(fx::kRevision) + "\n");
    fs::path model_file = model_dir / "snapshots" / fx::kRevision / "onnx/model.onnx";
    // The file still exists under its expected name, so a check for presence passes and only
    // loading it can reveal the damage.
    fx::write_file(model_file, "corrupt");
    // Readiness loads the complete-looking cache, fails, and leaves it alone.
    auto ready = run_driver({call("check_embedding_model_ready")}, env());
    ASSERT_EQ(ready.replies().size(), 1u) << ready.err;
    EXPECT_EQ(ready.replies()[0], nlohmann::json({{"ok", false}}));
    EXPECT_EQ(fx::read_file(model_file), "corrupt");

    auto r = run_driver({call("initialize_embedding_model"), call("check_embedding_model_ready")}, env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 2u) << r.err;
    EXPECT_EQ(replies[0], nlohmann::json({{"ok", nullptr}})) << r.err;
    EXPECT_EQ(replies[1], nlohmann::json({{"ok", true}}));
    EXPECT_NE(r.err.find("Cached embedding model could not be loaded; replacing derived cache"), std::string::npos);
    // Equality with the generated file shows that the repair fetched the real bytes from the
    // repository.
    EXPECT_EQ(fx::read_file(model_file), fx::read_file(fx::dir() / "onnx/model.onnx"));
}

TEST_F(EmbeddingCommands, InitializeFailureIsARejection) {
    // The repository also computes the announced SHA-256 from this override, so the download
    // passes its checksum and the failure comes from loading the model.
    repo.override_file("onnx/model.onnx", "not a model");
    auto r = run_driver({call("initialize_embedding_model"), call("check_embedding_model_ready")}, env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 2u) << r.err;
    ASSERT_TRUE(replies[0].contains("err")) << replies[0];
    // rfind with position 0 tests for a prefix, so whatever detail follows these words may vary.
    EXPECT_EQ(replies[0]["err"].get<std::string>().rfind("FarrowEmbed initialization failed: Failed to initialize FarrowEmbed: Failed to load the model", 0), 0u)
        << replies[0];
    // The files are complete, so readiness tries a load, which fails again.
    EXPECT_EQ(replies[1], nlohmann::json({{"ok", false}}));
}

TEST_F(EmbeddingCommands, MissingOrForeignLibraryIsAClearError) {
    // The cache is complete from the start, which leaves the library as the cause of each failure
    // below.
    fx::install(cache);
    fx::write_file(tmp.path() / "not-a-library.so", "text");
    // lib is the path given to the driver, and expected is a fragment that must occur in the
    // rejection text.
    struct Case {
        std::string lib;
        const char* expected;
    };
    const Case cases[] = {
        {(tmp.path() / "missing.so").string(), "does not exist"},
        {(tmp.path() / "not-a-library.so").string(), "not-a-library.so"},
        // A real library without the entry point.
        {"/lib/x86_64-linux-gnu/libz.so.1", "does not export OrtGetApiBase"},
    };
    for (const auto& c : cases) {
        // A fresh map and a new driver run for each case keep one library setting from reaching
        // the next.
        auto e = env();
        e["FARROWLUNE_ONNXRUNTIME_LIB"] = c.lib;
        auto r = run_driver({call("initialize_embedding_model"), call("check_embedding_model_ready")}, e);
        auto replies = r.replies();
        ASSERT_EQ(replies.size(), 2u) << r.err;
        ASSERT_TRUE(replies[0].contains("err")) << replies[0];
        std::string text = replies[0]["err"];
        EXPECT_NE(text.find("ONNX Runtime library libonnxruntime.so.1 could not be loaded"), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        // The same library fault is a rejection for initialization but a plain false for
        // readiness.
        EXPECT_EQ(replies[1], nlohmann::json({{"ok", false}}));
    }
    // Libraries that are too old, or that refuse the API version asked for.
    const std::pair<const char*, const char*> versions[] = {
        {"1.12.0", "ONNX Runtime '1.12.0' at '" FARROWLUNE_FAKE_ONNXRUNTIME "' is older than 1.13 (API version 13)"},
        {"garbage", "reports the unrecognised version 'garbage'"},
        {"1.30.0", "ONNX Runtime 1.30.0 at '" FARROWLUNE_FAKE_ONNXRUNTIME "' does not offer API version 13"},
    };
    // The fake library reports FAKE_ORT_VERSION as its version and returns no API table for any
    // number. So 1.12.0 fails the minimum of 1.13, while 1.30.0 passes it and fails at the table.
    for (const auto& [version, expected] : versions) {
        auto e = env();
        e["FARROWLUNE_ONNXRUNTIME_LIB"] = FARROWLUNE_FAKE_ONNXRUNTIME;
        e["FAKE_ORT_VERSION"] = version;
        auto r = run_driver({call("initialize_embedding_model")}, e);
        ASSERT_EQ(r.replies().size(), 1u) << r.err;
        // A reply without "err" yields an empty string here, so the search below fails with a
        // readable message.
        std::string text = r.replies()[0].value("err", "");
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
    // The cache was left as it was: a load failure of the library is no
    // reason to replace the model files.
    EXPECT_TRUE(fs::exists(cache / "models--intfloat--multilingual-e5-small/refs/main"));
}

}  // namespace
