// The export of the Read Later list into the vault and the import of the
// vault's edits back into the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <mutex>

#include "clips/crud.h"
#include "clips/db/retry.h"
#include "clips/filters.h"
#include "clips/helpers.h"
#include "clips/tags.h"
#include "lib/app.h"
#include "lib/tasks.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"
#include "obsidian_sync/notes.h"
#include "obsidian_sync/obsidian_sync.h"
#include "obsidian_sync/vault_internal.h"
#include "score_persistence/score_persistence.h"
#include "util/atomic_file.h"
#include "util/json_util.h"
#include "util/text.h"

namespace obsidian_sync {
namespace {

namespace fs = std::filesystem;
using clips::db::ClipsState;
using nlohmann::json;
// Compares the library with the notes in the vault folder and carries changes both ways.
// scan_folder maps clip ids to notes; the export renders each listed clip and writes what differs,
// while the import turns edited notes into toggles and deletions in the library. Both work under
// one vault lock, taken before any database access. The two directions are kept apart by the
// export time in a note's front matter and the file's modification time: equal means untouched
// since the export, later means the user's edit.
constexpr std::string_view kTarget = "farrowlune::obsidian_sync";

// Case-sensitive, and a file named just ".md" is no note, since its extension is empty.
bool is_note_name(const fs::path& p) { return p.extension() == ".md"; }

// A regular file's bytes, never through a link; nothing for anything else.
std::optional<std::string> read_regular(const fs::path& p) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a link. The type is then
    // checked on the open descriptor, so a file swapped in under the same name afterwards can't
    // change what is read.
    const int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Both checks use lstat, which describes the link itself, where stat would report its target. A
// path that doesn't exist is neither a link nor a regular file.
bool lstat_is_link(const fs::path& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool lstat_is_regular(const fs::path& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A note of ours found in the folder.
struct Found {
    fs::path path;
    // The whole file as read, kept so that the export can compare it with a fresh rendering.
    std::string text;
    NoteFields fields;
};

struct Scan {
    // A multimap because several files can carry one id, such as a copy made by hand or a note
    // left under an older title.
    std::multimap<int64_t, Found> notes;
    // Counts regular Markdown files, whether or not they are ours.
    int64_t markdown_files = 0;
    std::vector<std::string> errors;  // "{file}: {reason}"
};

// Looks at the folder's direct entries only. Three Markdown files, one ours, one foreign and one
// with broken front matter, give markdown_files 3, one entry in notes and one error. If the folder
// can't be opened, the scan is empty and nothing is thrown.
Scan scan_folder(const fs::path& folder) {
    Scan s;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const fs::path p = entry.path();
        if (!is_note_name(p) || !lstat_is_regular(p)) continue;
        ++s.markdown_files;
        auto text = read_regular(p);
        if (!text) continue;
        // Three outcomes: an error for front matter that can't be read, no value for a file that
        // isn't ours, or the fields.
        auto fields = read_note(*text);
        if (!fields.ok()) {
            s.errors.push_back(p.filename().string() + ": " + fields.error());
            continue;
        }
        if (*fields) s.notes.emplace((*fields)->id, Found{p, std::move(*text), **fields});
    }
    return s;
}

// Gathers what the notes are rendered from, in the order of the list. The single-clip case filters
// the same list, so a clip that isn't in Read Later gives an empty result and no note is written
// for it.
util::Result<std::vector<NoteClip>> read_clips(clips::db::Connection& conn, std::optional<int64_t> only_clip) {
    TRY_ASSIGN(std::vector<clips::Clip> list, clips::filters::get_read_later_clips_internal(conn, -1, 0));
    if (only_clip) std::erase_if(list, [&](const clips::Clip& c) { return c.id != *only_clip; });
    std::vector<int64_t> ids;
    // The ids travel as one JSON text, such as [4,9], bound to a single parameter, so the
    // statement stays the same for any number of clips. An empty list becomes [] and matches no
    // row.
    json id_list = json::array();
    for (const auto& c : list) {
        ids.push_back(c.id);
        id_list.push_back(c.id);
    }
    const std::string id_text = id_list.dump();
    TRY_ASSIGN(auto contents, conn.query_all("SELECT id, COALESCE(content, '') FROM clips WHERE id IN (SELECT value FROM json_each(?1))",
                                             [](const clips::db::Statement& st) { return std::pair(st.column_int64(0), st.column_text(1)); },
                                             id_text));
    std::map<int64_t, std::string> content_of(contents.begin(), contents.end());
    // Ordered by id so that a clip's perspectives are rendered in the same order each time. A
    // changing order would make an unchanged note look different and be rewritten.
    TRY_ASSIGN(auto views, conn.query_all("SELECT clip_id, label, emoji, content FROM article_perspectives "
                                          "WHERE clip_id IN (SELECT value FROM json_each(?1)) ORDER BY clip_id, id",
                                          [](const clips::db::Statement& st) {
                                              return std::pair(st.column_int64(0), NotePerspective{st.column_text(1), st.column_opt_text(2),
                                                                                                   st.column_text(3)});
                                          },
                                          id_text));
    TRY_ASSIGN(auto tags, clips::tags::get_tags_for_clips(conn, ids));
    std::vector<NoteClip> out;
    for (const auto& c : list) {
        NoteClip n;
        n.id = c.id;
        n.url = c.url;
        n.title = c.title;
        n.created_at = c.created_at;
        n.starred = c.starred_at.has_value();
        n.archived = c.archived_at.has_value();
        n.summary = c.summary;
        n.content = content_of[c.id];
        if (auto it = tags.find(c.id); it != tags.end())
            for (const auto& t : it->second) n.tags.push_back(t.name);
        for (const auto& [id, p] : views)
            if (id == c.id) n.perspectives.push_back(p);
        out.push_back(std::move(n));
    }
    return out;
}

// Sets the file's times to `secs` exactly, never through a link.
void stamp(const fs::path& p, int64_t secs) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs);
    // The zero nanoseconds matter: edited_since_export takes any fraction within the export second
    // as an edit.
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Writes the note and stamps its time with the export time.
util::Status write_note(const fs::path& p, const std::string& text, int64_t exported_at) {
    // Refused here because the scan leaves links out, so the export can't know that one occupies
    // the target name.
    if (lstat_is_link(p)) return util::err("a symbolic link is in the note's place; left alone");
    // A failed write returns before the stamp, so the time of whatever file is there stays as it
    // was.
    TRY_STATUS(util::write_file_atomically(p, text, util::FileAccess::Shared));
    stamp(p, exported_at);
    return util::ok();
}

// False if the path is missing, a link or anything else but a regular file, or if the deletion
// fails.
bool remove_note(const fs::path& p) {
    if (!lstat_is_regular(p)) return false;
    return unlink(p.c_str()) == 0;
}

// Held for a whole export or import, so neither sees the other's half-finished work. It isn't
// recursive: code that holds it calls detail::export_unlocked, not export_read_later.
std::timed_mutex g_vault;

}  // namespace

namespace detail {

std::timed_mutex& vault_lock() { return g_vault; }

// For an export time of 1000, a file time of 1000.0 s or 999 s is not an edit, while 1000.5 s or
// 1001 s is. A note without an export time always counts as edited; a missing file or a link never
// does.
bool edited_since_export(const fs::path& note, const NoteFields& fields) {
    struct stat st{};
    if (lstat(note.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!fields.exported_at) return true;
    return st.st_mtim.tv_sec > *fields.exported_at || (st.st_mtim.tv_sec == *fields.exported_at && st.st_mtim.tv_nsec > 0);
}

// The watcher's test for one changed name. A file that can't be read or isn't ours gives false.
bool note_edited_since_export(const fs::path& note) {
    auto text = read_regular(note);
    if (!text) return false;
    auto fields = read_note(*text);
    // A note turned unreadable is reported by the import.
    if (!fields.ok()) return true;
    return *fields && edited_since_export(note, **fields);
}

// The caller must hold the vault lock. For each clip it looks up the existing notes by id, decides
// whether to leave, write or move the note, and at the end of a full export deletes the notes of
// clips no longer listed. A problem with one note goes into errors and the run goes on; only a
// failed database read fails the whole call.
util::Result<SyncResultResponse> export_unlocked(const ClipsState& state, const fs::path& folder, bool include_summary,
                                                 bool include_perspectives, const std::vector<int64_t>& held_back,
                                                 std::optional<int64_t> only_clip) {
    std::vector<NoteClip> list;
    {
        // The database lock covers only the reading and is released before the slower work on
        // files.
        auto db = state.lock();
        TRY_ASSIGN(list, read_clips(*db, only_clip));
    }
    Scan scan = scan_folder(folder);
    SyncResultResponse r;
    r.errors = scan.errors;
    // One time for the whole run, used both in the note's text and as its file time, so the two
    // agree.
    const int64_t now = clips::db::now_unix_secs();
    std::set<int64_t> listed;
    for (const NoteClip& clip : list) {
        // Recorded before the checks that may skip the clip, so a skipped clip's note isn't taken
        // for a leftover and deleted below.
        listed.insert(clip.id);
        if (std::find(held_back.begin(), held_back.end(), clip.id) != held_back.end()) continue;
        const fs::path target = folder / note_file_name(clip.title, clip.id);
        auto [first, last] = scan.notes.equal_range(clip.id);
        // An edit not imported yet is the user's: never written over.
        bool edited = false;
        // One edited copy among several is enough to leave the clip alone, including its copies
        // under older names.
        for (auto it = first; it != last; ++it) edited = edited || edited_since_export(it->second.path, it->second.fields);
        if (edited) continue;
        bool at_target = false, unchanged = false;
        for (auto it = first; it != last; ++it) {
            if (it->second.path != target) continue;
            at_target = true;
            // Rendered with the note's own export time, so that line can't cause a difference. For
            // a note exported at 1000 and a run at 5000, the text for 1000 is compared; if equal,
            // the file keeps its text and its time.
            const int64_t stamp = it->second.fields.exported_at.value_or(now);
            unchanged = render_note(clip, include_summary, include_perspectives, stamp) == it->second.text;
        }
        if (!unchanged) {
            auto written = write_note(target, render_note(clip, include_summary, include_perspectives, now), now);
            if (!written.ok()) {
                r.errors.push_back(target.filename().string() + ": " + written.error());
                // Skips the clean-up below, so a failed write doesn't cost the clip its note under
                // the older name.
                continue;
            }
            // A clip with a note under another name counts as updated, because its note moves;
            // only a clip with no note at all counts as created.
            if (at_target || first != last) ++r.updated;
            else ++r.created;
        }
        // The clip's notes under an older name go.
        for (auto it = first; it != last; ++it)
            if (it->second.path != target) remove_note(it->second.path);
    }
    // In a single-clip export the other notes would look unlisted, though their clips may well be
    // in the list.
    if (!only_clip) {
        for (const auto& [id, note] : scan.notes) {
            if (listed.count(id) || std::find(held_back.begin(), held_back.end(), id) != held_back.end()) continue;
            if (remove_note(note.path)) ++r.deleted;
            else r.errors.push_back(note.path.filename().string() + ": could not be deleted");
        }
    }
    return r;
}

// Clips with a summary or perspectives job planned, queued or running; finished jobs and other
// kinds don't count. An id appears twice if both jobs are pending, which doesn't matter to the
// export, as it only searches the list.
std::vector<int64_t> clips_with_pending_ai_jobs() {
    std::vector<int64_t> ids;
    for (const auto& j : llm_queue::current_snapshot()) {
        const bool content_job = j.kind == llm_queue::AiJobKind::Summary || j.kind == llm_queue::AiJobKind::Perspectives;
        const bool pending = j.status == llm_queue::AiJobStatus::Planned || j.status == llm_queue::AiJobStatus::Queued ||
                             j.status == llm_queue::AiJobStatus::Running;
        if (content_job && pending && j.clip_id) ids.push_back(*j.clip_id);
    }
    return ids;
}

}  // namespace detail

nlohmann::ordered_json to_json(const SyncResultResponse& r) {
    nlohmann::ordered_json j;
    j["created"] = r.created;
    j["updated"] = r.updated;
    j["deleted"] = r.deleted;
    j["errors"] = r.errors;
    return j;
}

// The keys are in camel case, unlike the fields they come from.
nlohmann::ordered_json to_json(const ImportStats& s) {
    nlohmann::ordered_json j;
    j["scannedCount"] = s.scanned_count;
    j["validItemCount"] = s.valid_item_count;
    j["archivedCount"] = s.archived_count;
    j["unarchivedCount"] = s.unarchived_count;
    j["starredCount"] = s.starred_count;
    j["unstarredCount"] = s.unstarred_count;
    j["deletedCount"] = s.deleted_count;
    j["missingCount"] = s.missing_count;
    j["errors"] = s.errors;
    return j;
}

// Returns the trimmed path, so callers should use the result and not their input. A folder whose
// status can't be read is reported as not existing, since the error code is not looked at.
util::Result<fs::path> checked_folder(const std::optional<std::string>& path) {
    if (!path || util::trim_white_space(*path).empty()) return util::err(kPathNotConfigured);
    const std::string p(util::trim_white_space(*path));
    TRY_STATUS(clips::helpers::validate_file_path(p));
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return util::err("Directory does not exist: " + p);
    return fs::path(p);
}

util::Result<SyncResultResponse> export_read_later(const ClipsState& state, const fs::path& folder, bool include_summary,
                                                   bool include_perspectives, const std::vector<int64_t>& held_back,
                                                   std::optional<int64_t> only_clip) {
    // Waits as long as another export or an import holds the vault.
    std::lock_guard lk(g_vault);
    return detail::export_unlocked(state, folder, include_summary, include_perspectives, held_back, only_clip);
}

// Works in two phases: under the vault lock it applies the edits and collects events, then with
// the lock released it sends them. An error with one note is added to errors and the next note is
// handled; only a failure of the first query ends the import, before any note is stamped or clip
// changed.
util::Result<ImportStats> import_changes(lib::App& app, const ClipsState& state, const fs::path& folder) {
    ImportStats stats;
    std::vector<json> updates;
    std::vector<json> deletions;
    std::vector<int64_t> deleted_ids;
    {
        std::lock_guard lk(g_vault);
        Scan scan = scan_folder(folder);
        stats.scanned_count = scan.markdown_files;
        stats.errors = scan.errors;
        // Which of the notes' clips are still in the library, read at once:
        // a note whose clip is gone counts as missing, edited or not.
        json note_ids = json::array();
        // An id carried by two notes appears twice here, which doesn't change the result of IN.
        for (const auto& entry : scan.notes) note_ids.push_back(entry.first);
        auto present = clips::db::run_db_op_retry(state, "obsidian_existing_clips", [&](clips::db::Connection& conn) {
            return conn.query_all("SELECT id FROM clips WHERE id IN (SELECT value FROM json_each(?1))",
                                  [](const clips::db::Statement& st) { return st.column_int64(0); }, note_ids.dump());
        });
        if (!present.ok()) return util::err(present.error());
        const std::set<int64_t> existing(present->begin(), present->end());
        for (const auto& [id, note] : scan.notes) {
            ++stats.valid_item_count;
            if (!existing.count(id)) {
                ++stats.missing_count;
                continue;
            }
            // Only a note edited since it was written speaks for the user;
            // once read, it is stamped back so that it is read once.
            if (!detail::edited_since_export(note.path, note.fields)) continue;
            // A note without an export time has nothing to be stamped to and is read at each
            // import. That repeats no change, because a toggle runs only where note and clip
            // differ.
            if (note.fields.exported_at) stamp(note.path, *note.fields.exported_at);
            const NoteFields f = note.fields;
            const std::string file = note.path.filename().string();
            auto times = clips::db::run_db_op_retry(state, "obsidian_read_clip", [&](clips::db::Connection& conn)
                                                        -> util::Result<std::optional<clips::filters::ClipStatusTimestamps>> {
                // Asked again for each note, since the clip may have gone since the first query.
                // With two edited notes for clip 7, the first asking for deletion, the second
                // finds no clip and counts as missing.
                TRY_ASSIGN(int64_t exists, conn.query_scalar<int64_t>("SELECT EXISTS (SELECT 1 FROM clips WHERE id = ?1)", f.id));
                if (!exists) return std::optional<clips::filters::ClipStatusTimestamps>();
                TRY_ASSIGN(auto t, clips::filters::get_clip_status_timestamps(conn, f.id));
                return std::optional<clips::filters::ClipStatusTimestamps>(t);
            });
            if (!times.ok()) {
                stats.errors.push_back(file + ": " + times.error());
                continue;
            }
            if (!*times) {
                ++stats.missing_count;
                continue;
            }
            // Deletion comes before the other keys: a note that also changes starred or archived
            // only deletes its clip.
            if (f.remove) {
                auto item = clips::db::run_db_op_retry(state, "obsidian_delete_clip",
                                                       [&](clips::db::Connection& conn) { return clips::crud::delete_clip_core(conn, f.id); });
                if (!item.ok()) {
                    stats.errors.push_back(file + ": " + item.error());
                    continue;
                }
                ++stats.deleted_count;
                // The feed fields stay null unless the deletion returns the feed item the clip
                // belonged to.
                json payload{{"id", f.id}, {"clipId", f.id}, {"feedItemId", nullptr}, {"feedInterestScore", nullptr}};
                if (*item) {
                    payload["feedItemId"] = (*item)->feed_item_id;
                    payload["feedInterestScore"] = json(util::json_f32((*item)->interest_score));
                }
                deletions.push_back(payload);
                deleted_ids.push_back(f.id);
                // Only after the library has deleted the clip; on failure the note stays in the
                // folder.
                remove_note(note.path);
                continue;
            }
            // Brings one state of the clip in line with the note. The library operation is a
            // toggle, so it may run only when the two differ; otherwise it would undo the state
            // the user wants. The counter and the event use the state the toggle returns, not the
            // one asked for.
            auto apply = [&](bool wanted, bool now_on, const char* op, auto toggle, const char* key, int64_t& on_count,
                             int64_t& off_count) {
                if (wanted == now_on) return;
                auto r = clips::db::run_db_op_retry(state, op, [&](clips::db::Connection& conn) { return toggle(conn, f.id); });
                if (!r.ok()) {
                    stats.errors.push_back(file + ": " + r.error());
                    return;
                }
                ++(r->state ? on_count : off_count);
                // One event per toggle. A note that stars an unstarred clip and unarchives an
                // archived one gives two updates, one with isStarred true and one with isArchived
                // false, each carrying the three times as returned by its own toggle.
                updates.push_back(json{{"id", f.id},
                                       {key, r->state},
                                       {"starredAt", util::json_or_null(r->times.starred_at)},
                                       {"readLaterAt", util::json_or_null(r->times.read_later_at)},
                                       {"archivedAt", util::json_or_null(r->times.archived_at)}});
            };
            apply(f.starred, (*times)->starred_at.has_value(), "obsidian_toggle_starred", clips::filters::toggle_starred_internal,
                  "isStarred", stats.starred_count, stats.unstarred_count);
            apply(f.archived, (*times)->archived_at.has_value(), "obsidian_toggle_archived",
                  clips::filters::toggle_archived_internal, "isArchived", stats.archived_count, stats.unarchived_count);
        }
    }
    // Sent with the lock released: listeners may read the library.
    for (const auto& u : updates) app.emit_quietly("clip-updated", u);
    for (const auto& d : deletions) app.emit_quietly("clip-deleted", d);
    // Jobs for a deleted clip have nothing left to work on. The cancelling runs as detached tasks,
    // so the import doesn't wait for it.
    for (int64_t id : deleted_ids)
        lib::spawn_detached_fn(app, [&app, id]() -> runtime::Task<void> {
            auto cancel = llm_queue::cancel_clip_jobs(app, id);
            (void)co_await std::move(cancel);
        });
    // One mark for the whole import, however many clips changed, and none if nothing did.
    if (!updates.empty() || !deletions.empty()) score_persistence::mark_profile_dirty(app);
    logging::info(kTarget, "Obsidian import finished",
                  {logging::num("scanned", stats.scanned_count), logging::num("valid", stats.valid_item_count),
                   logging::num("changed", static_cast<int64_t>(updates.size() + deletions.size()))});
    return stats;
}

}  // namespace obsidian_sync
