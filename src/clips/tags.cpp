/*
 * Stores tags and their attachments to clips in SQLite and counts how many clips carry each tag.
 * Rows become values through read_tag and read_tag_with_count, and a database error normally
 * leaves a function as an error result through the TRY macros. Counting over a search goes from
 * get_all_tags_for_search, which picks the search for the mode, to count_tags_for_matches, which
 * tallies either a list of attachments kept on the connection or the rows of a SQL statement. Two
 * pieces of state outlive a call: that kept list, reused while the tag marks agree, and the
 * installed library search, guarded by g_search_mu.
 */
#include "clips/tags.h"

#include "clips/db/derived.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "clips/crud.h"
#include "clips/db/row.h"
#include "clips/helpers.h"
#include "logging/logging.h"
#include "util/text.h"

namespace clips::tags {
namespace {

using db::Connection;
using db::Row;
using db::Statement;

constexpr std::string_view kTarget = "farrowlune::clips::tags";
constexpr const char* kEmptyName = "Tag name cannot be empty";

// Reads by column name, so a statement may select other columns beside these three;
// get_tags_for_clips relies on that, as its first column is clip_id.
util::Result<Tag> read_tag(const Statement& st) {
    Row row(st);
    Tag t;
    TRY_ASSIGN(t.id, row.req_int("id"));
    TRY_ASSIGN(t.name, row.req_text("name"));
    TRY_ASSIGN(t.created_at, row.req_int("created_at"));
    return t;
}

// Needs one more column named usage_count, which is why the counting statements alias their COUNT.
util::Result<TagWithCount> read_tag_with_count(const Statement& st) {
    TRY_ASSIGN(Tag t, read_tag(st));
    TRY_ASSIGN(int64_t count, Row(st).req_int("usage_count"));
    return TagWithCount{t.id, std::move(t.name), t.created_at, count};
}

// Runs a prepared statement to the end, mapping every row.
template <class T, class Map>
util::Result<std::vector<T>> read_all(Statement& st, Map map) {
    // A failed step or a row that cannot be mapped ends the read with that error, so the caller
    // gets all the rows or none. Parameters must be bound before the call.
    std::vector<T> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(T value, map(st));
        out.push_back(std::move(value));
    }
    return out;
}

// A missing tag is success with an empty optional, a failed read is an error. rename_tag_core
// reports both as errors, add_tag_to_clip_core turns both into an empty optional.
util::Result<std::optional<Tag>> find_tag(Connection& conn, int64_t tag_id) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT id, name, created_at FROM tags WHERE id = ?1"));
    TRY_STATUS(st.bind_all(tag_id));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<Tag>();
    TRY_ASSIGN(Tag t, read_tag(st));
    return std::optional<Tag>(std::move(t));
}

// Must be held around every use of the object installed_search returns, because a search may be
// installed from any thread.
std::mutex g_search_mu;
LibrarySearch& installed_search() {
    // Built on first use, with all its functions empty, so it exists even for a call made while
    // other static objects are still being set up.
    static LibrarySearch search;
    return search;
}

}  // namespace

