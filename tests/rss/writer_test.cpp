// The feed-item writer against a real library database in a temporary folder.
#include "rss/writer.h"

#include <gtest/gtest.h>

#include "clips/db/clips_state.h"
#include "rss/seams.h"
#include "support/test_env.h"

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using rss::FeedEntry;
using rss::ParsedFeed;

// An empty link leaves the links list empty, so the entry has only its id to be found by. Leaving
// out the date gives an undated entry, which the watermark test relies on.
FeedEntry entry(std::string id, std::string link, std::optional<int64_t> published = std::nullopt) {
    FeedEntry e;
    e.id = std::move(id);
    if (!link.empty()) e.links.push_back({std::move(link), std::nullopt, std::nullopt});
    e.title = "Title " + e.id;
    e.published = published;
    return e;
}

// Each call wraps one content in an object of its own, so two calls give an entry two separate
// media objects to choose between.
rss::MediaObject media(std::string url, std::optional<std::string> type) {
    return rss::MediaObject{{rss::MediaContent{std::move(url), std::move(type)}}};
}

// GoogleTest builds a new fixture for each test, so each gets its own folder, database and two
// feeds. The helpers take the state's lock themselves; a test that needs the connection directly
// either closes its block before the next helper call or keeps to that connection.
class WriterTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends the setup and keeps the test body from running on an unopened
    // state. feed_a must be added first: the tests read its row back as `feeds WHERE id = 1`.
    void SetUp() override {
        auto opened = ClipsState::open_at(dir.path() / "farrowlune.db");
        ASSERT_TRUE(std::holds_alternative<ClipsState>(opened));
        state = std::get<ClipsState>(std::move(opened));
        feed_a = add_feed("https://a.example/feed");
        feed_b = add_feed("https://b.example/feed");
    }
    // The row id is read under the same lock as the insert, so no other insert on this connection
    // can come between them.
    int64_t add_feed(const std::string& url) {
        auto db = state->lock();
        EXPECT_TRUE(db->execute("INSERT INTO feeds (url, created_at) VALUES (?1, 1)", url).ok());
        return db->last_insert_rowid();
    }
    // With the default cap of 0 the tests expect no limit on new items. A failed write is recorded
    // as a test failure and gives an empty outcome, so the caller can go on.
    rss::WriteOutcome write(int64_t feed, const ParsedFeed& f, int64_t now, int32_t cap = 0,
                            std::string_view raw = "") {
        auto db = state->lock();
        auto r = rss::write_fetched_feed_to_db(*db, feed, f, raw, now, cap);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : rss::WriteOutcome{};
    }
    // The condition is pasted into the SQL as it stands; the default "1" is true for every row. A
    // failed query gives -1, which no real count can equal.
    int64_t count(const std::string& where = "1") {
        auto db = state->lock();
        return db->query_scalar<int64_t>("SELECT COUNT(*) FROM feed_items WHERE " + where).value_or(-1);
    }
    // A NULL column and a failed query both come back as nullopt. A test that must tell them apart
    // has to run the query itself and check ok().
    std::optional<std::string> text(const std::string& sql) {
        auto db = state->lock();
        return db->query_scalar<std::optional<std::string>>(sql).value_or(std::nullopt);
    }
    // Declared before the state because members are destroyed in reverse order: the database is
    // closed before its folder goes.
    testing_support::TempDir dir;
    std::optional<ClipsState> state;
    int64_t feed_a = 0, feed_b = 0;
};

