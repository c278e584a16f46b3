// The feature embedding of a saved clip on a real library file: the vector
// stored is the model's vector of the feature text, only while the clip
// still holds that text; the score step uses only the feature row and never
// writes a score that is not finite; failures are logged and leave the clip.
#include "clips/feature_embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clip_fixture.h"
#include "clips/crud.h"
#include "clips/db/retry.h"
#include "clips/interest.h"
#include "embeddings/vector_format.h"
#include "support/log_capture.h"

namespace {

using clip_test::Library;
using clips::EmbeddingRequest;
using clips::crud::EmbeddingOutcome;
using clips::db::Connection;

using Vector = std::vector<float>;

// The default length is the one the scorer accepts; passing another n builds a vector of the wrong
// size on purpose.
Vector constant_vector(float v, size_t n = embeddings::EMBEDDING_DIM) { return Vector(n, v); }

// An embedding function that runs `before` (an edit racing the model) and
// records the text it was given.
clips::crud::EmbedFunction fake_model(std::vector<std::string>* texts, std::function<void()> before = {},
                                      util::Result<Vector> result = constant_vector(0.5f)) {
    // A coroutine lambda reads its captures through the closure object, so the closure must stay
    // alive until the task has finished. The captures are copies, except that `texts` is a plain
    // pointer, which may be null and must outlive the run.
    return [texts, before, result](std::string text) -> runtime::Task<util::Result<Vector>> {
        if (texts) texts->push_back(text);
        // Running the hook here places the edit after the request was made and before the result
        // reaches the database step, which is the window the staleness check has to cover.
        if (before) before();
        co_return result;
    };
}

// Installs a scorer for a scope; the no-centroid loader comes back after.
class ScopedScorer {
public:
    // Installing a loader returns the one it replaces, which is kept for the destructor. The
    // loader is shared by the whole process, so without the restore a scorer would leak into the
    // tests that follow.
    explicit ScopedScorer(clips::interest::ScorerLoader loader)
        : m_old(clips::interest::set_scorer_loader(std::move(loader))) {}
    ~ScopedScorer() { clips::interest::set_scorer_loader(std::move(m_old)); }

private:
    clips::interest::ScorerLoader m_old;
};

// There are two layers: the loader ignores its connection and always hands back a scorer, and that
// scorer returns the fixed score for whatever vector it gets. With `seen` set, the vector is
// copied out, because a span does not own its data; `seen` must outlive the installed loader.
clips::interest::ScorerLoader constant_scorer(float score, Vector* seen = nullptr) {
    return [score, seen](Connection&) -> util::Result<std::optional<clips::interest::ClipScorer>> {
        return std::optional<clips::interest::ClipScorer>([score, seen](std::span<const float> v) {
            if (seen) seen->assign(v.begin(), v.end());
            return score;
        });
    };
}

// GoogleTest builds a new fixture for each test, so every test starts with its own library. The
// usual path is save(), which yields an embedding request, then complete() with a chosen model
// function, then vectors() and score() to see what reached the database.
class FeatureEmbedding : public ::testing::Test {
protected:
    clips::crud::AddClipOutcome save(const std::string& url, const std::string& title, const std::string& body,
                                     bool read_later = false) {
        clips::crud::AddClipParams p;
        p.url = url;
        p.title = title;
        p.markdown = body;
        p.read_later = read_later;
        auto r = clips::db::run_db_op_retry(lib.state, "add_clip",
                                            [&](Connection& c) { return clips::crud::add_clip_core(c, p); });
        // ASSERT macros work only in functions returning void, so a failed save is recorded with
        // EXPECT and an empty outcome is returned.
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? std::move(r).value() : clips::crud::AddClipOutcome{};
    }
    EmbeddingOutcome complete(const EmbeddingRequest& req, clips::crud::EmbedFunction fn) {
        // Blocking here means the vector and score have been written or refused by the time the
        // outcome is returned, so tests need no waiting.
        return runtime::block_on(clips::crud::complete_embedding_request_with(lib.state, req, std::move(fn)));
    }
    int64_t vectors(int64_t clip_id) {
        // Rows of every model are counted, so zero means that no vector at all was left for the
        // clip.
        return lib.scalar<int64_t>("SELECT COUNT(*) FROM clip_embeddings WHERE clip_id = ?1", clip_id);
    }
    // An empty optional stands for a NULL score, that is, a clip not yet scored.
    std::optional<double> score(int64_t clip_id) {
        return lib.scalar<std::optional<double>>("SELECT interest_score FROM clips WHERE id = ?1", clip_id);
    }
    // This writes a row directly, bypassing the model and the staleness check, so that tests can
    // plant vectors the normal path would not produce. The dim column follows the real length of
    // `v`. It takes the library lock itself, and a failed ASSERT leaves only this helper, not the
    // calling test.
    void store_vector(int64_t clip_id, const std::string& model, const Vector& v) {
        std::string bytes = embeddings::serialize_f32_le(v);
        auto db = lib.state.lock();
        auto s = db->prepare("INSERT OR REPLACE INTO clip_embeddings (clip_id, model, dim, vector, updated_at) "
                             "VALUES (?1, ?2, ?3, ?4, 1)")
                     .value();
        ASSERT_TRUE(s.bind_all(clip_id, model, static_cast<int64_t>(v.size())).ok());
        ASSERT_TRUE(s.bind_blob(4, bytes.data(), bytes.size()).ok());
        ASSERT_TRUE(s.run().ok());
    }

