// The library search index on a real library file: which clips count, the
// passage and query texts, readiness, the build with the fixture model and
// with crafted embedders (edits racing the model, exit, failures, clips that
// cannot be stored), the one-permit gate and the interactive-embedding count.
#include "clips/search_index.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <thread>

#include "clip_fixture.h"
#include "clips/tags.h"
#include "embeddings/vector_format.h"
#include "support/log_capture.h"

namespace {

namespace si = clips::search_index;
using clip_test::Library;
using nlohmann::json;
using si::LibrarySearchIndexPhase;
using si::LibrarySearchIndexStatus;
using Vectors = std::vector<std::vector<float>>;

// Statuses a build reported, with the texts it embedded.
struct Recorder {
    // Guards both lists, which a build may be writing while the test thread polls them. Tests read
    // batches without the lock only once the run has ended.
    std::mutex mu;
    std::vector<LibrarySearchIndexStatus> statuses;
    std::vector<std::vector<std::string>> batches;

    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<LibrarySearchIndexStatus> seen() {
        std::lock_guard lk(mu);
        return statuses;
    }
    size_t batches_started() {
        std::lock_guard lk(mu);
        return batches.size();
    }
    // Counts texts, not clips: a clip that is embedded twice counts twice.
    size_t embedded() {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (const auto& b : batches) n += b.size();
        return n;
    }
};

// A stand-in model: a two-float vector per text (its length, 1), after
// `before` ran with the batch number (an edit racing the model, the exit).
runtime::Task<util::Result<Vectors>> fake_embed(std::shared_ptr<Recorder> rec, std::function<void(size_t)> before,
                                                std::vector<std::string> texts) {
    size_t batch;
    {
        // The batch number and the push share one lock, so a number always is the index of its own
        // texts in batches.
        std::lock_guard lk(rec->mu);
        batch = rec->batches.size();
        rec->batches.push_back(texts);
    }
    // Runs outside the lock, because it may block for long: a test that polls batches_started()
    // while this waits would otherwise hang on the mutex.
    if (before) before(batch);
    Vectors out;
    // The size is in bytes. "passage: Clip 1\nbody" has 20, so its vector is {20, 1}, and a stored
    // row tells which text it was made from.
    for (const auto& t : texts) out.push_back({static_cast<float>(t.size()), 1.0f});
    co_return out;
}

// An environment for a build that needs no real model: the model is reported as present, the
// program as not exiting, and the pauses are cut to 0 and 1 ms to keep tests short. A test changes
// single members of the returned value to provoke a failure.
si::BuildEnvironment fake_env(std::shared_ptr<Recorder> rec, std::function<void(size_t)> before = {}) {
    si::BuildEnvironment env;
    // A plain lambda that calls a coroutine function: rec, before and the texts are copied or
    // moved into the coroutine's own frame, so they stay valid while the task is suspended.
    env.embed = [rec, before](std::vector<std::string> texts) { return fake_embed(rec, before, std::move(texts)); };
    env.model_available = [] { return true; };
    env.exiting = [] { return false; };
    env.emit = [rec](const LibrarySearchIndexStatus& s) {
        std::lock_guard lk(rec->mu);
        rec->statuses.push_back(s);
    };
    env.batch_pause = std::chrono::milliseconds(0);
    env.interactive_poll = std::chrono::milliseconds(1);
    return env;
}

// Each test has its own library. Clips go in as raw SQL and not through the clip commands, so a
// test can create rows with NULL, blank or BLOB titles and contents and then look at what the
// build leaves in library_search_embeddings.
class SearchIndex : public ::testing::Test {
protected:
    // Both texts are SQL expressions pasted in as they stand: callers bring their own quotes, and
    // can pass NULL or a CAST.
    void add(int64_t id, const std::string& title_sql, const std::string& content_sql = "'body'") {
        lib.exec("INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES (" + std::to_string(id) +
                 ", 'https://c.example/" + std::to_string(id) + "', " + title_sql + ", " + content_sql + ", 1, 1)");
    }
    void add_many(int64_t from, int64_t to) {
        for (int64_t id = from; id <= to; ++id) add(id, "'Clip " + std::to_string(id) + "'");
    }
    // The clip's own row stays. The entry in pending_clip_deletions alone takes it out of the
    // index's counts, and removing that entry brings it back.
    void pend(int64_t id) {
        lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (" + std::to_string(id) +
                 ", 1, 9999999999)");
    }
    LibrarySearchIndexStatus status() {
        auto s = si::get_library_search_index_status(lib.state);
        EXPECT_TRUE(s.ok()) << s.error();
        return s.ok() ? *s : LibrarySearchIndexStatus{};
    }
    util::Result<LibrarySearchIndexStatus> prepare(si::BuildEnvironment env) {
        // Blocks until the build has ended, so what the recorder holds is final when this returns.
        return runtime::block_on(si::prepare_library_search_index(lib.state, std::move(env)));
    }
    int64_t rows(const std::string& where = "1") {
        return lib.scalar<int64_t>("SELECT COUNT(*) FROM library_search_embeddings WHERE " + where);
    }
    // A clip's stored vector under the current key.
    std::optional<std::vector<float>> stored_vector(int64_t id) {
        // Filtered by the current key, so a row under an older key counts as no vector.
        auto blob = lib.state.lock()->query_row(
            "SELECT vector FROM library_search_embeddings WHERE clip_id = ?1 AND model = ?2",
            [](const clips::db::Statement& st) { return st.column_blob(0); }, id, embeddings::LIBRARY_SEARCH_MODEL_KEY);
        // A failed query and a missing row both give nullopt; callers cannot tell them apart.
        if (!blob.ok() || !blob.value()) return std::nullopt;
        const auto& bytes = *blob.value();
        return embeddings::deserialize_f32_le(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // The first float of a clip's stored vector (the fake model's text length).
    float stored_length(int64_t id) {
        auto v = stored_vector(id);
        // -1 stands for no vector; it cannot be mistaken for a text length.
        return v && !v->empty() ? v->front() : -1;
    }
    Library lib;
};

// ---- texts and eligibility ---------------------------------------------

TEST(SearchIndexTexts, PassageAndQueryTexts) {
    // The passage limit counts characters: of 2100 two-byte characters (4200 bytes) the first 2000
    // remain, which is 4000 bytes. A limit in bytes would keep only half of that.
    const std::string e_acute = "\xC3\xA9";  // two bytes, one character
    std::string long_content;
    for (int i = 0; i < 2100; ++i) long_content += e_acute;
    struct Case {
        std::string title, content;
        std::optional<std::string> passage;
    } cases[] = {
        {"  Title \n", "  body stays untrimmed ", "passage: Title\n  body stays untrimmed "},
        {"\xE3\x80\x80Wide space\xE3\x80\x80", "", "passage: Wide space\n"},
        {"T", long_content, "passage: T\n" + long_content.substr(0, 2000 * e_acute.size())},
        {" \t\xC2\xA0", "body", std::nullopt},
        {"", "body", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(si::search_passage_input(c.title, c.content), c.passage) << c.title;

    // For queries the byte order mark (EF BB BF) is trimmed like a blank, also when the two are
    // mixed, but only at the ends.
    EXPECT_EQ(si::search_query_input("\xEF\xBB\xBF  solar panels \xEF\xBB\xBF\n"), "query: solar panels");
    EXPECT_EQ(si::search_query_input(" \xEF\xBB\xBF \xEF\xBB\xBF x"), "query: x");
    // The literal is split before b because b is a hex digit: "\xBFb" would be read as one escape.
    EXPECT_EQ(si::trim_semantic_query("a\xEF\xBB\xBF" "b"), "a\xEF\xBB\xBF" "b");
}

// The table is shared with the front end's copy of these rules.
TEST(SearchIndexTexts, EligibilityTable) {
    // The path starts at the source directory, so the test does not depend on where it is run
    // from.
    std::ifstream in(std::string(FARROWLUNE_SOURCE_DIR) + "/tests/shared/semantic_query_eligibility.json");
    ASSERT_TRUE(in) << "shared eligibility table missing";
    json table = json::parse(in);
    for (const auto& c : table["cases"]) {
        const std::string q = c["query"];
        EXPECT_EQ(si::is_semantic_query_eligible(q), c["eligible"].get<bool>()) << json(q).dump();
    }
}

TEST(SearchIndexTexts, IneligibleQueryNeverReachesTheModel) {
    std::atomic<int> calls{0};
    si::testing::set_query_embedder([&calls](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
        ++calls;
        co_return std::vector<float>{1.0f};
    });
    // An empty text, an address and an identifier are refused alike by the coroutine and by the
    // blocking call, before the embedder is asked.
    for (const char* q : {"", "https://example.com", "snake_case"}) {
        auto r = runtime::block_on(si::embed_search_query_async(q));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), si::kNotEligibleText);
        auto blocking = si::embed_search_query(q);
        ASSERT_FALSE(blocking.ok());
        EXPECT_EQ(blocking.error(), si::kNotEligibleText);
    }
    EXPECT_EQ(calls.load(), 0);
    // The embedder is set for the whole process and refers to the local counter, so it has to go
    // before the counter does.
    si::testing::set_query_embedder(nullptr);
}

// ---- the interactive count ------------------------------------------------

TEST(SearchIndexInteractive, CountedWhileInFlightAndWhenTheAwaiterDies) {
    std::vector<std::string> texts;
    auto gate = std::make_shared<runtime::Notify>();
    si::testing::set_query_embedder([&texts, gate](std::string text) -> runtime::Task<util::Result<std::vector<float>>> {
        texts.push_back(text);
        co_await gate->notified();
        co_return std::vector<float>{0.5f};
    });
    // Polls for about two seconds at least and then returns the last count read, so a failed check
    // prints the real number instead of just a timeout.
    auto wait_for_count = [](uint64_t n) {
        for (int i = 0; i < 2000 && si::active_interactive_embeddings() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return si::active_interactive_embeddings();
    };

    // Finished normally: counted while parked, given back after.
    auto handle = runtime::spawn(si::embed_search_query_async(" solar panels "));
    EXPECT_EQ(wait_for_count(1), 1u);
    gate->notify_one();
    ASSERT_TRUE(handle.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(wait_for_count(0), 0u);
    // The embedder received the prefixed and trimmed text, not the raw query. Reading texts here
    // needs no lock, as the task that wrote it has finished.
    ASSERT_EQ(texts, std::vector<std::string>{"query: solar panels"});

    // The awaiting coroutine destroyed while parked: the count goes back too.
    auto other = std::make_unique<runtime::Notify>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    si::testing::set_query_embedder([parked = other.get(), waiting](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
        waiting->store(true);
        co_await parked->notified();
        co_return std::vector<float>{0.5f};
    });
    auto dropped = runtime::spawn(si::embed_search_query_async("solar"));
    EXPECT_EQ(wait_for_count(1), 1u);
    // Counted comes before parked: the Notify may go only once the frame
    // waits on it (a slow build can be between the two).
    for (int i = 0; i < 2000 && !waiting->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is set just before the co_await, so a short gap remains between seeing it and the
    // frame really waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    other.reset();  // the Notify drops its waiter, and with it the frames
    EXPECT_EQ(wait_for_count(0), 0u);
    // The destroyed frames never ran to their end, so the handle does not report a finish, even
    // though the count is back at 0.
    EXPECT_FALSE(dropped.finished());
    si::testing::set_query_embedder(nullptr);
}

TEST_F(SearchIndex, BuildWaitsForInteractiveEmbeddings) {
    add_many(1, 3);
    auto rec = std::make_shared<Recorder>();
    // Stands in for a query being embedded. It is held by pointer so that it can be given back in
    // the middle of the test.
    auto held = std::make_unique<si::InteractiveEmbeddingGuard>();
    auto handle = runtime::spawn(si::prepare_library_search_index(lib.state, fake_env(rec)));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(rec->embedded(), 0u);
    held.reset();
    ASSERT_TRUE(handle.wait_for(std::chrono::seconds(5)));
    // Two results are nested: the outer one says whether the task itself ended normally, the inner
    // one is what the build returned. Both have to be checked before the status is read.
    auto r = *handle.try_result();
    ASSERT_TRUE(r.ok() && r->ok());
    EXPECT_EQ(rec->embedded(), 3u);
}

// ---- status and readiness ---------------------------------------------------

TEST_F(SearchIndex, CountsOnlySearchableClipsAndFollowsEdits) {
    // The fields are run id, phase, processed, total and error. An empty library is ready at 0 of
    // 0, so a search on it is not refused.
    EXPECT_EQ(status(), (LibrarySearchIndexStatus{0, LibrarySearchIndexPhase::Ready, 0, 0, std::nullopt}));
    EXPECT_TRUE(si::assert_library_search_index_ready(*lib.state.lock()).ok());

    add_many(1, 4);
    // The blank title of clip 5 and the pending deletion of clip 6 keep both out, while the NULL
    // content of clip 7 does not: clips 1 to 4 and 7 make the total of 5.
    add(5, "' \t'");
    add(6, "'Pending'");
    pend(6);
    add(7, "'Null content'", "NULL");
    auto rec = std::make_shared<Recorder>();
    auto r = prepare(fake_env(rec));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->phase, LibrarySearchIndexPhase::Ready);
    EXPECT_EQ(r->total, 5u);
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(rows("clip_id IN (5, 6)"), 0);
    EXPECT_EQ(rec->embedded(), 5u);
    EXPECT_EQ(rows("dim = 2"), 5);

    // A same-text title update drops nothing; a content edit drops the row.
    lib.exec("UPDATE clips SET title = 'Clip 1' WHERE id = 1");
    EXPECT_EQ(status().processed, 5u);
    lib.exec("UPDATE clips SET content = 'edited' WHERE id = 2");
    // Building here only means that 4 is less than 5, as no build is running. A plain status read
    // carries run id 0, even after a run.
    EXPECT_EQ(status(), (LibrarySearchIndexStatus{0, LibrarySearchIndexPhase::Building, 4, 5, std::nullopt}));
    auto not_ready = si::assert_library_search_index_ready(*lib.state.lock());
    ASSERT_FALSE(not_ready.ok());
    EXPECT_EQ(not_ready.error(), "LIBRARY_SEARCH_INDEX_NOT_READY: 4/5");

    // Undoing a deletion counts the clip again, with no row yet.
    lib.exec("DELETE FROM pending_clip_deletions WHERE clip_id = 6");
    EXPECT_EQ(status().total, 6u);
    // Clips 2 and 6 now lack a row, which leaves 4 of 6.
    EXPECT_EQ(status().processed, 4u);
}

TEST_F(SearchIndex, OlderModelKeysGoOnlyOnceTheCurrentKeyCoversEverything) {
    add_many(1, 2);
    // The rows have the right shape for dim 1 (four bytes), so it is their key alone that keeps
    // them from counting.
    lib.exec("INSERT INTO library_search_embeddings VALUES (1, 'old-key', 1, X'00000000', 1),"
             " (2, 'old-key', 1, X'00000000', 1)");
    // With no row under the current key the phase is Building, and settling must leave the old
    // rows in place. The run id passed in comes back in the status.
    auto settled = si::settle_search_index_status(*lib.state.lock(), 7);
    ASSERT_TRUE(settled.ok());
    EXPECT_EQ(settled->run_id, 7u);
    EXPECT_EQ(settled->phase, LibrarySearchIndexPhase::Building);
    EXPECT_EQ(rows("model = 'old-key'"), 2);

    auto r = prepare(fake_env(std::make_shared<Recorder>()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(rows("model = 'old-key'"), 0);
    // The two rows left are the new ones: the old ones went in the same call that completed the
    // index.
    EXPECT_EQ(rows(), 2);
}

TEST_F(SearchIndex, SaveOnlyWhileTheSourceIsCurrent) {
    add(1, "'Title'", "NULL");
    add(2, "'Title'");
    pend(2);
    const std::vector<float> v{0.25f, 0.5f};
    auto conn = lib.state.lock();
    // The document has to match the clip as it is now, to the byte: "Title " with a trailing blank
    // is refused. NULL content counts as the empty string, so clip 1 matches "". A refusal is a
    // false result and not an error.
    struct Case {
        si::SearchIndexDocument doc;
        bool stored;
    } cases[] = {
        {{1, "Title", ""}, true},
        {{1, "Title", ""}, true},  // again: replaces
        {{1, "Title ", ""}, false},
        {{1, "Title", "x"}, false},
        {{2, "Title", "body"}, false},  // pending deletion
        {{3, "Title", ""}, false},      // no such clip
    };
    for (const auto& c : cases) {
        auto r = si::save_embedding_if_source_is_current(*conn, c.doc, v);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.stored) << c.doc.id << " '" << c.doc.title << "' '" << c.doc.content << "'";
    }
    // Two saves of clip 1 leave one row. A failed query gives -1 and so cannot pass.
    EXPECT_EQ(conn->query_scalar<int64_t>("SELECT COUNT(*) FROM library_search_embeddings").value_or(-1), 1);
}

TEST_F(SearchIndex, LoadMissingDocumentsInIdOrderSkippingBlankAndPending) {
    // Added out of id order, so that an answer in insertion order would show.
    add(3, "'C'", "NULL");
    add(1, "'A'");
    add(2, "'   '");
    add(4, "'D'");
    pend(4);
    add(5, "'E'");
    auto conn = lib.state.lock();
    auto docs = si::load_missing_documents(*conn, 2);
    ASSERT_TRUE(docs.ok());
    // The limit counts documents that are returned, not rows looked at: blank clip 2 is passed
    // over and clip 3 takes its place.
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0].id, 1);
    EXPECT_EQ((*docs)[1].id, 3);
    EXPECT_EQ((*docs)[1].content, "");
    EXPECT_TRUE(si::load_missing_documents(*conn, 0)->empty());
    EXPECT_EQ(si::load_missing_documents(*conn, 10)->size(), 3u);
}

// ---- the build ---------------------------------------------------------------

TEST_F(SearchIndex, EditDuringTheBuildLeavesNoVectorOfTheOldText) {
    add_many(1, 3);
    auto rec = std::make_shared<Recorder>();
    bool edited = false;
    // The edit lands after the model got the texts and before it answers. The save then finds that
    // clip 2 has changed and refuses the vector, so the clip is still missing and the next round
    // embeds it alone.
    auto r = prepare(fake_env(rec, [&](size_t batch) {
        if (batch == 0 && !edited) {
            edited = true;
            lib.exec("UPDATE clips SET content = 'a much longer body than before' WHERE id = 2");
        }
    }));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->phase, LibrarySearchIndexPhase::Ready);
    // Clip 2 embedded twice; its row is the new text's.
    ASSERT_EQ(rec->batches.size(), 2u);
    EXPECT_EQ(rec->batches[1], std::vector<std::string>{"passage: Clip 2\na much longer body than before"});
    // The new text has 46 bytes and the old one 20, so a vector of the old text would show in the
    // first float.
    EXPECT_EQ(stored_length(2), static_cast<float>(rec->batches[1][0].size()));
    EXPECT_EQ(stored_length(1), static_cast<float>(std::string("passage: Clip 1\nbody").size()));
}

TEST_F(SearchIndex, ClipThatCannotBeStoredEndsTheRun) {
    testing_support::LogCapture logs;
    add_many(1, 3);
    // The blob title can be read and embedded, but the check at save time compares it with text
    // and fails each time. Without a stop the build would load the same clip again and again.
    add(12, "CAST('Blob title' AS BLOB)");  // id 12: SQLite never equals it to text
    auto rec = std::make_shared<Recorder>();
    auto r = prepare(fake_env(rec));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Clip 12 could not be indexed");
    EXPECT_EQ(rows(), 3);
    // Embedded once, then skipped with a warning naming it.
    size_t blob_embeds = 0;
    // Counts over all batches, so a second attempt in a later round would show as 2.
    for (const auto& b : rec->batches)
        for (const auto& t : b) blob_embeds += t.find("Blob title") != std::string::npos;
    EXPECT_EQ(blob_embeds, 1u);
    EXPECT_EQ(logs.count("Skipping clip whose search vector could not be stored"), 1u);
    EXPECT_TRUE(logs.contains("clip_id=12"));
    auto last = rec->seen().back();
    EXPECT_EQ(last.phase, LibrarySearchIndexPhase::Failed);
    EXPECT_EQ(last.error, "Clip 12 could not be indexed");
    EXPECT_EQ(last.processed, 3u);
    EXPECT_EQ(last.total, 4u);

    // Stored as text, it is embedded again and the index gets ready.
    lib.exec("UPDATE clips SET title = 'Blob title' WHERE id = 12");
    // The same recorder goes on collecting, which is why the embed count was checked before this
    // run.
    auto again = prepare(fake_env(rec));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->processed, 4u);
}

TEST_F(SearchIndex, FailuresReportAFailedStatusAndKeepCommittedRows) {
    struct Case {
        const char* name;
        std::function<void(si::BuildEnvironment&, std::shared_ptr<Recorder>)> adjust;
        std::string error;
        int64_t rows_kept;
    };
    // With 20 clips and batches of 8, the first batch is committed before the second is embedded,
    // so a failure around the second keeps 8 rows.
    const Case cases[] = {
        {"exit after the first batch is embedded",
         [](si::BuildEnvironment& env, std::shared_ptr<Recorder> rec) {
             // True as soon as the second batch has been handed to the model. Since only 8 rows
             // remain, the exit is noticed before that batch's vectors are saved.
             env.exiting = [rec] { return rec->batches_started() >= 2; };
         },
         si::kExitText, 8},
        {"embedding error on the second batch",
         [](si::BuildEnvironment& env, std::shared_ptr<Recorder> rec) {
             // Copied before env.embed is replaced; calling env.embed from inside the new function
             // would call itself.
             auto inner = env.embed;
             env.embed = [inner, rec](std::vector<std::string> t) -> runtime::Task<util::Result<Vectors>> {
                 if (rec->batches_started() == 1) co_return util::err("FarrowEmbed batch embedding failed: boom");
                 auto task = inner(std::move(t));
                 co_return co_await std::move(task);
             };
         },
         "FarrowEmbed batch embedding failed: boom", 8},
        {"short answer",
         [](si::BuildEnvironment& env, std::shared_ptr<Recorder>) {
             // One vector for eight texts: the whole batch is refused, as it is not known which
             // texts the answer lacks, and not even the one vector is stored.
             env.embed = [](std::vector<std::string>) -> runtime::Task<util::Result<Vectors>> {
                 co_return Vectors{{1.0f}};
             };
         },
         "Embedding batch size mismatch: expected 8, received 1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deleting the clips takes their vectors along; otherwise the 8 rows of one case would
        // still be there in the next, which reuses the same ids.
        lib.exec("DELETE FROM clips");
        add_many(1, 20);
        auto rec = std::make_shared<Recorder>();
        si::BuildEnvironment env = fake_env(rec);
        c.adjust(env, rec);
        auto r = prepare(env);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(rows(), c.rows_kept);
        auto seen = rec->seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().phase, LibrarySearchIndexPhase::Failed);
        EXPECT_EQ(seen.back().error, c.error);
        EXPECT_EQ(seen.back().processed, static_cast<uint64_t>(c.rows_kept));
        EXPECT_EQ(seen.back().total, 20u);
        // All reports of a run share one id, the failed one included, so a listener can match the
        // failure to the run it saw start.
        EXPECT_EQ(seen.back().run_id, seen.front().run_id);
    }
}

TEST_F(SearchIndex, SecondPrepareWaitsAndReturnsReadyUnderANewRunId) {
    add_many(1, 12);
    auto rec = std::make_shared<Recorder>();
    auto release = std::make_shared<std::promise<void>>();
    // A shared future, because the function that captures it is copied along with the environment
    // and each copy must be able to wait.
    auto released = release->get_future().share();
    // The first run parks in its first embed call until the second call
    // has been made.
    si::BuildEnvironment first_env = fake_env(rec, [released](size_t batch) {
        if (batch == 0) released.wait();
    });
    auto first = runtime::spawn(si::prepare_library_search_index(lib.state, first_env));
    // Makes sure the first run holds the permit and sits in its embed call before the second is
    // started; otherwise either could come first.
    for (int i = 0; i < 2000 && rec->batches_started() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second_rec = std::make_shared<Recorder>();
    auto second = runtime::spawn(si::prepare_library_search_index(lib.state, fake_env(second_rec)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second.finished());
    // The waiting call reports no status at all until it gets the permit.
    EXPECT_TRUE(second_rec->seen().empty());
    release->set_value();
    ASSERT_TRUE(first.wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(second.wait_for(std::chrono::seconds(10)));
    auto a = *first.try_result();
    auto b = *second.try_result();
    ASSERT_TRUE(a.ok() && a->ok() && b.ok() && b->ok());
    EXPECT_EQ(a->value().phase, LibrarySearchIndexPhase::Ready);
    EXPECT_EQ(b->value().phase, LibrarySearchIndexPhase::Ready);
    EXPECT_GT(b->value().run_id, a->value().run_id);
    // The first run covered all 12 clips, so the second has no text to embed and reports just its
    // final status.
    EXPECT_EQ(second_rec->embedded(), 0u);
    ASSERT_EQ(second_rec->seen().size(), 1u);
    EXPECT_EQ(second_rec->seen()[0].run_id, b->value().run_id);
}

// ---- through the commands, with the fixture model --------------------------

class SearchIndexCommands : public SearchIndex {};

TEST_F(SearchIndexCommands, ThirtyClipsBuildWithGrowingCountsThenReady) {
    clip_test::FixtureModel model;
    // The content is id * 7 times one letter, picked by id % 26: clip 5 has 35 times f, clip 30
    // has 210 times e (30 % 26 = 4). The check of the stored vectors rebuilds these two texts by
    // hand, so both places must change together.
    for (int64_t id = 1; id <= 30; ++id)
        add(id, "'Clip " + std::to_string(id) + "'",
            "'" + std::string(static_cast<size_t>(id * 7), 'a' + static_cast<char>(id % 26)) + " news'");
    add(31, "'  '");
    clip_test::Commands cmds(lib.state);
    EXPECT_EQ(cmds.call("get_library_search_index_status"),
              json({{"ok", {{"runId", 0}, {"phase", "building"}, {"processed", 0}, {"total", 30}, {"error", nullptr}}}}));

    json reply = cmds.call("prepare_library_search_index");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["phase"], "ready");
    EXPECT_EQ(reply["ok"]["processed"], 30);
    const uint64_t run_id = reply["ok"]["runId"];
    EXPECT_GT(run_id, 0u);

    auto events = cmds.events(si::kStatusEvent);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), json({{"runId", run_id}, {"phase", "building"}, {"processed", 0}, {"total", 30},
                                    {"error", nullptr}}));
    EXPECT_EQ(events.back(), reply["ok"]);
    // The first event is the starting point and the last is left out, because the closing status
    // may repeat the count of the one before it; in between each count must be larger than the
    // last.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["runId"], run_id);
        EXPECT_GT(events[i]["processed"].get<int>(), events[i - 1]["processed"].get<int>());
    }
    // 384 floats of 4 bytes each make 1536 bytes.
    EXPECT_EQ(rows("dim = 384 AND length(vector) = 1536"), 30);