TEST_F(WriterTest, StoresNewItemsOnceAndKeepsReadStateAcrossFetches) {
    ParsedFeed f;
    // Escaped twice: "&amp;amp;" becomes "&amp;" and then "&", and the tags are dropped, leaving
    // "Site & Co News".
    f.title = "Site &amp;amp; Co <b>News</b>";
    f.links.push_back({"https://a.example/", std::nullopt, std::nullopt});
    f.icon = "https://a.example/icon.png";
    f.entries = {entry("1", "https://a.example/1?utm_source=x&id=1", 1000), entry("2", "https://a.example/2", 1001)};
    // The markup is itself escaped, so it has to be decoded before the tags can be removed. The
    // line break between "]" and "(" must go as well, giving "Hi [there](u)".
    f.entries[0].summary = "&lt;p&gt;Hi &lt;a href=x&gt;[there]\n(u)&lt;/a&gt;&lt;/p&gt;";
    EXPECT_EQ(write(feed_a, f, 2000).inserted, 2u);
    EXPECT_EQ(text("SELECT url FROM feed_items WHERE guid = '1'"), "https://a.example/1?id=1");
    EXPECT_EQ(text("SELECT summary FROM feed_items WHERE guid = '1'"), "Hi [there](u)");
    EXPECT_EQ(text("SELECT title FROM feeds WHERE id = 1"), "Site & Co News");
    EXPECT_EQ(text("SELECT icon_url FROM feeds WHERE id = 1"), "https://a.example/icon.png");
    {
        auto db = state->lock();
        // Set behind the writer's back, so a later fetch that rewrote the stored row would lose
        // it.
        ASSERT_TRUE(db->execute("UPDATE feed_items SET is_read = 1 WHERE guid = '1'").ok());
    }
    // Same entries again, one new; the same URL under another feed is a duplicate too.
    f.entries.push_back(entry("3", "https://a.example/3", 1500));
    EXPECT_EQ(write(feed_a, f, 3000).inserted, 1u);
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(count("guid = '1' AND is_read = 1"), 1);
    ParsedFeed other;
    // "x" has a new guid, but its URL is already stored under feed_a; only "y" counts as new.
    other.entries = {entry("x", "https://a.example/2", 1), entry("y", "https://b.example/y", 1)};
    EXPECT_EQ(write(feed_b, other, 3000).inserted, 1u);
}

TEST_F(WriterTest, WatermarkSkipsOnlyEntriesWellBeforeThePreviousFetch) {
    ParsedFeed f;
    f.entries = {entry("old", "https://a.example/old", 100)};
    const int64_t t0 = 1'000'000;
    // This write is here to set the watermark to t0, against which the next fetch is judged.
    write(feed_a, f, t0);
    // A late entry dated 71 h before the watermark still arrives; one dated
    // 73 h before is skipped as stale, whatever its keys.
    ParsedFeed late;
    // In numbers: "late" is dated 744,400 and "stale" 737,200 against a watermark of 1,000,000, so
    // the limit lies between them. An entry without a date can't be judged stale and is stored.
    late.entries = {entry("late", "https://a.example/late", t0 - 71 * 3600),
                    entry("stale", "https://a.example/stale", t0 - 73 * 3600), entry("undated", "https://a.example/u")};
    EXPECT_EQ(write(feed_a, late, t0 + 10).inserted, 2u);
    EXPECT_EQ(count("guid = 'stale'"), 0);
}

TEST_F(WriterTest, TruncatedRefreshKeepsTheWatermark) {
    const int64_t t0 = 1'000'000;
    ParsedFeed first;
    first.entries = {entry("seed", "https://a.example/seed", t0 - 10)};
    write(feed_a, first, t0);
    ParsedFeed big;
    for (int i = 0; i < 5; ++i) big.entries.push_back(entry("e" + std::to_string(i), "https://a.example/e" + std::to_string(i), t0 + i));
    // Five entries against a cap of 3 leave two over. Were the watermark moved to t0 + 100 h,
    // those two, dated within seconds of t0, would lie nearly 100 h before it and be skipped as
    // stale by the next fetch.
    auto r = write(feed_a, big, t0 + 100 * 3600, 3);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.inserted, 3u);
    EXPECT_EQ(text("SELECT CAST(last_fetched_at AS TEXT) FROM feeds WHERE id = 1"), std::to_string(t0));
    // Exactly the cap is not truncated and advances it.
    big.entries.resize(3);
    r = write(feed_a, big, t0 + 200 * 3600, 3);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(text("SELECT CAST(last_fetched_at AS TEXT) FROM feeds WHERE id = 1"), std::to_string(t0 + 200 * 3600));
}

