// The clip writer and the clip reads on a real library file: what a save
// inserts, what a second save of the same cleaned address refreshes and
// keeps, the X oEmbed rule, the body repairs, the feed-item link; the id
// list, paging, look-up, content and title edits and the NULL body.
#include "clips/crud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <sqlite3.h>

#include "clip_fixture.h"
#include "clips/db/retry.h"
#include "support/log_capture.h"

namespace {

using clip_test::Library;
using clips::crud::AddClipOutcome;
using clips::crud::AddClipParams;
using clips::db::Connection;
using nlohmann::json;

// Calls the clips::crud functions directly on a library, without the command table. No event is
// sent and no vector is computed here; tests look only at the embedding request a save hands back.
class ClipStore : public ::testing::Test {
protected:
    // Runs the writer through the retry helper. A failure is recorded without stopping the test,
    // and a default outcome is returned, so tests that expect a failing save call the helper
    // themselves.
    AddClipOutcome save(const AddClipParams& p) {
        auto r = clips::db::run_db_op_retry(lib.state, "add_clip",
                                            [&](Connection& c) { return clips::crud::add_clip_core(c, p); });
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? std::move(r).value() : AddClipOutcome{};
    }
    // Fills the three common fields. Tests set the optional ones on the returned value, so
    // whatever they leave alone counts as not given.
    static AddClipParams params(std::string url, std::string title = "Title", std::string markdown = "Body") {
        AddClipParams p;
        p.url = std::move(url);
        p.title = std::move(title);
        p.markdown = std::move(markdown);
        return p;
    }
    // The stored row, every column but the body, as JSON.
    json row(int64_t id) {
        // The lock is held until the function returns. Library::exec and Library::scalar take the
        // same lock, so neither may be called in here, and row must not be called while a test
        // holds it.
        auto db = lib.state.lock();
        auto st = db->prepare(
                        "SELECT url, title, content, og_image, created_at, updated_at, read_later_at, archived_at, "
                        "oembed_url, published_at, media_url, media_type FROM clips WHERE id = ?1")
                      .value();
        // SQLite numbers bound parameters from 1 but result columns from 0, as the loop below
        // does.
        EXPECT_TRUE(st.bind(1, id).ok());
        EXPECT_TRUE(st.step().value());
        json j;
        // The type follows what is stored in the row, not the declared column type: NULL first,
        // then integers, and anything else as text. Numbers therefore compare as numbers in the
        // tests.
        for (int i = 0; i < st.column_count(); ++i) {
            if (st.column_is_null(i)) j[st.column_name(i)] = nullptr;
            else if (sqlite3_column_type(st.raw(), i) == SQLITE_INTEGER) j[st.column_name(i)] = st.column_int64(i);
            else j[st.column_name(i)] = st.column_text(i);
        }
        return j;
    }
    std::vector<int64_t> ids_of(const std::vector<clips::Clip>& clips) {
        std::vector<int64_t> ids;
        for (const auto& c : clips) ids.push_back(c.id);
        return ids;
    }
    void set_times(int64_t id, int64_t t) {
        lib.exec("UPDATE clips SET created_at = " + std::to_string(t) + ", updated_at = " + std::to_string(t) +
                 " WHERE id = " + std::to_string(id));
    }