    // Each stored vector is the model's vector of that clip's passage.
    auto vectors = embeddings::embed_texts_batch({*si::search_passage_input("Clip 5", std::string(35, 'f') + " news"),
                                                 *si::search_passage_input("Clip 30", std::string(210, 'e') + " news")});
    ASSERT_TRUE(vectors.ok()) << vectors.error();
    int64_t ids[] = {5, 30};
    for (int k = 0; k < 2; ++k) {
        auto stored = stored_vector(ids[k]);
        ASSERT_TRUE(stored);
        // Compared with a small tolerance and not bit for bit, as these two texts are embedded as
        // a pair here and among other clips in the build.
        for (size_t i = 0; i < stored->size(); ++i) ASSERT_NEAR((*stored)[i], (*vectors)[k][i], 1e-5) << ids[k];
    }

    // Nothing left: the next call only settles, under a new run id.
    cmds.clear_events();
    json again = cmds.call("prepare_library_search_index");
    EXPECT_EQ(again["ok"]["phase"], "ready");
    EXPECT_GT(again["ok"]["runId"].get<uint64_t>(), run_id);
    EXPECT_EQ(cmds.events(si::kStatusEvent), std::vector<json>{again["ok"]});
}

TEST_F(SearchIndexCommands, NoCachedModelFailsWithoutDownloading) {
    // Read before anything else, so that the comparison at the end covers the whole test.
    const uint64_t created = embeddings::testing::creation_count();
    testing_support::TempDir tmp;
    // The directory is never created here, so finding it afterwards would mean that something had
    // written a model cache.
    const auto cache = tmp.path() / "no-cache";
    embeddings_fixture::ScopedEnv hf_home("HF_HOME", cache.string());
    embeddings::testing::reset_model();
    add_many(1, 2);
    clip_test::Commands cmds(lib.state);
    json reply = cmds.call("prepare_library_search_index");
    EXPECT_EQ(reply, json({{"err", si::kModelUnavailableText}}));
    auto events = cmds.events(si::kStatusEvent);
    // The failed status is the only event: no building status comes first when there is no model.
    // It still carries the real total of 2.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "failed");
    EXPECT_EQ(events[0]["error"], si::kModelUnavailableText);
    EXPECT_EQ(events[0]["total"], 2);
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_EQ(embeddings::testing::creation_count(), created);
    EXPECT_EQ(rows(), 0);
}

}  // namespace
