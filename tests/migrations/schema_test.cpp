// The schema a new file ends with: every object, column and index shape, and
// the behaviours the constraints, cascades, view and trigger promise.

#include <gtest/gtest.h>

#include <set>

#include "migrations/migrations.h"
#include "schema_support.h"
#include "support/test_env.h"

namespace {

using namespace schema_support;
using testing_support::TempDir;

// Gives each test its own file, brought from empty to the current schema by init. A fatal failure
// in SetUp keeps the test body from running, so the bodies can rely on a complete schema.
class FreshSchema : public ::testing::Test {
protected:
    void SetUp() override {
        conn = open_plain((dir.path() / "farrowlune.db").string());
        auto e = migrations::init(conn);
        ASSERT_FALSE(e.has_value()) << e->message;
    }
    // Members are destroyed in reverse order, so the connection closes before its directory is
    // removed. Swapping the two would delete the file under an open connection.
    TempDir dir;
    Connection conn;
};

// Compares sets, so an unexpected object fails the test just as a missing one does. A migration
// that adds, renames or drops an object has to change this list, and the index count below when it
// concerns an index.
TEST_F(FreshSchema, HasExactlyTheObjectsOfVersion13) {
    EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 13);
    const std::set<std::string> expected = {
        // 20 tables and the engine's sequence table
        "table ai_jobs", "table ai_usage_logs", "table article_chats", "table article_perspectives",
        "table clip_embeddings", "table clip_tags", "table clips", "table cluster_labels_cache",
        "table cluster_structure_cache", "table feed_filter_rules", "table feed_folders", "table feed_item_embeddings",
        "table feed_items", "table feeds", "table highlights", "table library_saved_searches",
        "table library_search_embeddings", "table negative_embeddings", "table pending_clip_deletions", "table tags",
        "table sqlite_sequence",
        "view clips_view",
        "trigger invalidate_library_search_embeddings_on_clip_text_update",
        // 43 named indexes
        "index idx_clips_url", "index idx_clips_created_at", "index idx_clips_updated_at",
        "index idx_clips_interest_score", "index idx_clips_starred_at", "index idx_clips_read_later_at",
        "index idx_clips_archived_at", "index idx_clips_oembed_url", "index idx_clips_published_at",
        "index idx_tags_name", "index idx_clip_tags_clip_id", "index idx_clip_tags_tag_id",
        "index idx_highlights_clip_id", "index idx_highlights_created_at", "index idx_pending_clip_deletions_expires_at",
        "index idx_article_chats_clip_id", "index idx_article_chats_created_at", "index idx_article_perspectives_clip_id",
        "index idx_feed_folders_unique_name", "index idx_feeds_url", "index idx_feeds_folder_id",
        "index idx_feed_items_url", "index idx_feed_items_feed_id", "index idx_feed_items_published_at",
        "index idx_feed_items_fetched_at", "index idx_feed_items_is_read", "index idx_feed_items_interest_score",
        "index idx_feed_items_time_order", "index idx_feed_items_unread_time_order", "index idx_feed_items_score_order",
        "index idx_feed_items_unread_score_order", "index idx_feed_items_unread_by_feed_id",
        "index idx_clip_embeddings_updated_at", "index idx_feed_item_embeddings_updated_at",
        "index idx_library_search_embeddings_model_clip", "index idx_negative_embeddings_created_at",
        "index idx_cluster_labels_cache_expires_at", "index idx_ai_usage_created_at", "index idx_ai_jobs_status_priority",
        "index idx_ai_jobs_clip_id", "index idx_ai_jobs_active_dedupe", "index library_saved_searches_definition_unique",
        "index library_saved_searches_position_idx",
    };
    // The sqlite_autoindex_ entries are made by SQLite itself for UNIQUE and PRIMARY KEY
    // constraints, so they are left out. The sqlite_sequence table passes the filter and is
    // therefore in the expected set.
    auto rows = strings(conn, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex_%'");
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), expected);
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 43);
}