    Library lib;
};

TEST_F(ClipStore, ANewAddressIsInsertedArchivedUnderItsCleanedForm) {
    // Only the tracking parameter is removed by cleaning; id=3 selects the page and has to
    // survive.
    auto p = params("https://news.example/a?utm_source=rss&id=3", "Headline", "Body");
    p.og_image = "https://news.example/a.png";
    p.published_at = 1000;
    AddClipOutcome out = save(p);
    EXPECT_TRUE(out.created);
    // A new clip asks for an embedding. The request carries the clip id, title and body, so the
    // caller can compute the vector from it.
    ASSERT_TRUE(out.embedding_request);
    EXPECT_EQ(out.embedding_request->clip_id, out.clip_id);
    EXPECT_EQ(out.embedding_request->title, "Headline");
    EXPECT_EQ(out.embedding_request->content, "Body");
    json r = row(out.clip_id);
    EXPECT_EQ(r["url"], "https://news.example/a?id=3");
    EXPECT_EQ(r["og_image"], "https://news.example/a.png");
    EXPECT_EQ(r["published_at"], 1000);
    EXPECT_TRUE(r["read_later_at"].is_null());
    // Exact equality requires a single clock reading for all three columns; separate readings
    // could differ when a second ticks over.
    EXPECT_EQ(r["archived_at"], r["created_at"]);
    EXPECT_EQ(r["updated_at"], r["created_at"]);
    // Five seconds of tolerance cover the time that passes between the save and this check.
    EXPECT_NEAR(r["created_at"].get<double>(), static_cast<double>(clips::db::now_unix_secs()), 5);

    // With the Read Later request a new clip starts in Read Later instead.
    auto rl = params("https://news.example/b");
    // Swaps the starting state: read_later_at takes the creation time and archived_at stays NULL.
    rl.read_later = true;
    json b = row(save(rl).clip_id);
    EXPECT_EQ(b["read_later_at"], b["created_at"]);
    EXPECT_TRUE(b["archived_at"].is_null());
}

TEST_F(ClipStore, ASecondSaveOfTheSameCleanedAddressRefreshesPerColumn) {
    auto first = params("https://news.example/a?id=3", "First", "One");
    first.og_image = "https://news.example/first.png";
    first.oembed_url = "https://video.example/oembed?v=1";
    first.published_at = 1000;
    first.media_url = "https://news.example/a.mp3";
    first.media_type = "audio/mpeg";
    AddClipOutcome one = save(first);
    // Plants small, recognisable values in columns a refresh must leave alone. With the times set
    // to 10, a kept column is easy to tell from one stamped with the current time.
    lib.exec("UPDATE clips SET starred_at = 5, summary = 'kept', interest_score = 40, reading_max_index = 2, "
             "created_at = 10, updated_at = 10, archived_at = 10 WHERE id = " + std::to_string(one.clip_id));

    // Tracking parameters added, no image, no oEmbed address, another time.
    auto second = params("https://news.example/a?id=3&utm_campaign=x", "Second", "Two");
    second.published_at = 2000;
    AddClipOutcome two = save(second);
    EXPECT_EQ(two.clip_id, one.clip_id);
    EXPECT_FALSE(two.created);
    // Refreshing an existing clip without the Read Later request asks for no new embedding, even
    // though title and body changed.
    EXPECT_FALSE(two.embedding_request);
    json r = row(one.clip_id);
    EXPECT_EQ(r["title"], "Second");
    EXPECT_EQ(r["content"], "Two");
    EXPECT_EQ(r["og_image"], "https://news.example/first.png");
    EXPECT_EQ(r["oembed_url"], "https://video.example/oembed?v=1");
    // The first publish time wins: the second save offered 2000. Title and body behave the other
    // way and take the latest values.
    EXPECT_EQ(r["published_at"], 1000);
    EXPECT_EQ(r["media_url"], "https://news.example/a.mp3");
    EXPECT_EQ(r["media_type"], "audio/mpeg");
    EXPECT_EQ(r["created_at"], 10);
    EXPECT_GT(r["updated_at"].get<int64_t>(), 10);
    EXPECT_EQ(r["archived_at"], 10);  // flags untouched without the request
    EXPECT_TRUE(r["read_later_at"].is_null());
    EXPECT_EQ(lib.scalar<int64_t>("SELECT starred_at FROM clips"), 5);
    EXPECT_EQ(lib.scalar<std::string>("SELECT summary FROM clips"), "kept");
    EXPECT_EQ(lib.scalar<double>("SELECT interest_score FROM clips"), 40.0);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT reading_max_index FROM clips"), 2);

    // Given values replace the stored ones; the Read Later request promotes.
    auto third = params("https://news.example/a?id=3", "Third", "Three");
    third.og_image = "https://news.example/third.png";
    third.oembed_url = "https://video.example/oembed?v=3";
    third.media_url = "https://news.example/a.ogg";
    third.media_type = "audio/ogg";
    third.read_later = true;
    AddClipOutcome three = save(third);
    EXPECT_FALSE(three.created);
    // The promotion to Read Later makes the refresh ask for an embedding, although no clip was
    // created.
    ASSERT_TRUE(three.embedding_request);
    EXPECT_EQ(three.embedding_request->title, "Third");
    r = row(one.clip_id);
    EXPECT_EQ(r["og_image"], "https://news.example/third.png");
    EXPECT_EQ(r["oembed_url"], "https://video.example/oembed?v=3");
    EXPECT_EQ(r["media_url"], "https://news.example/a.ogg");
    EXPECT_EQ(r["media_type"], "audio/ogg");
    // Promotion uses the same clock reading as the update time and clears the archive mark, so the
    // clip does not end up in both places.
    EXPECT_EQ(r["read_later_at"], r["updated_at"]);
    EXPECT_TRUE(r["archived_at"].is_null());
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 1);
}