    Library lib;
};

TEST_F(FeatureEmbedding, TheStoredVectorIsTheModelsVectorOfTheFeatureText) {
    clip_test::FixtureModel model;
    auto out = save("https://a.example/1", "Title", "Body text");
    ASSERT_TRUE(out.embedding_request);
    // This is the entry point without an injected function, so the fixture model really runs. The
    // expected vector is computed separately from the text spelled out below, which pins both the
    // separator and the title-first order.
    EXPECT_EQ(runtime::block_on(clips::crud::complete_embedding_request(lib.state, *out.embedding_request)),
              EmbeddingOutcome::Stored);
    auto expected = embeddings::embed_text("Title\n\nBody text");
    ASSERT_TRUE(expected.ok()) << expected.error();
    ASSERT_EQ(expected->size(), embeddings::EMBEDDING_DIM);
    auto db = lib.state.lock();
    auto st = db->prepare("SELECT model, dim, vector, updated_at FROM clip_embeddings WHERE clip_id = ?1").value();
    ASSERT_TRUE(st.bind(1, out.clip_id).ok());
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.column_text(0), embeddings::FEATURE_MODEL_KEY);
    EXPECT_EQ(st.column_int64(1), 384);
    auto blob = st.column_blob(2);
    // The bytes are compared, not the floats, so the little-endian storage format is checked as
    // well.
    EXPECT_EQ(std::string(blob.begin(), blob.end()), embeddings::serialize_f32_le(*expected));
    // The clock moves on between the write and this read, hence the tolerance of five seconds.
    EXPECT_NEAR(static_cast<double>(st.column_int64(3)), static_cast<double>(clips::db::now_unix_secs()), 5);
    EXPECT_FALSE(st.step().value());
    // No user-signal centroids yet: the clip stays unscored.
    EXPECT_EQ(db->query_scalar<std::optional<double>>("SELECT interest_score FROM clips").value(), std::nullopt);
}

TEST_F(FeatureEmbedding, TheFeatureTextIsTheTitleAloneWhenTheBodyIsBlank) {
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {"Body", "Title\n\nBody"},
        {" Body\n", "Title\n\n Body\n"},  // the body itself is not trimmed
        {"", "Title"},
        {"  \n\t \r\n", "Title"},
        {"\u00a0\u3000\u2028", "Title"},  // Unicode white space counts too
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        // No clip is saved: the model is called before the clip is checked, so a hand-made request
        // is enough to capture the text, even though the outcome is Stale.
        auto outcome = complete(EmbeddingRequest{1, "Title", c.body}, fake_model(&texts));
        EXPECT_EQ(outcome, EmbeddingOutcome::Stale);  // there is no clip 1
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.text);
    }
}