// The order counts as well as the names: an INSERT without a column list, as the cascade test uses
// for clip_tags and the embedding tables, fills columns by position.
TEST_F(FreshSchema, ColumnsInOrder) {
    struct Case {
        const char* table;
        std::vector<std::string> cols;
    } cases[] = {
        {"clips", {"id", "url", "title", "created_at", "updated_at", "og_image", "summary", "read_later_at",
                   "starred_at", "archived_at", "content", "interest_score", "oembed_url", "reading_paragraph_index",
                   "reading_max_index", "total_paragraphs", "published_at", "media_url", "media_type"}},
        {"tags", {"id", "name", "created_at"}},
        {"clip_tags", {"clip_id", "tag_id", "created_at"}},
        {"highlights", {"id", "clip_id", "text", "start_offset", "end_offset", "created_at"}},
        {"pending_clip_deletions", {"clip_id", "requested_at", "expires_at"}},
        {"article_chats", {"id", "clip_id", "role", "content", "created_at", "model", "tokens_used"}},
        {"article_perspectives",
         {"id", "clip_id", "label", "emoji", "content", "model", "tokens_used", "created_at", "anchor_text"}},
        {"feed_folders", {"id", "name", "created_at"}},
        {"feeds", {"id", "url", "title", "site_url", "icon_url", "last_fetched_at", "fetch_interval", "created_at",
                   "is_enabled", "folder_id"}},
        {"feed_items", {"id", "feed_id", "guid", "url", "title", "summary", "published_at", "fetched_at", "is_read",
                        "clip_id", "interest_score", "favicon_domain", "media_url", "media_type"}},
        {"feed_filter_rules", {"id", "rule_type", "pattern", "created_at", "enabled"}},
        {"clip_embeddings", {"clip_id", "model", "dim", "vector", "updated_at"}},
        {"feed_item_embeddings", {"feed_item_id", "model", "dim", "vector", "updated_at"}},
        {"library_search_embeddings", {"clip_id", "model", "dim", "vector", "updated_at"}},
        {"negative_embeddings", {"id", "vector", "model", "dim", "created_at", "source_type", "source_url"}},
        {"cluster_labels_cache", {"text_hash", "label", "emoji", "description", "prompt_tokens", "completion_tokens",
                                  "total_tokens", "created_at", "expires_at"}},
        {"cluster_structure_cache", {"fingerprint", "clusters_json", "noise_json", "persona", "tagline", "created_at"}},
        {"ai_usage_logs", {"id", "created_at", "provider_type", "provider_name", "model", "prompt_tokens",
                           "completion_tokens", "total_tokens", "operation"}},
        {"ai_jobs", {"id", "kind", "priority", "status", "clip_id", "title", "detail", "dedupe_key", "scheduled_at",
                     "created_at", "started_at", "finished_at", "attempts", "max_attempts", "error_code",
                     "error_message", "cancelled_reason", "sequence"}},
        {"library_saved_searches", {"id", "name", "query", "search_mode", "search_targets_json", "tag_id",
                                    "created_at", "updated_at", "position"}},
        {"clips_view", {"id", "url", "title", "created_at", "updated_at", "og_image", "summary", "published_at",
                        "media_url", "media_type", "starred_at", "read_later_at", "archived_at", "has_highlight",
                        "has_chat", "interest_score", "oembed_url", "reading_paragraph_index", "reading_max_index",
                        "total_paragraphs", "content"}},
    };
    for (const auto& c : cases) EXPECT_EQ(columns(conn, c.table), c.cols) << c.table;

    // Declared types, NULL rules and defaults of the columns that carry them.
    auto clips = strings(conn, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '-') "
                               "FROM pragma_table_info('clips') WHERE name IN ('url', 'content', 'interest_score', "
                               "'starred_at', 'read_later_at') ORDER BY cid");
    // Each row reads name, type, NOT NULL flag and default. A "-" means that no default is
    // declared, while NULL is a default written out as NULL, and content has the empty string
    // literal. Rows follow the table's column order, which puts read_later_at before starred_at
    // whatever the order in the IN list.
    EXPECT_EQ(clips, (std::vector<std::string>{"url TEXT 1 -", "read_later_at INTEGER 0 -", "starred_at INTEGER 0 NULL",
                                               "content TEXT 0 ''", "interest_score REAL 0 NULL"}));
    // SQLite reports a default as the text of its expression, so the numbers are compared as
    // strings. The interval comes first because its column precedes is_enabled in the table.
    EXPECT_EQ(strings(conn, "SELECT dflt_value FROM pragma_table_info('feeds') WHERE name IN ('fetch_interval', "
                            "'is_enabled') ORDER BY cid"),
              (std::vector<std::string>{"1800", "1"}));
    // References and their actions.
    struct Fk {
        // Each reference reads "column|table|target column|delete action". An empty list states
        // that the table has no foreign key: ai_jobs has a clip_id column, but nothing ties it to
        // clips.
        const char* table;
        std::vector<std::string> refs;
    } fks[] = {
        {"clip_tags", {"clip_id|clips|id|CASCADE", "tag_id|tags|id|CASCADE"}},
        {"feeds", {"folder_id|feed_folders|id|SET NULL"}},
        {"feed_items", {"clip_id|clips|id|SET NULL", "feed_id|feeds|id|CASCADE"}},
        {"library_saved_searches", {"tag_id|tags|id|RESTRICT"}},
        {"pending_clip_deletions", {"clip_id|clips|id|CASCADE"}},
        {"article_perspectives", {"clip_id|clips|id|CASCADE"}},
        {"feed_item_embeddings", {"feed_item_id|feed_items|id|CASCADE"}},
        {"ai_jobs", {}},
    };
    for (const auto& f : fks) {
        // Sorting by column name makes the result independent of the ids SQLite gives the keys, so
        // clip_id comes before feed_id for feed_items. The words from, table and to are quoted
        // because they are SQL keywords.
        auto got = strings(conn, std::string("SELECT \"from\", \"table\", \"to\", on_delete FROM "
                                             "pragma_foreign_key_list('") + f.table + "') ORDER BY \"from\"");
        EXPECT_EQ(got, f.refs) << f.table;
    }
}