TEST_F(ClipStore, XAddressesNeverKeepAnOEmbedAddress) {
    const std::string post = "https://x.com/someone/status/1234567890";
    // Either side can trigger the rule: the first row is an X post with an ordinary oEmbed
    // address, the other two are ordinary pages given an oEmbed address on X's hosts.
    struct Case {
        std::string url;
        std::optional<std::string> oembed;
    } cases[] = {
        {post, "https://video.example/oembed?v=1"},           // an X post
        {"https://blog.example/p", "https://publish.x.com/oembed?url=x"},  // X's oEmbed endpoint
        {"https://blog.example/q", "https://publish.twitter.com/oembed"},
    };
    for (const auto& c : cases) {
        // A stored address is cleared by the save ...
        lib.exec("INSERT OR IGNORE INTO clips (url, title, created_at, updated_at, oembed_url) VALUES ('" + c.url +
                 "', 't', 1, 1, 'https://old.example/oembed')");
        auto p = params(c.url);
        p.oembed_url = c.oembed;
        AddClipOutcome out = save(p);
        // The row inserted beforehand makes this a refresh. Without it the NULL below would prove
        // only that nothing was stored, not that an old address was cleared.
        EXPECT_FALSE(out.created) << c.url;
        EXPECT_TRUE(row(out.clip_id)["oembed_url"].is_null()) << c.url;
    }
    // ... and a new X post stores none.
    auto p = params("https://twitter.com/other/status/42");
    // The insert path with the older twitter.com host, which has to be treated as X too.
    p.oembed_url = "https://video.example/oembed?v=2";
    EXPECT_TRUE(row(save(p).clip_id)["oembed_url"].is_null());
}

TEST_F(ClipStore, EscapedImagesAndSplitLinksAreRepairedInTheBodyAndTheRequest) {
    // In the actual text a single backslash stands before each image bracket. The link is broken
    // twice: inside its label and between label and target. Repair joins the label with one space
    // and removes the second break, while the newline before the link stays.
    const std::string received = "Intro !\\[logo\\](https://a.example/l.png)\n[Read\n  more]\n(page.html)";
    const std::string repaired = "Intro ![logo](https://a.example/l.png)\n[Read more](page.html)";
    // The second pass must set read_later, because a plain refresh returns no embedding request
    // and the assertion below would fail.
    for (bool read_later : {false, true}) {  // the insert, then the refresh
        auto p = params("https://a.example/post", "T", received);
        p.read_later = read_later;
        AddClipOutcome out = save(p);
        ASSERT_TRUE(out.embedding_request);
        EXPECT_EQ(out.embedding_request->content, repaired);
        EXPECT_EQ(row(out.clip_id)["content"], repaired);
    }
}