TEST_F(WriterTest, EntriesWithoutALinkUseAnHttpGuidOrAreSkipped) {
    ParsedFeed f;
    // Three link-less cases: an http guid serves as the URL, a "tag:" guid does not and the entry
    // is skipped, and "plain-2" falls back on its media URL.
    f.entries = {entry("https://a.example/by-guid", ""), entry("tag:a.example,2024:1", ""), entry("plain-2", "")};
    f.entries[2].media.push_back(media("https://cdn.example/ep.mp3", "audio/mpeg"));
    EXPECT_EQ(write(feed_a, f, 10).inserted, 2u);
    EXPECT_EQ(count("url = 'https://a.example/by-guid'"), 1);
    EXPECT_EQ(count("url = 'https://cdn.example/ep.mp3' AND media_type = 'audio/mpeg'"), 1);
    EXPECT_EQ(count("url = ''"), 0);
    // A second link-less entry is not blocked by the first.
    ParsedFeed g;
    g.entries = {entry("https://a.example/by-guid-2", "")};
    EXPECT_EQ(write(feed_a, g, 20).inserted, 1u);
}

TEST_F(WriterTest, MediaChoiceAndBackfillNeverStealAnotherRowsUrl) {
    ParsedFeed f;
    FeedEntry e = entry("ep", "https://a.example/ep", 5);
    e.media.push_back(media("https://cdn.example/cover.jpg", "image/jpeg"));
    // Listed after the image, yet it must be chosen, so the type decides and not the position.
    // Tracking parameters are removed from media URLs too.
    e.media.push_back(media("https://cdn.example/ep.mp3?utm_medium=feed", "audio/mpeg"));
    f.entries = {e};
    write(feed_a, f, 10);
    EXPECT_EQ(text("SELECT media_url FROM feed_items WHERE guid = 'ep'"), "https://cdn.example/ep.mp3");
    // A stored row with a blank URL is back-filled only with a URL no other row holds.
    {
        auto db = state->lock();
        // Two spaces rather than an empty string: a URL of nothing but whitespace counts as blank
        // too.
        ASSERT_TRUE(db->execute("INSERT INTO feed_items (feed_id, guid, url, title, fetched_at) VALUES (?1, 'blank', '  ', 't', 1)", feed_a).ok());
    }
    ParsedFeed again;
    FeedEntry b = entry("blank", "https://a.example/ep", 5);  // URL already held by "ep"
    b.media.push_back(media("https://cdn.example/new.mp3", "audio/mpeg"));
    again.entries = {b};
    // The two columns are filled independently: the URL is refused because "ep" holds it, while
    // the media URL still goes in.
    write(feed_a, again, 20);
    EXPECT_EQ(text("SELECT url FROM feed_items WHERE guid = 'blank'"), "  ");
    EXPECT_EQ(text("SELECT media_url FROM feed_items WHERE guid = 'blank'"), "https://cdn.example/new.mp3");
    again.entries[0].links[0].href = "https://a.example/fresh";
    write(feed_a, again, 30);
    EXPECT_EQ(text("SELECT url FROM feed_items WHERE guid = 'blank'"), "https://a.example/fresh");
}

TEST_F(WriterTest, LinksItemsToClipsWithTheSameUrl) {
    {
        auto db = state->lock();
        // The clip has to exist before the fetch, since the link is looked for while the item is
        // written.
        ASSERT_TRUE(db->execute("INSERT INTO clips (url, title, created_at, updated_at) VALUES ('https://a.example/c', 'c', 1, 1)").ok());
    }
    ParsedFeed f;
    f.entries = {entry("c", "https://a.example/c", 1)};
    write(feed_a, f, 10);
    EXPECT_EQ(count("guid = 'c' AND clip_id IS NOT NULL"), 1);
}

TEST_F(WriterTest, FailedWriteRollsBackEverything) {
    ParsedFeed f;
    f.title = "New title";
    f.entries = {entry("ok", "https://a.example/ok", 1)};
    // Held to the end of the test, so the writer and the final count both use this connection
    // instead of the fixture's helpers.
    auto db = state->lock();
    // The trigger fails the update of the feed's row, not the item insert. The item must be gone
    // afterwards all the same, whichever of the two is written first.
    ASSERT_TRUE(db->execute_batch("CREATE TRIGGER boom BEFORE UPDATE ON feeds BEGIN SELECT RAISE(ABORT, 'boom'); END;").ok());
    auto r = rss::write_fetched_feed_to_db(*db, feed_a, f, "", 10, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("boom"), std::string::npos);
    EXPECT_EQ(db->query_scalar<int64_t>("SELECT COUNT(*) FROM feed_items").value_or(-1), 0);
}