TEST_F(FeatureEmbedding, ATextChangedWhileTheModelRunsLeavesNoVectorAndNoScore) {
    // A working scorer is installed so that a missing score below can only mean that scoring was
    // skipped, not that there was nothing to score with.
    ScopedScorer scorer(constant_scorer(70.0f));
    struct Case {
        const char* what;
        const char* edit;  // runs while the model "computes"
    } cases[] = {
        {"title edited", "UPDATE clips SET title = 'Edited' WHERE id = {id}"},
        {"body edited", "UPDATE clips SET content = 'Edited' WHERE id = {id}"},
        {"clip deleted", "DELETE FROM clips WHERE id = {id}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own address, so it starts from a new clip and not from a row edited
        // by the case before.
        auto out = save("https://a.example/stale" + std::to_string(++n), "Title", "Body");
        std::string sql = c.edit;
        // The edits are templates: the four characters {id} give way to the id of the clip just
        // saved.
        sql.replace(sql.find("{id}"), 4, std::to_string(out.clip_id));
        auto outcome = complete(*out.embedding_request, fake_model(nullptr, [&] { lib.exec(sql); }));
        EXPECT_EQ(outcome, EmbeddingOutcome::Stale) << c.what;
        EXPECT_EQ(vectors(out.clip_id), 0) << c.what;
        // A deleted clip has no row left to read a score from.
        if (std::string(c.what) != "clip deleted") {
            EXPECT_EQ(score(out.clip_id), std::nullopt) << c.what;
        }
    }
    // A stale result does not touch the vector of an earlier save either.
    auto out = save("https://a.example/kept", "Title", "Body");
    ASSERT_EQ(complete(*out.embedding_request, fake_model(nullptr)), EmbeddingOutcome::Stored);
    // Saving the same address again with read_later set yields a second request for the new body.
    // Its model returns 0.25 where the first returned 0.5, so the stored bytes tell which of the
    // two results was kept.
    auto again = save("https://a.example/kept", "Title", "New body", true);
    auto outcome = complete(*again.embedding_request, fake_model(nullptr, [&] { lib.exec("UPDATE clips SET title = 'x'"); },
                                                                  constant_vector(0.25f)));
    EXPECT_EQ(outcome, EmbeddingOutcome::Stale);
    auto blob = lib.scalar<std::vector<uint8_t>>("SELECT vector FROM clip_embeddings WHERE clip_id = ?1", out.clip_id);
    EXPECT_EQ(std::string(blob.begin(), blob.end()), embeddings::serialize_f32_le(constant_vector(0.5f)));
}

TEST_F(FeatureEmbedding, FailuresAreWarningsAndTheClipStays) {
    // Even a clip with no title and no body gets a request; it is the model step that rejects the
    // empty text.
    auto out = save("https://a.example/1", "", "");
    testing_support::LogCapture logs;
    EXPECT_EQ(complete(*out.embedding_request, fake_model(nullptr, {}, util::err("Text is empty"))),
              EmbeddingOutcome::Failed);
    auto warned = logs.matching("Embedding generation failed (non-fatal)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("clip_id=" + std::to_string(out.clip_id) + " error=\"Text is empty\""), std::string::npos)
        << warned[0];

    // The database step failing is the same warning.
    logs.clear();
    // Now the model succeeds and the write fails, so the failure comes from the other half of the
    // work. The log was cleared first so that the count of one covers this attempt alone.
    lib.exec("DROP TABLE clip_embeddings");
    EXPECT_EQ(complete(*out.embedding_request, fake_model(nullptr)), EmbeddingOutcome::Failed);
    warned = logs.matching("Embedding generation failed (non-fatal)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("no such table: clip_embeddings"), std::string::npos) << warned[0];
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 1);
}

TEST_F(FeatureEmbedding, ASecondReadLaterSaveReplacesTheRowInPlace) {
    clip_test::FixtureModel model;
    auto first = save("https://a.example/rl", "Title", "First body", true);
    ASSERT_EQ(runtime::block_on(clips::crud::complete_embedding_request(lib.state, *first.embedding_request)),
              EmbeddingOutcome::Stored);
    int64_t rowid = lib.scalar<int64_t>("SELECT rowid FROM clip_embeddings");
    auto first_vector = lib.scalar<std::vector<uint8_t>>("SELECT vector FROM clip_embeddings");
    // Timestamps are whole seconds, and both saves can fall within the same one. Setting the old
    // value to 1 makes any fresh write visible.
    lib.exec("UPDATE clip_embeddings SET updated_at = 1");

    auto second = save("https://a.example/rl", "Title", "Second body", true);
    ASSERT_TRUE(second.embedding_request);
    ASSERT_EQ(runtime::block_on(clips::crud::complete_embedding_request(lib.state, *second.embedding_request)),
              EmbeddingOutcome::Stored);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clip_embeddings"), 1);
    // The same rowid and a count of one show that the second save wrote over the row instead of
    // adding another.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT rowid FROM clip_embeddings"), rowid);
    EXPECT_GT(lib.scalar<int64_t>("SELECT updated_at FROM clip_embeddings"), 1);
    EXPECT_NE(lib.scalar<std::vector<uint8_t>>("SELECT vector FROM clip_embeddings"), first_vector);
}

TEST_F(FeatureEmbedding, TheScoreIsComputedFromTheStoredFeatureVector) {
    // Declared before the scorer, which holds a pointer to it: locals are destroyed in reverse
    // order, so the scorer is uninstalled first.
    Vector seen;
    ScopedScorer scorer(constant_scorer(61.25f, &seen));
    auto out = save("https://a.example/1", "Title", "Body");
    Vector v = constant_vector(0.125f);
    // One component differs from the rest, so a vector that arrived shifted or reordered would not
    // compare equal.
    v[7] = -1.0f;
    EXPECT_EQ(complete(*out.embedding_request, fake_model(nullptr, {}, v)), EmbeddingOutcome::Stored);
    // 61.25 has an exact binary form, so the float score widens to double unchanged and can be
    // compared without a tolerance.
    EXPECT_EQ(score(out.clip_id), 61.25);
    EXPECT_EQ(seen, v);
}