TEST_F(ClipStore, TheFeedItemOfTheRawAddressIsLinkedAndALinkElsewhereKept) {
    const std::string raw = "https://news.example/story?utm_source=rss";
    lib.insert_clip(50, "https://elsewhere.example/50");
    // The feed item holds the address with its tracking parameter, while the clip is stored
    // without it. The link therefore has to be looked up by the address as received.
    lib.insert_feed_item(1, raw);
    lib.insert_feed_item(2, "https://news.example/story", "50");  // the cleaned address, linked elsewhere
    AddClipOutcome out = save(params(raw));
    EXPECT_EQ(lib.scalar<int64_t>("SELECT clip_id FROM feed_items WHERE id = 1"), out.clip_id);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT clip_id FROM feed_items WHERE id = 2"), 50);

    // A second save keeps the first link; an item linked later stays too.
    lib.exec("UPDATE feed_items SET clip_id = 50 WHERE id = 1");
    save(params(raw));
    // The link was moved to clip 50 by hand; saving the raw address again must not pull it back to
    // the saved clip.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT clip_id FROM feed_items WHERE id = 1"), 50);
}

TEST_F(ClipStore, AFailingLinkDoesNotFailTheSave) {
    lib.insert_feed_item(1, "https://news.example/x");
    // The trigger refuses only updates of feed_items.clip_id, so the clip insert succeeds and just
    // the linking step fails.
    lib.exec("CREATE TRIGGER refuse_link BEFORE UPDATE OF clip_id ON feed_items BEGIN SELECT RAISE(ABORT, 'no'); END");
    AddClipOutcome out = save(params("https://news.example/x"));
    // The save still reports a created clip, and the row stays in the table: a refused link must
    // not roll the insert back.
    EXPECT_TRUE(out.created);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 1);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM feed_items WHERE clip_id IS NULL"), 1);
}

