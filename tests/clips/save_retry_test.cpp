// A save whose insert or feed-item link meets a disk I/O error: the retrying
// runner reopens the connection and runs the whole save again inside a
// fresh savepoint, so the library ends with one clip, its link and one
// vector, and the command still replies with the id.
#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "clips/db/fault_vfs.h"
#include "score_persistence/score_persistence.h"
#include "support/log_capture.h"

namespace {

using clip_test::Library;
using clips::db::ClipsState;
using clips::db::Connection;
using db_test::FaultVfs;
using nlohmann::json;

class SaveRetry : public ::testing::Test {
protected:
    void TearDown() override { FaultVfs::instance().fail_next_data_reads(0); }

    // The library reopened cold through the faulty VFS, as the start-up
    // would open it.
    ClipsState faulty_state() {
        FaultVfs::instance();  // registers the VFS
        std::string uri = "file:" + lib.path().string() + "?vfs=" + FaultVfs::name();
        auto conn = Connection::open(uri, Connection::default_open_flags());
        EXPECT_TRUE(conn.ok()) << conn.error();
        EXPECT_TRUE(clips::db::configure_sqlite_connection(*conn, uri).ok());
        return ClipsState::from_connection(std::move(conn).value(), uri);
    }

    Library lib;
    clip_test::FixtureModel model;
};

TEST_F(SaveRetry, ADiskErrorInTheInsertOrTheLinkIsRetriedWhole) {
    for (const char* statement : {"INSERT INTO clips", "UPDATE feed_items"}) {
        SCOPED_TRACE(statement);
        lib.exec("DELETE FROM feed_items; DELETE FROM clips");
        const std::string url = "https://news.example/story?utm_source=rss";
        lib.insert_feed_item(1, url);

        ClipsState state = faulty_state();
        clip_test::Commands commands(state);
        FaultVfs::instance().fail_first_read_of(state.db->lock()->raw(), statement);
        testing_support::LogCapture logs;
        json reply = commands.call("add_clip", {{"url", url}, {"title", "Story"}, {"markdown", "Body"},
                                               {"ogImage", nullptr}, {"oembedUrl", nullptr}, {"publishedAt", nullptr}});
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        EXPECT_EQ(logs.count("SQLite disk I/O error. Reopening DB and retrying once."), 1u);
        EXPECT_EQ(FaultVfs::instance().pending_failures(), 0);

        EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 1);
        EXPECT_EQ(lib.scalar<int64_t>("SELECT id FROM clips"), reply["ok"].get<int64_t>());
        EXPECT_EQ(lib.scalar<int64_t>("SELECT clip_id FROM feed_items WHERE id = 1"), reply["ok"].get<int64_t>());
        EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clip_embeddings"), 1);
        ASSERT_EQ(commands.events("clip-added").size(), 1u);
        EXPECT_EQ(commands.events("clip-added")[0]["isNew"], true);
    }
}

}  // namespace