util::Result<std::vector<TagWithCount>> get_all_tags_internal(Connection& conn) {
    if (db::derived::accelerated()) {
        // Every attachment's clip exists (the references are checked at
        // start-up and enforced on every write), so the count needs only the
        // attachments, read off the tag's index, and the pending deletions,
        // not a read of each clip. A clip carries a tag at most once, so the
        // attachments are the distinct clips.
        TRY_ASSIGN(Statement st, conn.prepare("SELECT t.id, t.name, t.created_at, COUNT(*) as usage_count\n"
                                              "FROM tags t\n"
                                              "JOIN clip_tags ct ON t.id = ct.tag_id\n"
                                              "WHERE NOT EXISTS (SELECT 1 FROM pending_clip_deletions pcd WHERE pcd.clip_id = "
                                              "ct.clip_id) GROUP BY t.id ORDER BY t.name COLLATE NOCASE"));
        return read_all<TagWithCount>(st, read_tag_with_count);
    }
    // The LEFT JOINs act as inner joins, because the test on c.id drops tags without attachments.
    // A tag whose clips are all pending deletion keeps no row either and is absent, as in the
    // statement above.
    TRY_ASSIGN(Statement st,
               conn.prepare("SELECT t.id, t.name, t.created_at, COUNT(DISTINCT c.id) as usage_count\n"
                            "FROM tags t\n"
                            "LEFT JOIN clip_tags ct ON t.id = ct.tag_id\n"
                            "LEFT JOIN clips c ON ct.clip_id = c.id WHERE c.id IS NOT NULL AND " +
                            helpers::not_pending_deletion("c") + " GROUP BY t.id ORDER BY t.name COLLATE NOCASE"));
    return read_all<TagWithCount>(st, read_tag_with_count);
}

namespace {

// Every attachment as (tag, clip), by tag: kept on the connection while the
// tags' marks stand (a write to the tags or their attachments, cascades
// included, moves them), read off the tag's index when they moved. Null when the marks
// cannot be kept or the index is not there.
struct KeptAttachments {
    // The marks the pairs belong to; same_tags compares them with the current ones to decide
    // whether the pairs may still be used.
    db::derived::Marks marks;
    // Tag id first, clip id second, one pair for each row of clip_tags. The tally does not depend
    // on their order.
    std::vector<std::pair<int64_t, int64_t>> pairs;
};

util::Result<std::shared_ptr<const KeptAttachments>> kept_attachments(Connection& conn) {
    // Taken before the rows are read: a list stored with marks older than its rows is merely read
    // again, while newer marks would pass old rows off as current.
    auto marks = db::derived::marks(conn);
    std::shared_ptr<void>* slot = marks.ok() ? db::derived::slot(conn, db::derived::Slot::TagAttachments) : nullptr;
    if (!slot) return std::shared_ptr<const KeptAttachments>();
    // The slot holds an untyped pointer, so this cast is right only as long as nothing but a
    // KeptAttachments is put in the TagAttachments slot.
    if (auto kept = std::static_pointer_cast<const KeptAttachments>(*slot); kept && kept->marks.same_tags(*marks))
        return kept;
    // INDEXED BY makes SQLite refuse to prepare the statement when the index does not exist. That
    // refusal becomes a null list, and the caller counts with SQL instead.
    auto walked = conn.prepare("SELECT tag_id, clip_id FROM clip_tags INDEXED BY idx_clip_tags_tag_clip");
    if (!walked.ok()) return std::shared_ptr<const KeptAttachments>();
    auto kept = std::make_shared<KeptAttachments>();
    kept->marks = *marks;
    for (;;) {
        TRY_ASSIGN(bool row, walked->step());
        if (!row) break;
        kept->pairs.emplace_back(walked->column_int64(0), walked->column_int64(1));
    }
    kept->pairs.shrink_to_fit();
    *slot = kept;
    // The slot holds one reference and the caller another, so a list stays alive for its reader
    // even after a later call replaces it in the slot.
    return std::shared_ptr<const KeptAttachments>(std::move(kept));
}

}  // namespace