TEST_F(FreshSchema, IndexShapes) {
    // unique|partial|keys, each key "column[ DESC][ collation]" or <expr>.
    struct Case {
        const char* name;
        const char* shape;
        const char* sql_part;  // a piece of the defining SQL where the shape alone says too little
    } cases[] = {
        {"idx_clips_url", "1|0|url", ""},
        {"idx_clips_created_at", "0|0|created_at DESC", ""},
        {"idx_clips_starred_at", "0|1|starred_at DESC", "WHERE starred_at IS NOT NULL"},
        {"idx_clips_read_later_at", "0|1|read_later_at DESC", "WHERE read_later_at IS NOT NULL"},
        {"idx_clips_archived_at", "0|1|archived_at DESC", "WHERE archived_at IS NOT NULL"},
        {"idx_clips_oembed_url", "0|1|oembed_url", "WHERE oembed_url IS NOT NULL"},
        {"idx_clips_published_at", "0|1|published_at DESC", "WHERE published_at IS NOT NULL"},
        {"idx_tags_name", "0|0|name NOCASE", ""},
        {"idx_article_chats_created_at", "0|0|clip_id,created_at", ""},
        {"idx_feed_folders_unique_name", "1|0|<expr>", "lower(trim(name, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, "
                                                      "8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, "
                                                      "8202, 8232, 8233, 8239, 8287, 12288)))"},
        {"idx_feeds_url", "1|0|url", ""},
        {"idx_feed_items_url", "1|0|url", ""},
        {"idx_feed_items_is_read", "0|1|is_read", "WHERE is_read = 0"},
        {"idx_feed_items_time_order", "0|0|<expr> DESC,fetched_at DESC,id DESC", "COALESCE(published_at, fetched_at) DESC"},
        {"idx_feed_items_unread_time_order", "0|1|is_read,<expr> DESC,fetched_at DESC,id DESC",
         "COALESCE(published_at, fetched_at) DESC"},
        {"idx_feed_items_score_order", "0|0|<expr> DESC,fetched_at DESC,id DESC", "COALESCE(interest_score, -1.0) DESC"},
        {"idx_feed_items_unread_score_order", "0|1|is_read,<expr> DESC,fetched_at DESC,id DESC",
         "COALESCE(interest_score, -1.0) DESC"},
        {"idx_feed_items_unread_by_feed_id", "0|1|is_read,feed_id", "WHERE is_read = 0"},
        {"idx_library_search_embeddings_model_clip", "0|0|model,clip_id", ""},
        {"idx_ai_jobs_status_priority", "0|0|status,priority,scheduled_at,created_at,sequence", ""},
        {"idx_ai_jobs_active_dedupe", "1|1|dedupe_key",
         "WHERE dedupe_key IS NOT NULL AND status IN ('planned', 'queued', 'running')"},
        {"library_saved_searches_definition_unique", "1|0|query,search_mode,search_targets_json,<expr>",
         "COALESCE(tag_id, -1)"},
        {"library_saved_searches_position_idx", "0|0|position,id", ""},
    };
    for (const auto& c : cases) {
        std::string flags = strings(conn, std::string("SELECT \"unique\" || '|' || partial FROM pragma_index_list(("
                                                      "SELECT tbl_name FROM sqlite_master WHERE name = '") +
                                              c.name + "')) WHERE name = '" + c.name + "'")
                                .at(0);
        std::string keys;
        for (const auto& k : strings(conn, std::string("SELECT coalesce(name, '<expr>') || CASE \"desc\" WHEN 1 THEN "
                                                       "' DESC' ELSE '' END || CASE coll WHEN 'BINARY' THEN '' ELSE ' ' "
                                                       "|| coll END FROM pragma_index_xinfo('") +
                                                   c.name + "') WHERE key = 1 ORDER BY seqno")) {
            // The comma goes between keys only: one key stays as it is, and the three keys of
            // idx_feed_items_time_order join to "<expr> DESC,fetched_at DESC,id DESC".
            keys += (keys.empty() ? "" : ",") + k;
        }
        EXPECT_EQ(flags + "|" + keys, c.shape) << c.name;
        // SQLite keeps the body of the defining statement as it was written, and the piece is
        // searched literally. Different spacing or letter case in a migration fails here even if
        // the index would work the same.
        auto sql = strings(conn, std::string("SELECT sql FROM sqlite_master WHERE name = '") + c.name + "'").at(0);
        EXPECT_NE(sql.find(c.sql_part), std::string::npos) << c.name << ": " << sql;
    }
    // SQLite adds a row here at the first insert into an AUTOINCREMENT table, so an empty result
    // means a new file starts with no ids used up.
    EXPECT_EQ(strings(conn, "SELECT name FROM sqlite_sequence"), std::vector<std::string>{});
    // AUTOINCREMENT keeps the id of a deleted row from being given out again. The list pins down
    // which tables have that guarantee, since the column checks above do not show it.
    auto seq_tables = strings(conn, "SELECT name FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%' ORDER BY name");
    EXPECT_EQ(seq_tables, (std::vector<std::string>{"article_perspectives", "library_saved_searches"}));
}

