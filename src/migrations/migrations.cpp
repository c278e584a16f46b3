/*
 * Upgrades the library's SQLite file by running the SQL scripts it has not had yet. The file's
 * user_version is the index of the next script to run, so the position of a script in the list is
 * part of the file format: released scripts keep their place and new ones go at the end. init
 * reads that number, turns foreign keys on, refuses a file with a higher number, and otherwise
 * runs the remaining scripts and writes the new number in a single transaction. Later scripts
 * build on tables, columns and foreign key actions that earlier ones set up.
 */
#include "migrations/migrations.h"

#include "logging/logging.h"

namespace migrations {
namespace {

using clips::db::Connection;

// The prefix makes this one of the application's own targets, so the info lines below pass the log
// filter.
constexpr std::string_view kTarget = "farrowlune::migrations";

// The Unicode White_Space set, as the engine's char() builds it: the
// characters that folder names are trimmed of (steps 13 and the unique
// index).
constexpr const char* kWhiteSpaceChars =
    "char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, "
    "8201, 8202, 8232, 8233, 8239, 8287, 12288)";

// The view's column list before step 6, after step 6 and after step 11.
std::string clips_view(bool published_at, bool media) {
    // The columns are listed by name, so the view does not pick up a column added to clips later;
    // a step that adds one has to drop and recreate the view. Each flag may be true only once its
    // columns exist. With (true, false) the list runs summary, published_at, starred_at; with
    // (true, true) the two media columns come between the last two. The EXISTS columns give 0 or
    // 1.
    std::string cols = "c.id, c.url, c.title, c.created_at, c.updated_at, c.og_image, c.summary, ";
    if (published_at) cols += "c.published_at, ";
    if (media) cols += "c.media_url, c.media_type, ";
    cols +=
        "c.starred_at, c.read_later_at, c.archived_at, "
        "EXISTS (SELECT 1 FROM highlights h WHERE h.clip_id = c.id) AS has_highlight, "
        "EXISTS (SELECT 1 FROM article_chats ch WHERE ch.clip_id = c.id) AS has_chat, "
        "c.interest_score, c.oembed_url, c.reading_paragraph_index, c.reading_max_index, c.total_paragraphs, "
        "c.content";
    return "SELECT " + cols + " FROM clips c";
}

// Each statement has IF NOT EXISTS, so a file at version 0 that already holds some of these
// objects keeps them with their rows and gains just the missing ones; the columns of an existing
// table are not compared. The view takes both flags as false because published_at and the media
// columns arrive in steps 6 and 11. The indexes with a WHERE clause hold only matching rows, for
// example starred clips, which keeps them small. The cascading parent_id of feed_folders is what
// step 13 has to work around.
std::string step1() {
    return R"sql(
CREATE TABLE IF NOT EXISTS clips (
    id INTEGER PRIMARY KEY,
    url TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    og_image TEXT,
    summary TEXT,
    read_later_at INTEGER,
    starred_at INTEGER DEFAULT NULL,
    archived_at INTEGER DEFAULT NULL,
    content TEXT DEFAULT '',
    interest_score REAL DEFAULT NULL,
    oembed_url TEXT,
    reading_paragraph_index INTEGER DEFAULT NULL,
    reading_max_index INTEGER DEFAULT NULL,
    total_paragraphs INTEGER DEFAULT NULL
);
CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS clip_tags (
    clip_id INTEGER NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (clip_id, tag_id)
);
CREATE TABLE IF NOT EXISTS highlights (
    id INTEGER PRIMARY KEY,
    clip_id INTEGER NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
    text TEXT NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS article_chats (
    id INTEGER PRIMARY KEY,
    clip_id INTEGER NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    model TEXT,
    tokens_used INTEGER
);
CREATE TABLE IF NOT EXISTS feed_folders (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id INTEGER REFERENCES feed_folders(id) ON DELETE CASCADE,
    position INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS feeds (
    id INTEGER PRIMARY KEY,
    url TEXT NOT NULL UNIQUE,
    title TEXT,
    site_url TEXT,
    icon_url TEXT,
    last_fetched_at INTEGER,
    fetch_interval INTEGER DEFAULT 1800,
    created_at INTEGER NOT NULL,
    is_enabled INTEGER DEFAULT 1,
    folder_id INTEGER REFERENCES feed_folders(id) ON DELETE SET NULL,
    position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS feed_items (
    id INTEGER PRIMARY KEY,
    feed_id INTEGER NOT NULL REFERENCES feeds(id) ON DELETE CASCADE,
    guid TEXT NOT NULL,
    url TEXT NOT NULL,
    title TEXT NOT NULL,
    summary TEXT,
    published_at INTEGER,
    fetched_at INTEGER NOT NULL,
    is_read INTEGER DEFAULT 0,
    clip_id INTEGER REFERENCES clips(id) ON DELETE SET NULL,
    interest_score REAL DEFAULT NULL,
    favicon_domain TEXT,
    UNIQUE (feed_id, guid)
);
CREATE TABLE IF NOT EXISTS feed_filter_rules (
    id INTEGER PRIMARY KEY,
    rule_type TEXT NOT NULL CHECK (rule_type IN ('include', 'exclude')),
    pattern TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    UNIQUE (rule_type, pattern)
);
CREATE TABLE IF NOT EXISTS blocked_domains (
    id INTEGER PRIMARY KEY,
    domain TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS clip_embeddings (
    clip_id INTEGER NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
    model TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vector BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (clip_id, model)
);
CREATE TABLE IF NOT EXISTS feed_item_embeddings (
    feed_item_id INTEGER NOT NULL REFERENCES feed_items(id) ON DELETE CASCADE,
    model TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vector BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (feed_item_id, model)
);
CREATE TABLE IF NOT EXISTS negative_embeddings (
    id INTEGER PRIMARY KEY,
    vector BLOB NOT NULL,
    model TEXT NOT NULL,
    dim INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    source_type TEXT,
    source_url TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS cluster_labels_cache (
    text_hash TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    emoji TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    prompt_tokens INTEGER NOT NULL,
    completion_tokens INTEGER NOT NULL,
    total_tokens INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cluster_structure_cache (
    fingerprint TEXT PRIMARY KEY,
    clusters_json TEXT NOT NULL,
    noise_json TEXT NOT NULL,
    persona TEXT,
    tagline TEXT,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_usage_logs (
    id INTEGER PRIMARY KEY,
    created_at INTEGER NOT NULL,
    provider_type TEXT NOT NULL,
    provider_name TEXT,
    model TEXT NOT NULL,
    prompt_tokens INTEGER NOT NULL,
    completion_tokens INTEGER NOT NULL,
    total_tokens INTEGER NOT NULL,
    operation TEXT
);
CREATE VIEW IF NOT EXISTS clips_view AS )sql" +
           clips_view(false, false) + R"sql(;
CREATE UNIQUE INDEX IF NOT EXISTS idx_clips_url ON clips(url);
CREATE INDEX IF NOT EXISTS idx_clips_created_at ON clips(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_clips_updated_at ON clips(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_clips_interest_score ON clips(interest_score DESC);
CREATE INDEX IF NOT EXISTS idx_clips_starred_at ON clips(starred_at DESC) WHERE starred_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_clips_read_later_at ON clips(read_later_at DESC) WHERE read_later_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_clips_archived_at ON clips(archived_at DESC) WHERE archived_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_clips_oembed_url ON clips(oembed_url) WHERE oembed_url IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_tags_name ON tags(name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_clip_tags_clip_id ON clip_tags(clip_id);
CREATE INDEX IF NOT EXISTS idx_clip_tags_tag_id ON clip_tags(tag_id);
CREATE INDEX IF NOT EXISTS idx_highlights_clip_id ON highlights(clip_id);
CREATE INDEX IF NOT EXISTS idx_highlights_created_at ON highlights(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_article_chats_clip_id ON article_chats(clip_id);
CREATE INDEX IF NOT EXISTS idx_article_chats_created_at ON article_chats(clip_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_feed_folders_parent_id ON feed_folders(parent_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_feeds_url ON feeds(url);
CREATE INDEX IF NOT EXISTS idx_feeds_folder_id ON feeds(folder_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_feed_items_url ON feed_items(url);
CREATE INDEX IF NOT EXISTS idx_feed_items_feed_id ON feed_items(feed_id);
CREATE INDEX IF NOT EXISTS idx_feed_items_published_at ON feed_items(published_at DESC);
CREATE INDEX IF NOT EXISTS idx_feed_items_fetched_at ON feed_items(fetched_at DESC);
CREATE INDEX IF NOT EXISTS idx_feed_items_is_read ON feed_items(is_read) WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_feed_items_interest_score ON feed_items(interest_score DESC);
CREATE INDEX IF NOT EXISTS idx_clip_embeddings_updated_at ON clip_embeddings(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_feed_item_embeddings_updated_at ON feed_item_embeddings(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_negative_embeddings_created_at ON negative_embeddings(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_cluster_labels_cache_expires_at ON cluster_labels_cache(expires_at);
CREATE INDEX IF NOT EXISTS idx_ai_usage_created_at ON ai_usage_logs(created_at);
)sql";
}

// There is no IF NOT EXISTS here: the version number alone keeps this from running twice, and an
// existing table of this name makes the whole migration fail and roll back. AUTOINCREMENT means
// the id of a deleted perspective is not handed out again, unlike the plain integer keys of step
// 1.
const char* const kStep2 = R"sql(
CREATE TABLE article_perspectives (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    clip_id INTEGER NOT NULL,
    label TEXT NOT NULL,
    emoji TEXT,
    content TEXT NOT NULL,
    model TEXT,
    tokens_used INTEGER,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (clip_id) REFERENCES clips(id) ON DELETE CASCADE
);
CREATE INDEX idx_article_perspectives_clip_id ON article_perspectives(clip_id);
)sql";

// Rows that already exist read as an empty string in the new column. SQLite rejects adding a
// column that is already there, so this too depends on running once.
const char* const kStep3 = "ALTER TABLE article_perspectives ADD COLUMN anchor_text TEXT DEFAULT '';";

// Removes the table that step 1 creates, along with its rows, so a new file gains it and loses it
// again within the same transaction.
const char* const kStep4 = "DROP TABLE IF EXISTS blocked_domains;";

// The item list's sort keys are written with exactly these expressions.
const char* const kStep5 = R"sql(
CREATE INDEX IF NOT EXISTS idx_feed_items_time_order
    ON feed_items(COALESCE(published_at, fetched_at) DESC, fetched_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_feed_items_unread_time_order
    ON feed_items(is_read, COALESCE(published_at, fetched_at) DESC, fetched_at DESC, id DESC) WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_feed_items_score_order
    ON feed_items(COALESCE(interest_score, -1.0) DESC, fetched_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_feed_items_unread_score_order
    ON feed_items(is_read, COALESCE(interest_score, -1.0) DESC, fetched_at DESC, id DESC) WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_feed_items_unread_by_feed_id ON feed_items(is_read, feed_id) WHERE is_read = 0;
)sql";

// Gives each clip the publication date of a feed item linked to it. The latest date wins, and the
// higher id decides between equal dates: items dated 100 and 200 give 200. The EXISTS test leaves
// clips without a dated item untouched. The view is then rebuilt, as its stored column list does
// not include the new column.
std::string step6() {
    return R"sql(
ALTER TABLE clips ADD COLUMN published_at INTEGER;
UPDATE clips SET published_at = (
    SELECT fi.published_at FROM feed_items fi
    WHERE fi.clip_id = clips.id AND fi.published_at IS NOT NULL
    ORDER BY fi.published_at DESC, fi.id DESC LIMIT 1)
WHERE published_at IS NULL
  AND EXISTS (SELECT 1 FROM feed_items fi WHERE fi.clip_id = clips.id AND fi.published_at IS NOT NULL);
DROP VIEW IF EXISTS clips_view;
CREATE VIEW clips_view AS )sql" +
           clips_view(true, false) + R"sql(;
CREATE INDEX IF NOT EXISTS idx_clips_published_at ON clips(published_at DESC) WHERE published_at IS NOT NULL;
)sql";
}

// The clip id is the primary key, so a clip has at most one pending deletion, and the row
// disappears together with its clip. The index allows rows to be found by expiry time without
// reading the whole table.
const char* const kStep7 = R"sql(
CREATE TABLE IF NOT EXISTS pending_clip_deletions (
    clip_id INTEGER PRIMARY KEY REFERENCES clips(id) ON DELETE CASCADE,
    requested_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_clip_deletions_expires_at ON pending_clip_deletions(expires_at);
)sql";

// The partial unique index allows one unfinished job per dedupe_key: while a job with key "a" is
// queued, a second one is rejected, but after the first completes, fails or is cancelled the key
// is free again. Jobs with a null key are not limited. clip_id has no foreign key, so a job row
// stays when its clip is deleted. The CHECK lists fix the accepted words, so a new kind, priority
// or status needs a further step. Priorities are text, so the index sorts them alphabetically, not
// by urgency.
const char* const kStep8 = R"sql(
CREATE TABLE IF NOT EXISTS ai_jobs (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('summary', 'perspectives', 'tagging', 'persona', 'clustering', 'chat')),
    priority TEXT NOT NULL CHECK (priority IN ('background', 'analysis', 'manual', 'interactive')),
    status TEXT NOT NULL CHECK (status IN ('planned', 'queued', 'running', 'completed', 'failed', 'cancelled')),
    clip_id INTEGER,
    title TEXT,
    detail TEXT,
    dedupe_key TEXT,
    scheduled_at INTEGER,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    attempts INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 1,
    error_code TEXT,
    error_message TEXT,
    cancelled_reason TEXT,
    sequence INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_jobs_status_priority ON ai_jobs(status, priority, scheduled_at, created_at, sequence);
CREATE INDEX IF NOT EXISTS idx_ai_jobs_clip_id ON ai_jobs(clip_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ai_jobs_active_dedupe ON ai_jobs(dedupe_key)
    WHERE dedupe_key IS NOT NULL AND status IN ('planned', 'queued', 'running');
)sql";

// Moves nested folders to the top level without deleting any. The column itself stays until step
// 13, which clears it once more before dropping it.
const char* const kStep9 = "UPDATE feed_folders SET parent_id = NULL WHERE parent_id IS NOT NULL;";

// Existing items get null in both columns. Step 11 reads them, so it cannot run earlier; when both
// steps run in the same migration, its copy finds no addresses and leaves the clips' media columns
// null.
const char* const kStep10 = R"sql(
ALTER TABLE feed_items ADD COLUMN media_url TEXT;
ALTER TABLE feed_items ADD COLUMN media_type TEXT;
)sql";

// Both media columns come from the same item (row-value assignment), never
// the address of one item with the type of another.
std::string step11() {
    // Takes the linked item with the highest id among those that have an address: if item 5 has
    // one and item 9 has none, item 5 is used. Its type is copied even when null. The view is
    // rebuilt to show both columns.
    return R"sql(
ALTER TABLE clips ADD COLUMN media_url TEXT;
ALTER TABLE clips ADD COLUMN media_type TEXT;
UPDATE clips SET (media_url, media_type) = (
    SELECT fi.media_url, fi.media_type FROM feed_items fi
    WHERE fi.clip_id = clips.id AND fi.media_url IS NOT NULL
    ORDER BY fi.id DESC LIMIT 1)
WHERE media_url IS NULL
  AND EXISTS (SELECT 1 FROM feed_items fi WHERE fi.clip_id = clips.id AND fi.media_url IS NOT NULL);
DROP VIEW IF EXISTS clips_view;
CREATE VIEW clips_view AS )sql" +
           clips_view(true, true) + ";\n";
}

// SQLite treats nulls in a unique index as different from each other, so COALESCE maps a missing
// tag to -1; otherwise the same search without a tag could be saved twice. RESTRICT stops a tag
// from being deleted while a saved search uses it. The trigger discards a clip's search vectors,
// for all models, when its text changes. An update that writes the same title and content still
// fires it, so the WHEN clause compares old and new values, and IS NOT also handles nulls.
const char* const kStep12 = R"sql(
CREATE TABLE library_saved_searches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL CHECK (length(trim(name)) > 0),
    query TEXT NOT NULL CHECK (length(trim(query)) > 0),
    search_mode TEXT NOT NULL CHECK (search_mode IN ('keyword', 'semantic', 'hybrid')),
    search_targets_json TEXT NOT NULL
        CHECK (json_valid(search_targets_json) AND json_type(search_targets_json) = 'array'),
    tag_id INTEGER REFERENCES tags(id) ON DELETE RESTRICT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    position INTEGER NOT NULL
);
CREATE UNIQUE INDEX library_saved_searches_definition_unique
    ON library_saved_searches(query, search_mode, search_targets_json, COALESCE(tag_id, -1));
CREATE INDEX library_saved_searches_position_idx ON library_saved_searches(position ASC, id ASC);
CREATE TABLE library_search_embeddings (
    clip_id INTEGER NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
    model TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vector BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (clip_id, model)
);
CREATE INDEX idx_library_search_embeddings_model_clip ON library_search_embeddings(model, clip_id);
CREATE TRIGGER invalidate_library_search_embeddings_on_clip_text_update
AFTER UPDATE OF title, content ON clips
FOR EACH ROW WHEN OLD.title IS NOT NEW.title OR OLD.content IS NOT NEW.content
BEGIN
    DELETE FROM library_search_embeddings WHERE clip_id = OLD.id;
END;
)sql";

// Makes folder names unique regardless of ASCII case. Take folders 3 " News", 7 "news" and 9 "  ":
// 3 becomes "News", 9 becomes empty and is deleted, the feeds of 7 move to 3, and 7 is deleted.
// Feeds of 9 end up without a folder through ON DELETE SET NULL, which works only because init
// turned foreign keys on.
std::string step13() {
    // The same character set serves the trim and the index expression. If they differed, two names
    // could survive the clean-up and still be equal to the index, and creating it would fail.
    std::string ws = kWhiteSpaceChars;
    // The unique index can be created only after the duplicates are gone, and the old indexes go
    // before the columns, because SQLite refuses to drop a column that an index still uses.
    return
        // Children lose their parent first, so the deletions below cannot
        // cascade through the old self-reference.
        "UPDATE feed_folders SET parent_id = NULL WHERE parent_id IS NOT NULL;\n"
        "UPDATE feed_folders SET name = trim(name, " + ws + ");\n"
        "DELETE FROM feed_folders WHERE name = '';\n"
        // Every feed moves to the oldest folder of its (ASCII-folded) name
        // before the duplicates go, so none loses its folder.
        "UPDATE feeds SET folder_id = (\n"
        "    SELECT MIN(f2.id) FROM feed_folders f2\n"
        "    WHERE lower(f2.name) = (SELECT lower(f1.name) FROM feed_folders f1 WHERE f1.id = feeds.folder_id))\n"
        "WHERE folder_id IS NOT NULL;\n"
        "DELETE FROM feed_folders WHERE id NOT IN (SELECT MIN(id) FROM feed_folders GROUP BY lower(name));\n"
        "CREATE UNIQUE INDEX idx_feed_folders_unique_name ON feed_folders(lower(trim(name, " + ws + ")));\n"
        "DROP INDEX IF EXISTS idx_feed_folders_parent_id;\n"
        "DROP INDEX IF EXISTS idx_feed_folders_parent_position;\n"
        "DROP INDEX IF EXISTS idx_feeds_folder_position;\n"
        "ALTER TABLE feed_folders DROP COLUMN parent_id;\n"
        "ALTER TABLE feed_folders DROP COLUMN position;\n"
        "ALTER TABLE feeds DROP COLUMN position;\n";
}

// "PRAGMA user_version", an unsigned 32-bit number that the engine hands out
// signed; a failed read counts as 0.
int64_t read_user_version(Connection& conn) {
    auto v = conn.query_scalar<int64_t>("PRAGMA user_version");
    if (!v.ok()) return 0;
    // A stored 4294967295 arrives as -1, and adding 2^32 restores it, so init sees a file that is
    // too new instead of a negative version.
    return v.value() < 0 ? v.value() + (int64_t{1} << 32) : v.value();
}

// Reads whatever error the connection holds at that moment, so it has to be called before anything
// else runs on the connection.
MigrationError engine_error(const Connection& conn) {
    return MigrationError{true, conn.last_error().code, conn.last_error().message};
}

}  // namespace

// The entry at index i takes a file from version i to i + 1, so swapping or removing entries would
// make existing files skip or repeat steps. The count has to match kCurrentVersion in the header,
// since init works from the size of this list and not from that constant.
const std::vector<std::string>& MIGRATIONS() {
    static const std::vector<std::string> steps = {
        step1(), kStep2, kStep3, kStep4, kStep5, step6(), kStep7, kStep8, kStep9, kStep10, step11(), kStep12, step13(),
    };
    return steps;
}

// A file that is already current passes through with no transaction and no write, but still leaves
// with foreign keys on.
std::optional<MigrationError> init(Connection& conn) {
    const int64_t from = read_user_version(conn);
    logging::info(kTarget, "Checking database schema version", {logging::num("current_version", from)});

    // SQLite ignores this setting inside a transaction, so it comes before begin. It belongs to
    // the connection and is not stored in the file, so it is needed at each start, even when no
    // step is pending, and stays on for the caller.
    if (!conn.execute_batch("PRAGMA foreign_keys = ON").ok()) return engine_error(conn);

    const auto& steps = MIGRATIONS();
    const auto target = static_cast<int64_t>(steps.size());
    if (from > target) {
        // A file of a newer release: left exactly as it is.
        return MigrationError{false, 0,
                              "database schema version " + std::to_string(from) +
                                  " is newer than this application supports (" + std::to_string(target) +
                                  "); the file was left unchanged"};
    }
    if (from < target) {
        auto tx = clips::db::Transaction::begin(conn);
        if (!tx.ok()) return engine_error(conn);
        // From version 11 this runs indexes 11 and 12, which are steps 12 and 13. The lower bound
        // of 0 keeps a negative number from reaching the cast to size_t.
        for (int64_t i = std::max<int64_t>(from, 0); i < target; ++i) {
            if (!conn.execute_batch(steps[static_cast<size_t>(i)]).ok()) {
                // The error is copied before the rollback, which is itself a statement and could
                // replace it. The rollback also undoes the steps that had succeeded, since SQLite
                // covers schema changes by the transaction.
                auto e = engine_error(conn);
                (void)tx->rollback();
                return e;
            }
        }
        if (!conn.execute_batch("PRAGMA user_version = " + std::to_string(target)).ok() || !tx->commit().ok()) {
            auto e = engine_error(conn);
            (void)tx->rollback();
            return e;
        }
    }

    // Read back from the file instead of assuming the target, so the log line reports what was
    // stored; a file that was already current gives equal numbers and no line.
    const int64_t to = read_user_version(conn);
    if (to > from) {
        logging::info(kTarget, "Database migrated successfully", {logging::num("from", from), logging::num("to", to)});
    }
    return std::nullopt;
}

}  // namespace migrations