util::Result<std::vector<TagWithCount>> count_tags_for_matches(Connection& conn,
                                                               std::span<const int64_t> matched_clip_ids) {
    // Every tag is read first with a count of 0, so tags that no match carries stay in the answer
    // and in name order; both ways of counting below only fill in usage_count.
    TRY_ASSIGN(Statement all, conn.prepare("SELECT id, name, created_at\nFROM tags\nORDER BY name COLLATE NOCASE"));
    TRY_ASSIGN(std::vector<TagWithCount> tags,
               read_all<TagWithCount>(all, [](const Statement& st) -> util::Result<TagWithCount> {
                   TRY_ASSIGN(Tag t, read_tag(st));
                   return TagWithCount{t.id, std::move(t.name), t.created_at, 0};
               }));
    // The zeros are already the answer, and front() and back() below need at least one id.
    if (matched_clip_ids.empty()) return tags;

    if (db::derived::accelerated()) {
        // Every attachment (kept, read off the tag's index) against the matches
        // held as a set: a clip carries a tag at most once (the table's key),
        // so the attachments of matched clips are the distinct count.
        std::vector<int64_t> sorted(matched_clip_ids.begin(), matched_clip_ids.end());
        std::sort(sorted.begin(), sorted.end());
        // With each id once and in order, front and back are the smallest and largest id, and the
        // size used in the range test is the number of distinct matches.
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        std::vector<bool> dense;
        // A bit for each id up to the largest is used only when that table stays small for the
        // number of matches: 100 matches allow a largest id of 8 * 100 + 1024 = 1824. A larger id,
        // or a negative one, which cannot be an index, leaves dense empty, and matched then uses
        // the binary search.
        if (sorted.front() >= 0 && static_cast<uint64_t>(sorted.back()) <= 8 * sorted.size() + 1024) {
            dense.assign(static_cast<size_t>(sorted.back()) + 1, false);
            for (int64_t id : sorted) dense[static_cast<size_t>(id)] = true;
        }
        const auto matched = [&](int64_t id) {
            // The range is tested before the table is indexed, because an attachment may belong to
            // a clip whose id lies above the largest match.
            if (!dense.empty()) return id >= 0 && static_cast<uint64_t>(id) < dense.size() && dense[static_cast<size_t>(id)];
            return std::binary_search(sorted.begin(), sorted.end(), id);
        };
        TRY_ASSIGN(auto kept, kept_attachments(conn));
        if (kept) {
            std::unordered_map<int64_t, int64_t> by_tag;
            // Each attachment of a matched clip adds one to its tag: the pairs (1, 10), (1, 11)
            // and (2, 10) with clip 10 matched give one for tag 1 and one for tag 2.
            for (const auto& [tag, clip] : kept->pairs)
                if (matched(clip)) ++by_tag[tag];
            for (TagWithCount& t : tags) {
                auto it = by_tag.find(t.id);
                t.usage_count = it == by_tag.end() ? 0 : it->second;
            }
            return tags;
        }
        // without the index, the statement below
    }

    // The ids travel as one JSON array text: one bound value at any size, and
    // nothing of the matches is ever spliced into the statement.
    nlohmann::json ids = nlohmann::json::array();
    for (int64_t id : matched_clip_ids) ids.push_back(id);
    // Neither IN nor COUNT(DISTINCT) is affected by an id listed twice, so repeats in the matches
    // need not be removed here.
    TRY_ASSIGN(Statement counts, conn.prepare("SELECT ct.tag_id, COUNT(DISTINCT ct.clip_id) AS usage_count\n"
                                              "FROM clip_tags ct\n"
                                              "WHERE ct.clip_id IN (SELECT value FROM json_each(?1))\n"
                                              "GROUP BY ct.tag_id"));
    TRY_STATUS(counts.bind_all(ids.dump()));
    std::unordered_map<int64_t, int64_t> by_tag;
    for (;;) {
        TRY_ASSIGN(bool row, counts.step());
        if (!row) break;
        Row r(counts);
        TRY_ASSIGN(int64_t tag_id, r.req_int("tag_id"));
        TRY_ASSIGN(int64_t count, r.req_int("usage_count"));
        by_tag[tag_id] = count;
    }
    for (TagWithCount& t : tags) {
        // GROUP BY yields no row for a tag without a matched clip, so a missing entry means 0.
        auto it = by_tag.find(t.id);
        t.usage_count = it == by_tag.end() ? 0 : it->second;
    }
    return tags;
}