// Statements run in order against one database; each either succeeds or
// fails with a text containing `fails_with`.
struct Step {
    const char* sql;
    const char* fails_with;  // nullptr: must succeed
};

// Later steps rely on rows left by earlier ones, so the order of a list matters. A step that
// should succeed but does not is reported and the run goes on, which can make later steps fail as
// a consequence; read the first failure first.
void run_steps(Connection& conn, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        auto r = conn.execute_batch(s.sql);
        if (!s.fails_with) {
            EXPECT_TRUE(r.ok()) << s.sql << ": " << (r.ok() ? "" : r.error());
        } else {
            // Fatal because the next line reads the error, which a successful result does not
            // have. It leaves run_steps only; the calling test continues with its own checks.
            ASSERT_FALSE(r.ok()) << s.sql;
            // Matching the kind of constraint shows that the statement was refused for the
            // intended reason. A UNIQUE step that hits a CHECK instead does not pass.
            EXPECT_NE(r.error().find(s.fails_with), std::string::npos) << s.sql << ": " << r.error();
        }
    }
}

// An item's address is unique across feeds, but its guid only within one feed: g1 is refused a
// second time for feed 1 and accepted for feed 2. Folder names are compared after trimming and
// lower-casing, so ' Work' blocks 'work' and also 'WORK' followed by U+3000, which is the 12288 in
// the index's trim list. SQLite's lower() folds ASCII letters only, so the two accented spellings
// can exist side by side. Tag names differ by case: 't1' and 'T1' are both accepted.
TEST_F(FreshSchema, ConstraintsRefuseWhatTheyShould) {
    // A saved search is identified by query, mode, targets and tag, not by its name. A missing tag
    // counts as -1 in the index, since a unique index treats NULLs as different and would let the
    // second untagged search in. A name of spaces is refused, while a single tab is accepted. Jobs
    // with the same dedupe_key collide while they are planned, queued or running: job 2 is refused
    // while job 1 is queued and accepted once it is completed. The id '2' is free to use again
    // because its first insert failed.
    run_steps(conn, {
        {"INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (1, 'https://a', 'A', 1, 1)", nullptr},
        {"INSERT INTO clips (url, title, created_at, updated_at) VALUES ('https://a', 'dup', 1, 1)", "UNIQUE"},
        {"INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://f1', 1), (2, 'https://f2', 1)", nullptr},
        {"INSERT INTO feed_items (feed_id, guid, url, title, fetched_at) VALUES (1, 'g1', 'https://i1', 'I', 1)", nullptr},
        {"INSERT INTO feed_items (feed_id, guid, url, title, fetched_at) VALUES (2, 'g2', 'https://i1', 'I', 1)", "UNIQUE"},
        {"INSERT INTO feed_items (feed_id, guid, url, title, fetched_at) VALUES (1, 'g1', 'https://i2', 'I', 1)", "UNIQUE"},
        {"INSERT INTO feed_items (feed_id, guid, url, title, fetched_at) VALUES (2, 'g1', 'https://i3', 'I', 1)", nullptr},
        {"INSERT INTO feed_items (feed_id, guid, url, title, fetched_at) VALUES (9, 'g9', 'https://i9', 'I', 1)",
         "FOREIGN KEY"},
        // folder names: trimmed, ASCII-folded uniqueness
        {"INSERT INTO feed_folders (name, created_at) VALUES (' Work', 1)", nullptr},
        {"INSERT INTO feed_folders (name, created_at) VALUES ('work', 1)", "UNIQUE"},
        {"INSERT INTO feed_folders (name, created_at) VALUES ('WORK\u3000', 1)", "UNIQUE"},
        {"INSERT INTO feed_folders (name, created_at) VALUES ('\u00c9t\u00e9', 1)", nullptr},
        {"INSERT INTO feed_folders (name, created_at) VALUES ('\u00e9t\u00e9', 1)", nullptr},
        // filter rules
        {"INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES ('include', 'rust', 1)", nullptr},
        {"INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES ('include', 'rust', 2)", "UNIQUE"},
        {"INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES ('maybe', 'x', 1)", "CHECK"},
        // saved searches
        {"INSERT INTO tags (id, name, created_at) VALUES (1, 't1', 1), (2, 't2', 1)", nullptr},
        {"INSERT INTO tags (name, created_at) VALUES ('T1', 1)", nullptr},
        {"INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, created_at, updated_at, "
         "position) VALUES ('a', 'q', 'keyword', '[\"title\"]', 1, 1, 0)", nullptr},
        {"INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, created_at, updated_at, "
         "position) VALUES ('other name', 'q', 'keyword', '[\"title\"]', 1, 1, 1)", "UNIQUE"},
        {"INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, tag_id, created_at, "
         "updated_at, position) VALUES ('b', 'q', 'keyword', '[\"title\"]', 1, 1, 1, 1)", nullptr},
        {"INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, tag_id, created_at, "
         "updated_at, position) VALUES ('c', 'q', 'keyword', '[\"title\"]', 2, 1, 1, 1)", nullptr},
        {"INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, created_at, updated_at, "
         "position) VALUES ('   ', 'q2', 'keyword', '[]', 1, 1, 0)", "CHECK"},
        {"INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, created_at, updated_at, "
         "position) VALUES (char(9), 'q3', 'keyword', '[]', 1, 1, 0)", nullptr},
        {"INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, created_at, updated_at, "
         "position) VALUES ('d', 'q4', 'fuzzy', '[]', 1, 1, 0)", "CHECK"},
        {"INSERT INTO library_saved_searches (name, query, search_mode, search_targets_json, created_at, updated_at, "
         "position) VALUES ('e', 'q5', 'keyword', '{}', 1, 1, 0)", "CHECK"},
        {"DELETE FROM tags WHERE id = 1", "FOREIGN KEY"},
        // active jobs de-duplicate; finished ones do not block
        {"INSERT INTO ai_jobs (id, kind, priority, status, dedupe_key, created_at, sequence) VALUES "
         "('1', 'summary', 'background', 'queued', 'k', 1, 1)", nullptr},
        {"INSERT INTO ai_jobs (id, kind, priority, status, dedupe_key, created_at, sequence) VALUES "
         "('2', 'summary', 'background', 'planned', 'k', 1, 2)", "UNIQUE"},
        {"UPDATE ai_jobs SET status = 'completed' WHERE id = '1'", nullptr},
        {"INSERT INTO ai_jobs (id, kind, priority, status, dedupe_key, created_at, sequence) VALUES "
         "('2', 'summary', 'background', 'planned', 'k', 1, 2)", nullptr},
        {"INSERT INTO ai_jobs (id, kind, priority, status, created_at, sequence) VALUES "
         "('3', 'summary', 'background', 'paused', 1, 3)", "CHECK"},
    });
    // Saved search 'b' refers to tag 1 with RESTRICT, so the refused DELETE must have left the tag
    // in place.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM tags WHERE id = 1"), 1);
}