TEST_F(ClipStore, AnUnusableStatementFailsTheSaveWithTheDatabaseText) {
    lib.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON clips BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
    auto p = params("https://news.example/x");
    // Calls the retry helper directly, since save() would record the expected error as a test
    // failure.
    auto r = clips::db::run_db_op_retry(lib.state, "add_clip",
                                        [&](Connection& c) { return clips::crud::add_clip_core(c, p); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "insert refused");
}

TEST_F(ClipStore, CheckClipExistsLooksUpTheCleanedAddress) {
    AddClipOutcome out = save(params("https://news.example/a?id=3"));
    // Another id value is another page and is not found, whereas added tracking parameters make no
    // difference. Text that is no address at all gives no match, not an error.
    struct Case {
        const char* url;
        bool found;
    } cases[] = {
        {"https://news.example/a?id=3", true},
        {"https://news.example/a?id=3&utm_source=feed&fbclid=abc", true},
        {"https://news.example/a?id=4", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        auto r = clips::crud::check_clip_exists_internal(lib.state, c.url);
        ASSERT_TRUE(r.ok()) << r.error();
        // Two layers: the result says whether the query worked, the optional inside it whether a
        // clip was found. The double dereference below unwraps both.
        EXPECT_EQ(r->has_value(), c.found) << c.url;
        if (c.found) {
            EXPECT_EQ(**r, out.clip_id);
        }
    }
}

TEST_F(ClipStore, ClipsByIdsKeepTheAskedOrderOnceEach) {
    for (int64_t id : {3, 5, 7, 9}) lib.insert_clip(id, "https://a.example/" + std::to_string(id));
    lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (7, 1, 4102444800)");
    // An empty request is valid and gives an empty list. In the second row 5 keeps its first
    // position and its repeat is dropped.
    struct Case {
        std::vector<int64_t> ids;
        std::vector<int64_t> got;
    } cases[] = {
        {{}, {}},
        {{5, 3, 5}, {5, 3}},
        {{9, 7, 404, 3}, {9, 3}},  // pending and missing ids are left out
    };
    for (const auto& c : cases) {
        auto r = clips::crud::get_clips_by_ids(lib.state, c.ids);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(ids_of(*r), c.got);
    }
}

TEST_F(ClipStore, ClipsByIdsReadMoreThanOneStatementHolds) {
    std::string values;
    // The inner parentheses turn the right-hand side into a std::string first; adding the two
    // string literals directly would not compile.
    for (int64_t id = 1; id <= 901; ++id)
        values += (id > 1 ? "," : "") + ("(" + std::to_string(id) + ", 'https://a.example/" + std::to_string(id) +
                                         "', 't', 1, 1)");
    lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at) VALUES " + values);
    std::vector<int64_t> ids(901);
    std::iota(ids.rbegin(), ids.rend(), 1);  // 901 down to 1
    // The request now starts with 1, runs from 900 down to 2 and ends with 901. It is neither
    // ascending nor descending, so rows returned in table order would not match.
    std::swap(ids[0], ids[900]);             // the last chunk's id first
    auto r = clips::crud::get_clips_by_ids(lib.state, ids);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(ids_of(*r), ids);
}

TEST_F(ClipStore, ClipsByIdsSkipARowThatCannotBeMappedButFailOnAStepError) {
    lib.insert_clip(1, "https://a.example/1");
    // SQLite keeps 2.5 as a real number because it cannot become an integer without loss, so
    // reading the column as an integer fails for this row.
    lib.insert_clip(2, "https://a.example/2", ", reading_max_index", ", 2.5");
    testing_support::LogCapture logs;
    auto r = clips::crud::get_clips_by_ids(lib.state, std::vector<int64_t>{2, 1});
    ASSERT_TRUE(r.ok()) << r.error();
    // The unreadable row is left out and the call still succeeds with the other clip.
    EXPECT_EQ(ids_of(*r), std::vector<int64_t>{1});
    auto warned = logs.matching("Skipped a clip row that could not be read");
    ASSERT_EQ(warned.size(), 1u);
    // The space after the 2 stops the search from matching a longer id such as 20.
    EXPECT_NE(warned[0].find("clip_id=2 "), std::string::npos) << warned[0];

    // A view whose row 3 cannot be computed fails the read at the step.
    lib.insert_clip(3, "https://a.example/3");
    // The replacement view supplies the two computed columns itself. CASE confines the invalid
    // JSON to row 3, so the error arises while rows are being fetched, not when the view is
    // created.
    lib.exec("DROP VIEW clips_view; CREATE VIEW clips_view AS SELECT c.*, 0 AS has_highlight, "
             "CASE WHEN c.id = 3 THEN json_extract('{', '$') ELSE 0 END AS has_chat FROM clips c");
    // An error from the database ends the whole read, even though clip 1 is fine. Only a row that
    // was fetched but cannot be mapped may be skipped.
    auto failed = clips::crud::get_clips_by_ids(lib.state, std::vector<int64_t>{1, 3});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "malformed JSON");
}

TEST_F(ClipStore, ReadLaterIdsNewestFirstWithoutPendingClips) {
    lib.insert_clip(1, "https://a.example/1", ", read_later_at", ", 100");
    lib.insert_clip(2, "https://a.example/2", ", read_later_at, archived_at", ", 300, 300");
    lib.insert_clip(3, "https://a.example/3", ", read_later_at", ", 200");
    lib.insert_clip(4, "https://a.example/4", ", read_later_at", ", 400");
    lib.insert_clip(5, "https://a.example/5", ", archived_at", ", 500");
    lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (4, 1, 4102444800)");
    // Clip 4 is the newest but pending, and clip 5 is only archived, so neither appears. Clip 2
    // stays listed despite its archive mark. The rest sort by read_later_at: 300, 200, 100.
    auto r = clips::crud::get_read_later_ids(lib.state);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (std::vector<int64_t>{2, 3, 1}));
}