LibrarySearch set_library_search(LibrarySearch search) {
    std::lock_guard lk(g_search_mu);
    // After the swap the parameter holds the former search, which goes back to the caller; its
    // functions are therefore not destroyed while the mutex is held.
    std::swap(installed_search(), search);
    return search;
}

LibrarySearch library_search() {
    std::lock_guard lk(g_search_mu);
    // The copy is made under the mutex and used without it, so a caller goes on with the functions
    // it copied even when another search is installed meanwhile.
    return installed_search();
}

util::Result<std::vector<TagWithCount>> get_all_tags_for_search(Connection& conn, const SearchRequest& request,
                                                                const LibrarySearch& search) {
    const MatchSearch* run = nullptr;
    switch (request.mode) {
        case SearchMode::Keyword:
            run = &search.keyword_search;
            break;
        case SearchMode::Semantic:
            // Tested before the search function itself, so a missing vector is reported even while
            // no library search is installed.
            if (!request.embedding) return util::err("Missing semantic query embedding");
            run = &search.vector_search;
            break;
        case SearchMode::Hybrid:
            if (!request.embedding) return util::err("Missing hybrid query embedding");
            run = &search.search_hybrid_matches;
            break;
    }
    // run points at the function of the chosen mode; calling an empty std::function would throw,
    // so it is turned into an error result here.
    if (!*run) return util::err(kLibrarySearchUnavailable);
    TRY_ASSIGN(std::vector<int64_t> matched, (*run)(conn, request));
    return count_tags_for_matches(conn, matched);
}

util::Result<CreatedTag> create_tag_core(Connection& conn, std::string_view name, int64_t now_secs) {
    const std::string trimmed(util::trim_white_space(name));
    if (trimmed.empty()) return util::err(kEmptyName);
    // The trimmed name is compared, and NOCASE folds ASCII letters only: " Work " finds a stored
    // "work", while "É" and "é" are two names.
    TRY_ASSIGN(Statement st, conn.prepare("SELECT id, name, created_at FROM tags WHERE name = ?1 COLLATE NOCASE"));
    TRY_STATUS(st.bind_all(trimmed));
    TRY_ASSIGN(bool found, st.step());
    if (found) {
        TRY_ASSIGN(Tag existing, read_tag(st));
        return CreatedTag{std::move(existing), false};
    }
    TRY_STATUS(conn.execute("INSERT INTO tags (name, created_at) VALUES (?1, ?2)", trimmed, now_secs));
    // last_insert_rowid belongs to the latest insert on this connection, so no other insert may
    // come between the two statements.
    return CreatedTag{Tag{conn.last_insert_rowid(), trimmed, now_secs}, true};
}

util::Result<Tag> rename_tag_core(Connection& conn, int64_t tag_id, std::string_view new_name) {
    const std::string trimmed(util::trim_white_space(new_name));
    if (trimmed.empty()) return util::err(kEmptyName);
    // The tag's own row is left out, so "work" can become "Work", while a "WORK" held by another
    // tag stops the change.
    TRY_ASSIGN(Statement other, conn.prepare("SELECT id FROM tags WHERE name = ?1 COLLATE NOCASE AND id != ?2"));
    TRY_STATUS(other.bind_all(trimmed, tag_id));
    TRY_ASSIGN(bool taken, other.step());
    if (taken) return util::err("Tag '" + trimmed + "' already exists");
    TRY_ASSIGN(int64_t changed, conn.execute("UPDATE tags SET name = ?1 WHERE id = ?2", trimmed, tag_id));
    // SQLite counts a matched row even when the new name equals the old one, so zero means that no
    // tag has this id.
    if (changed == 0) return util::err("Tag not found");
    TRY_ASSIGN(std::optional<Tag> tag, find_tag(conn, tag_id));
    if (!tag) return util::err(Connection::no_rows_text());
    return std::move(*tag);
}