// Follows one clip through its dependent tables and checks what goes, what stays and what is
// merely unlinked. This works because open_plain turns foreign keys on; SQLite enforces them per
// connection, and with the setting off the deletes below would leave the dependent rows behind.
TEST_F(FreshSchema, DeletionCascadesViewAndTrigger) {
    // Parents are inserted before the rows that refer to them. Clip 1 gets a row in each dependent
    // table and two search rows under different models. Clip 2 gets one search row and no content,
    // so it takes the column's default, the empty string, which the later update to NULL depends
    // on.
    run_steps(conn, {
        {"INSERT INTO clips (id, url, title, created_at, updated_at, content) VALUES (1, 'https://a', 'A', 1, 1, 'x')",
         nullptr},
        {"INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (2, 'https://b', 'B', 1, 1)", nullptr},
        {"INSERT INTO tags (id, name, created_at) VALUES (1, 't', 1)", nullptr},
        {"INSERT INTO clip_tags VALUES (1, 1, 1)", nullptr},
        {"INSERT INTO highlights (id, clip_id, text, start_offset, end_offset, created_at) VALUES (1, 1, 'h', 0, 1, 1)",
         nullptr},
        {"INSERT INTO article_chats (clip_id, role, content, created_at) VALUES (1, 'user', 'q', 1)", nullptr},
        {"INSERT INTO article_perspectives (clip_id, label, content, created_at) VALUES (1, 'l', 'c', 1)", nullptr},
        {"INSERT INTO pending_clip_deletions VALUES (1, 1, 5)", nullptr},
        {"INSERT INTO clip_embeddings VALUES (1, 'm', 1, x'00000000', 1)", nullptr},
        {"INSERT INTO library_search_embeddings VALUES (1, 'm', 1, x'00000000', 1), (1, 'm2', 1, x'00', 1), "
         "(2, 'm', 1, x'00', 1)", nullptr},
        {"INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://f', 1)", nullptr},
        {"INSERT INTO feed_items (id, feed_id, guid, url, title, fetched_at, clip_id) VALUES (1, 1, 'g', 'https://a', "
         "'A', 1, 1)", nullptr},
        {"INSERT INTO ai_jobs (id, kind, priority, status, clip_id, created_at, sequence) VALUES ('1', 'summary', "
         "'background', 'queued', 1, 1, 1)", nullptr},
    });
    // The flags come from rows in other tables: clip 1 has a highlight and a chat message, clip 2
    // has neither and shows 0, not NULL.
    EXPECT_EQ(strings(conn, "SELECT id, has_highlight, has_chat FROM clips_view ORDER BY id"),
              (std::vector<std::string>{"1|1|1", "2|0|0"}));

    // Same title and content: the search rows stay; a changed text drops them.
    run_steps(conn, {{"UPDATE clips SET title = 'A', content = 'x' WHERE id = 1", nullptr}});
    // The update names both watched columns but changes neither value, so the trigger has to
    // compare old with new. Firing on the mere mention of a column would throw away embeddings
    // that are still valid.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM library_search_embeddings WHERE clip_id = 1"), 2);
    run_steps(conn, {{"UPDATE clips SET content = NULL WHERE id = 2", nullptr}});  // '' -> NULL is a change
    // In SQL a plain <> between '' and NULL gives NULL, which does not count as true. This passes
    // only with a comparison that treats NULL as a value, so keep that when rewriting the trigger.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM library_search_embeddings WHERE clip_id = 2"), 0);

    // Removes the clip's one highlight and expects the view to follow at once, since it stores
    // nothing itself. This has to come before clip 1 is deleted, because afterwards the view has
    // no row for it.
    run_steps(conn, {{"DELETE FROM highlights WHERE id = 1", nullptr}});
    EXPECT_EQ(strings(conn, "SELECT has_highlight FROM clips_view WHERE id = 1"), std::vector<std::string>{"0"});

    // One DELETE on clips has to clear the tables listed in the loop through their CASCADE
    // references. A new table that hangs on a clip belongs in that list too.
    run_steps(conn, {{"DELETE FROM clips WHERE id = 1", nullptr}});
    for (const char* t : {"clip_tags", "highlights", "article_chats", "article_perspectives", "pending_clip_deletions",
                          "clip_embeddings", "library_search_embeddings"}) {
        EXPECT_EQ(scalar(conn, std::string("SELECT count(*) FROM ") + t + " WHERE clip_id = 1"), 0) << t;
    }
    // The item itself stays, because it belongs to its feed; SET NULL merely clears the link to
    // the clip. The expected list has one entry, so a deleted item would fail here as well.
    EXPECT_EQ(strings(conn, "SELECT coalesce(clip_id, 'NULL') FROM feed_items"), std::vector<std::string>{"NULL"});
    // With no foreign key on ai_jobs, the job outlives its clip and still carries clip_id 1. Code
    // that reads jobs therefore has to expect ids of clips that no longer exist.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM ai_jobs WHERE clip_id = 1"), 1);

    // Deleting the feed does take its items along, by CASCADE. It comes last because the checks
    // above need the item to be present.
    run_steps(conn, {{"DELETE FROM feeds WHERE id = 1", nullptr}});
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM feed_items"), 0);
}

}  // namespace