TEST_F(ClipStore, PagesOrderByTheirColumnThenIdSoEqualTimesNeitherRepeatNorSkip) {
    for (int64_t id = 1; id <= 5; ++id) lib.insert_clip(id, "https://a.example/" + std::to_string(id));
    lib.exec("UPDATE clips SET created_at = 100, updated_at = 100");  // one second for all
    lib.exec("UPDATE clips SET created_at = 200 WHERE id = 2; UPDATE clips SET updated_at = 300 WHERE id = 4");
    lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (6, 'https://a.example/6', 't', 900, 900);"
             "INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (6, 1, 4102444800)");
    // Takes the lock for one call and releases it on return, so the test can run lib.exec between
    // pages.
    auto page = [&](std::optional<int32_t> limit, std::optional<int32_t> offset, std::optional<std::string> sort) {
        auto db = lib.state.lock();
        auto r = clips::crud::get_clips_core(*db, limit, offset, sort);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? ids_of(*r) : std::vector<int64_t>{};
    };
    // Clip 2 leads with 200; the others share 100 and fall back to descending id, giving 5, 4, 3,
    // 1. Clip 6 has the latest times but is pending.
    EXPECT_EQ(page(std::nullopt, std::nullopt, std::nullopt), (std::vector<int64_t>{2, 5, 4, 3, 1}));
    EXPECT_EQ(page(std::nullopt, std::nullopt, "updated_at"), (std::vector<int64_t>{4, 5, 3, 2, 1}));
    // Only the exact column name is recognised. Other sort text, including the same name in
    // capitals, gives the default creation-time order.
    for (const char* other : {"UPDATED_AT", "title", "id; DROP TABLE clips"})
        EXPECT_EQ(page(std::nullopt, std::nullopt, std::string(other)), (std::vector<int64_t>{2, 5, 4, 3, 1})) << other;
    std::vector<int64_t> paged;
    // Offsets 0, 2 and 4 yield {4, 5}, {3, 2} and {1}. Four of the five visible clips share an
    // update time, so without the id as tie-breaker a page boundary could repeat or lose one.
    for (int32_t offset = 0; offset < 6; offset += 2) {
        auto p = page(2, offset, "updated_at");
        paged.insert(paged.end(), p.begin(), p.end());
    }
    EXPECT_EQ(paged, (std::vector<int64_t>{4, 5, 3, 2, 1}));

    // The default page is 30 clips.
    lib.exec("WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
             "INSERT INTO clips (id, url, title, created_at, updated_at) SELECT i, 'https://b.example/' || i, 't', 1, 1 FROM n");
    // Forty rows were added to the five visible ones, so 45 clips are available and the result is
    // cut by the default limit.
    EXPECT_EQ(page(std::nullopt, std::nullopt, std::nullopt).size(), 30u);
}

TEST_F(ClipStore, SingleClipReads) {
    lib.insert_clip(1, "https://a.example/1", ", summary, content", ", 'Sum', 'Body'");
    lib.insert_clip(2, "https://a.example/2", ", content", ", NULL");
    lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (1, 1, 4102444800);"
             "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) VALUES (1, 'x', 0, 1, 1)");
    {
        // The inner block releases the lock before get_clip is called further down, because that
        // function is given the state and not this connection.
        auto db = lib.state.lock();
        auto pending = clips::crud::get_clip_core(*db, 1);
        ASSERT_TRUE(pending.ok() && pending->has_value());
        // The flag comes from the highlight row inserted above; no chat exists, so the other flag
        // is false.
        EXPECT_EQ((*pending)->has_highlight, true);
        EXPECT_EQ((*pending)->has_chat, false);
        EXPECT_FALSE(clips::crud::get_clip_core(*db, 404)->has_value());

        EXPECT_EQ(clips::crud::get_clip_content_core(*db, 1).value(), std::optional<std::string>("Body"));
        // A stored NULL body reads as an empty string, and only a missing clip gives no value. The
        // summary reads below make no such distinction: NULL and missing both give none.
        EXPECT_EQ(clips::crud::get_clip_content_core(*db, 2).value(), std::optional<std::string>(""));
        EXPECT_EQ(clips::crud::get_clip_content_core(*db, 404).value(), std::nullopt);
        EXPECT_EQ(clips::crud::get_clip_summary_core(*db, 1).value(), std::optional<std::string>("Sum"));
        EXPECT_EQ(clips::crud::get_clip_summary_core(*db, 2).value(), std::nullopt);
        EXPECT_EQ(clips::crud::get_clip_summary_core(*db, 404).value(), std::nullopt);
        EXPECT_EQ(clips::crud::get_clip_count_core(*db).value(), 1);  // the pending clip is not counted
    }
    // Covers the variant that returns a task: block_on runs it to completion on this thread's
    // behalf and hands back its result.
    auto from_runtime = runtime::block_on(clips::crud::get_clip(lib.state, 2));
    ASSERT_TRUE(from_runtime.ok() && from_runtime->has_value());
    EXPECT_EQ((*from_runtime)->url, "https://a.example/2");
}