util::Result<std::optional<Tag>> add_tag_to_clip_core(Connection& conn, int64_t clip_id, int64_t tag_id,
                                                      int64_t now_secs) {
    TRY_STATUS(conn.execute("INSERT OR IGNORE INTO clip_tags (clip_id, tag_id, created_at) VALUES (?1, ?2, ?3)",
                            clip_id, tag_id, now_secs));
    auto tag = find_tag(conn, tag_id);
    // The attachment is already written at this point, so a failed read must not be returned as if
    // attaching had failed.
    if (!tag.ok()) return std::optional<Tag>();
    return std::move(tag).value();
}

util::Result<std::unordered_map<int64_t, std::vector<Tag>>> get_tags_for_clips(Connection& conn,
                                                                                std::span<const int64_t> clip_ids) {
    std::unordered_map<int64_t, std::vector<Tag>> by_clip;
    if (clip_ids.empty()) return by_clip;
    nlohmann::json ids = nlohmann::json::array();
    for (int64_t id : clip_ids) ids.push_back(id);
    TRY_ASSIGN(Statement st, conn.prepare("SELECT ct.clip_id, t.id, t.name, t.created_at\n"
                                          "FROM clip_tags ct\n"
                                          "JOIN tags t ON t.id = ct.tag_id\n"
                                          "WHERE ct.clip_id IN (SELECT value FROM json_each(?1))\n"
                                          "ORDER BY t.name COLLATE NOCASE"));
    TRY_STATUS(st.bind_all(ids.dump()));
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // Read by position; read_tag then takes the tag's columns from the same row by name.
        const int64_t clip_id = st.column_int64(0);
        auto tag = read_tag(st);
        if (!tag.ok()) {
            logging::warn(kTarget, "Skipped a tag row that could not be read",
                          {logging::num("clip_id", clip_id), logging::str("error", tag.error())});
            continue;
        }
        // Rows come sorted by tag name across all clips, not grouped by clip, and appending keeps
        // each clip's own list in that order.
        by_clip[clip_id].push_back(std::move(tag).value());
    }
    return by_clip;
}

util::Status remove_tag_from_clip_core(Connection& conn, int64_t clip_id, int64_t tag_id) {
    TRY_STATUS(conn.execute("DELETE FROM clip_tags WHERE clip_id = ?1 AND tag_id = ?2", clip_id, tag_id));
    return {};
}

util::Result<std::vector<Tag>> get_clip_tags_core(Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT t.id, t.name, t.created_at\n"
                                          "FROM tags t\n"
                                          "INNER JOIN clip_tags ct ON t.id = ct.tag_id\n"
                                          "WHERE ct.clip_id = ?1\n"
                                          "ORDER BY t.name COLLATE NOCASE"));
    TRY_STATUS(st.bind_all(clip_id));
    return read_all<Tag>(st, read_tag);
}

util::Result<std::vector<Clip>> get_clips_by_tag_core(Connection& conn, int64_t tag_id, std::optional<int32_t> limit,
                                                      std::optional<int32_t> offset) {
    // The view alone in FROM, so the clip's own columns (not clip_tags'
    // created_at) are the ones selected and sorted by.
    TRY_ASSIGN(
        Statement st,
        conn.prepare(std::string("SELECT ") + crud::kClipViewColumns +
                     " FROM clips_view c WHERE c.id IN (SELECT ct.clip_id FROM clip_tags ct WHERE ct.tag_id = ?1)"
                     " AND c.archived_at IS NULL AND " +
                     helpers::not_pending_deletion("c") + " ORDER BY c.created_at DESC, c.id DESC LIMIT ?2 OFFSET ?3"));
    // A limit or offset that is given goes through unchanged, so a limit of 0 yields an empty page
    // and not the default 30.
    TRY_STATUS(st.bind_all(tag_id, limit.value_or(30), offset.value_or(0)));
    return read_all<Clip>(st, crud::build_clip);
}

}  // namespace clips::tags