TEST_F(FeatureEmbedding, TheScoreStepRefusesWhatItCannotScore) {
    // The clip starts with a score of 33, and each refused case must leave exactly that value
    // behind.
    lib.insert_clip(1, "https://a.example/1", ", interest_score", ", 33");
    // The other key begins with the feature key, so a lookup by prefix would wrongly accept its
    // vector.
    const std::string other_key = embeddings::FEATURE_MODEL_KEY + ":library-search-v1";
    // The cases share clip 1 and build on each other, so their order matters. The second stores a
    // 3-element vector, the third replaces it with one of full length, and the last has an empty
    // setup because it scores that same vector. In the first two the score of 50 is valid, so the
    // error can only come from the vector.
    struct Case {
        const char* what;
        std::function<void()> setup;
        float score;
        std::string error;
    } cases[] = {
        {"only another model's vector", [&] { store_vector(1, other_key, constant_vector(0.1f)); }, 50.0f,
         "No embedding found for clip"},
        {"a vector of the wrong size",
         [&] { store_vector(1, embeddings::FEATURE_MODEL_KEY, constant_vector(0.1f, 3)); }, 50.0f,
         "Embedding has 3 dimensions, expected 384"},
        {"a NaN score", [&] { store_vector(1, embeddings::FEATURE_MODEL_KEY, constant_vector(0.1f)); },
         std::nanf(""), "Interest score is not finite"},
        {"an infinite score", [] {}, std::numeric_limits<float>::infinity(), "Interest score is not finite"},
    };
    for (const auto& c : cases) {
        // The setup must come before the lock is taken below, because store_vector() takes the
        // lock itself.
        c.setup();
        ScopedScorer scorer(constant_scorer(c.score));
        auto db = lib.state.lock();
        auto r = clips::crud::calculate_and_save_clip_score(*db, 1);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(db->query_scalar<double>("SELECT interest_score FROM clips WHERE id = 1").value(), 33.0) << c.what;
    }
    // Without centroids nothing is read and nothing written.
    auto db = lib.state.lock();
    // The scorers of the loop are gone by now. Clip 404 has no embedding, which would be an error
    // if a scorer were present; success shows that the scorer is asked for before the embedding is
    // looked up.
    EXPECT_TRUE(clips::crud::calculate_and_save_clip_score(*db, 404).ok());
}

TEST_F(FeatureEmbedding, AFailedScoreStillStoresTheVector) {
    // Here loading the scorer fails, before any vector is scored. The outcome is still Stored, and
    // the problem shows only as a warning and a score left NULL.
    ScopedScorer scorer([](Connection&) -> util::Result<std::optional<clips::interest::ClipScorer>> {
        return util::err("centroid cache unreadable");
    });
    auto out = save("https://a.example/1", "Title", "Body");
    testing_support::LogCapture logs;
    EXPECT_EQ(complete(*out.embedding_request, fake_model(nullptr)), EmbeddingOutcome::Stored);
    EXPECT_EQ(vectors(out.clip_id), 1);
    EXPECT_EQ(score(out.clip_id), std::nullopt);
    auto warned = logs.matching("Score calculation failed (non-fatal)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("error=\"centroid cache unreadable\""), std::string::npos) << warned[0];
}

}  // namespace

namespace {

TEST_F(FeatureEmbedding, ADiskErrorWhileScoringStoresVectorAndScoreAgain) {
    int loads = 0;
    ScopedScorer scorer([&](Connection& c) -> util::Result<std::optional<clips::interest::ClipScorer>> {
        // This text is what marks the failure as a disk error. Unlike the ordinary loader error in
        // the test above, it is not swallowed as a scoring warning but makes the step run again on
        // a reopened database.
        if (++loads == 1) return util::err("disk I/O error");
        // The temporary loader is called at once and then discarded; the scorer it returns holds
        // its own copy of the score, so it stays usable.
        return constant_scorer(55.0f)(c);
    });
    auto out = save("https://a.example/1", "Title", "Body");
    testing_support::LogCapture logs;
    EXPECT_EQ(complete(*out.embedding_request, fake_model(nullptr)), EmbeddingOutcome::Stored);
    // One failed load and one retry. The vector is still counted once afterwards, so repeating the
    // step leaves no duplicate row.
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(logs.count("SQLite disk I/O error. Reopening DB and retrying once."), 1u);
    EXPECT_EQ(logs.count("Score calculation failed (non-fatal)"), 0u);
    EXPECT_EQ(vectors(out.clip_id), 1);
    EXPECT_EQ(score(out.clip_id), 55.0);
}

}  // namespace