TEST_F(ClipStore, ContentUpdates) {
    const std::string post = "https://x.com/someone/status/99";
    lib.insert_clip(1, "https://blog.example/1", ", oembed_url", ", 'https://old.example/oembed'");
    lib.insert_clip(2, post, ", oembed_url, published_at", ", 'https://old.example/oembed', 500");
    // The rows build on each other, so their order matters. Row two fills the missing publish time
    // with 700, row three offers 900 and must still see 700, and row four clears the oEmbed
    // address that row two stored.
    struct Case {
        int64_t id;
        std::optional<std::string> oembed;
        std::optional<int64_t> published;
        std::optional<std::string> stored_oembed;
        std::optional<int64_t> published_after;
    } cases[] = {
        {1, std::nullopt, std::nullopt, "https://old.example/oembed", std::nullopt},  // none given: kept
        {1, "https://new.example/oembed", 700, "https://new.example/oembed", 700},    // replaced; time filled
        {1, std::nullopt, 900, "https://new.example/oembed", 700},                   // a set time is kept
        {1, "https://publish.x.com/oembed?url=a", std::nullopt, std::nullopt, 700},  // X's endpoint clears
        {2, "https://new.example/oembed", 800, std::nullopt, 500},                   // an X post clears
    };
    for (const auto& c : cases) {
        // The lock is held for the whole iteration, which is why the checks query through db;
        // lib.scalar would wait for the same lock.
        auto db = lib.state.lock();
        auto r = clips::crud::update_clip_content_core(*db, c.id, "New !\\[i\\](i.png)", c.oembed, c.published);
        ASSERT_TRUE(r.ok()) << r.error();
        // The function returns the publish time as it stands after the update, whether it was just
        // filled, kept or is still absent.
        EXPECT_EQ(*r, c.published_after);
        auto stored = db->query_scalar<std::optional<std::string>>("SELECT oembed_url FROM clips WHERE id = ?1", c.id);
        EXPECT_EQ(stored.value(), c.stored_oembed) << c.id;
        // Content edits repair escaped images just as a save does.
        EXPECT_EQ(db->query_scalar<std::string>("SELECT content FROM clips WHERE id = ?1", c.id).value(),
                  "New ![i](i.png)");
    }
    auto db = lib.state.lock();
    auto missing = clips::crud::update_clip_content_core(*db, 17, "x", std::nullopt, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Clip not found: 17");
}

TEST_F(ClipStore, BumpTouchesOnlyTheUpdateTime) {
    lib.insert_clip(1, "https://a.example/1", ", read_later_at", ", 5");
    // Both times start at 100 from insert_clip, so a changed update time beside an unchanged
    // creation time isolates what the bump wrote.
    auto r = clips::db::run_db_op_retry(lib.state, "bump_clip", [](Connection& c) { return clips::crud::bump_clip_core(c, 1); });
    ASSERT_TRUE(r.ok()) << r.error();
    json after = row(1);
    EXPECT_EQ(after["created_at"], 100);
    EXPECT_EQ(after["read_later_at"], 5);
    EXPECT_GT(after["updated_at"].get<int64_t>(), 100);
    // Bumping an id without a clip changes no row and is reported as success.
    auto none = clips::db::run_db_op_retry(lib.state, "bump_clip", [](Connection& c) { return clips::crud::bump_clip_core(c, 404); });
    EXPECT_TRUE(none.ok());
}

}  // namespace