TEST_F(WriterTest, NewsAggregatorItemsGetThePublisherDomain) {
    std::string raw =
        "<rss><channel><item><title>x</title><link>https://news.google.com/rss/articles/abc</link>"
        "<source url=\"https://www.publisher.example\">P</source></item>"
        "<item><link>https://news.google.com/rss/articles/def</link></item></channel></rss>";
    // The map goes from an item's link to the bare host of its source URL. The second item has no
    // source and so gets no key.
    auto map = rss::extract_source_domains_from_xml(raw);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["https://news.google.com/rss/articles/abc"], "www.publisher.example");
    // The byte 0xFF can't occur in UTF-8; such input gives an empty map, not an error.
    EXPECT_TRUE(rss::extract_source_domains_from_xml("<item>\xff</item>").empty());

    ParsedFeed f;
    // The site link marks the feed as the aggregator's; the entry links are then matched with
    // those in the raw XML.
    f.links.push_back({"https://news.google.com/", std::nullopt, std::nullopt});
    f.entries = {entry("a", "https://news.google.com/rss/articles/abc", 1), entry("b", "https://news.google.com/rss/articles/def", 1)};
    write(feed_a, f, 10, 0, raw);
    EXPECT_EQ(text("SELECT favicon_domain FROM feed_items WHERE guid = 'a'"), "www.publisher.example");
    EXPECT_EQ(text("SELECT favicon_domain FROM feed_items WHERE guid = 'b'"), std::nullopt);
}

// The aggregator is the site's parsed host, its domain or a subdomain; the
// name anywhere else in the site address is another site.
TEST_F(WriterTest, TheAggregatorIsRecognisedByTheSitesHost) {
    const std::string raw =
        "<rss><channel><item><link>https://news.google.com/rss/articles/abc</link>"
        "<source url=\"https://www.publisher.example/\">P</source></item></channel></rss>";
    struct Case {
        const char* site;
        bool aggregator;
    };
    // The accepted hosts differ only by letter case, a trailing dot or a subdomain. Among the
    // refused ones, "fakenews" lacks the dot before the name, and in the "@" case the name is user
    // information, with the real host after it.
    for (auto [site, aggregator] : std::vector<Case>{
             {"https://news.google.com/rss?hl=en", true},
             {"https://NEWS.Google.com/", true},
             {"https://news.google.com./", true},
             {"http://beta.news.google.com/", true},
             {"https://example.com/?via=news.google.com", false},
             {"https://example.com/news.google.com/", false},
             {"https://news.google.com.evil.example/", false},
             {"https://fakenews.google.com/", false},
             {"https://news.google.com@evil.example/", false},
             {"not a url: news.google.com", false},
         }) {
        int64_t feed = add_feed(std::string("https://feeds.example/") + site);
        ParsedFeed f;
        f.links.push_back({site, std::nullopt, std::nullopt});
        f.entries = {entry(site, "https://news.google.com/rss/articles/abc", 1)};
        write(feed, f, 10, 0, raw);
        // Taken only after write(), which locks for itself, and released at the end of each round.
        auto db = state->lock();
        auto domain = db->query_scalar<std::optional<std::string>>(
            "SELECT favicon_domain FROM feed_items WHERE feed_id = ?1", feed);
        ASSERT_TRUE(domain.ok()) << site;
        EXPECT_EQ(*domain, aggregator ? std::optional<std::string>("www.publisher.example") : std::nullopt) << site;
        // Every case stores the same article URL, and a URL held by another feed counts as a
        // duplicate. Without this the next round would insert nothing.
        ASSERT_TRUE(db->execute("DELETE FROM feed_items").ok());
    }
}

}  // namespace
