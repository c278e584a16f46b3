// Vault sync on temporary folders of the real file system (real inotify)
// over a real library: the note format read back by yaml-cpp, the export's
// create/update/delete and what it never touches, the import of edits, the
// watcher, the automatic exports and their coalescing, the start-up step.
#include "obsidian_sync/obsidian_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "clips/automation/automation.h"
#include "clips/clip_fixture.h"
#include "config/app_config.h"
#include "config/kv_store.h"
#include "lib/managed.h"
#include "lib/services.h"
#include "llm/fake_provider.h"
#include "llm_queue/llm_queue.h"
#include "obsidian_sync/notes.h"
#include "obsidian_sync/vault_internal.h"
#include "platform/event_bus.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// Reads the bytes unchanged. A file that does not exist gives an empty string and no error, so a
// test that expects some text to be absent should also know that the file is there.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so the next step sees the complete
// text. An existing file is replaced, not appended to.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Directory order is unspecified, and the sorted set lets tests compare the whole folder with a
// fixed list.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// lstat looks at a link itself and not at its target. If the call fails, the zeroed struct gives
// 0.
int64_t mtime_ns(const fs::path& p) {
    struct stat st{};
    lstat(p.c_str(), &st);
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A note's text with one front matter line replaced ("starred: true").
std::string with_line(std::string text, const std::string& key, const std::string& value) {
    // The leading newline ties the key to the start of a line, and the first hit lies in the front
    // matter because that comes before the body.
    const auto at = text.find("\n" + key + ":");
    EXPECT_NE(at, std::string::npos) << key;
    const auto end = text.find('\n', at + 1);
    // Replaces from the key up to, but not including, the line's newline, so "starred: false"
    // becomes "starred: true" and the neighbouring lines stay as they were.
    return text.replace(at + 1, end - at - 1, key + ": " + value);
}

// Gives each test a home, a vault folder, a library and an application, with sync switched on.
// Tests reach the vault either through sync(), which exports directly, or through the commands,
// the watcher and the listener, which go by the saved settings.
class Vault : public ::testing::Test {
public:
    Vault() {
        fs::create_directories(vault);
        settings(true);
        // Registered by the set-up hook in the application.
        commands.app().state().manage(std::make_shared<obsidian_sync::ObsidianWatcherHandle>());
        // SQLite enforces foreign keys only on connections that ask for it, and these tests delete
        // clips that other rows may refer to.
        lib.exec("PRAGMA foreign_keys = ON");
    }
    // Runs before the members are destroyed, so the listener and the watcher stop while the
    // application and library they use still exist. The retry wait and the queue belong to the
    // process and would otherwise carry over into the next test.
    ~Vault() override {
        obsidian_sync::stop_obsidian_export_listener();
        obsidian_sync::stop_obsidian_file_watcher(commands.app());
        obsidian_sync::set_retry_wait_for_tests(std::nullopt);
        llm_queue::reset_queue_for_tests();
    }
    // Writes a whole new configuration each time, so whatever is not passed returns to its default
    // instead of keeping the value of an earlier call.
    void settings(bool enabled, bool summary = true, bool perspectives = true, std::optional<std::string> path = std::nullopt) {
        config::AppConfig cfg;
        cfg.obsidian_sync_enabled = enabled;
        // Only an absent path means the vault folder. A blank string is stored as given, which the
        // start-up test uses.
        cfg.obsidian_export_path = path.value_or(vault.string());
        cfg.obsidian_include_summary = summary;
        cfg.obsidian_include_perspectives = perspectives;
        cfg.profile_recalc_debounce_secs = 3600;
        cfg.profile_recalc_max_wait_secs = 3600;
        ASSERT_TRUE(config::save_app_config(cfg).ok());
    }
    // A Read Later clip.
    void clip(int64_t id, const std::string& title, const std::string& extra = "") {
        // Without extra the summary column is left out and stays NULL. The values are pasted into
        // the SQL text, so neither title nor extra may contain a single quote.
        lib.exec("INSERT INTO clips (id, url, title, content, created_at, updated_at, read_later_at" +
                 std::string(extra.empty() ? "" : ", summary") + ") VALUES (" + std::to_string(id) + ", 'https://site.example/" +
                 std::to_string(id) + "', '" + title + "', 'Body of " + std::to_string(id) + ".', 1798000000, 1798000000, 1798000000" +
                 (extra.empty() ? "" : ", '" + extra + "'") + ")");
    }
    // Exports with the switches given here, whatever the saved settings say. A failed export is
    // recorded as a test failure and gives an empty result, so the caller still runs to its end.
    obsidian_sync::SyncResultResponse sync(bool summary = true, bool perspectives = true) {
        auto r = obsidian_sync::export_read_later(lib.state, vault, summary, perspectives);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : obsidian_sync::SyncResultResponse{};
    }
    // Uses the exporter's own naming function, so tests look for the file where the export puts
    // it.
    fs::path note(int64_t id, const std::string& title) const { return vault / obsidian_sync::note_file_name(title, id); }

    // The order matters: the home must be in place before the settings and library are used, vault
    // is built from dir, and commands from lib.state. Destruction runs the other way round, so the
    // home goes last.
    testing_support::ScopedHome home;
    testing_support::TempDir dir;
    // The space in the name checks that paths are carried whole.
    fs::path vault = dir.path() / "My Vault";
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

// Needs no vault, because naming, rendering and reading a note work on plain values and text.
TEST(VaultNotes, FileNamesAndFrontMatter) {
    struct Case {
        std::string title, name;
    };
    // Separators and control characters are dropped, then leading dots, and a blank title becomes
    // "Untitled". "../../etc/passwd" thus shrinks to "....etcpasswd" and then to "etcpasswd",
    // which can no longer lead out of the folder.
    const std::vector<Case> cases = {
        {"Plain title", "Plain title (7).md"},
        {"a/b\\c", "abc (7).md"},
        {"../../etc/passwd", "etcpasswd (7).md"},
        {"..hidden", "hidden (7).md"},
        {"tab\there\nline\x01", "tabhereline (7).md"},
        {"   ", "Untitled (7).md"},
    };
    for (const auto& c : cases) EXPECT_EQ(obsidian_sync::note_file_name(c.title, 7), c.name) << c.title;
    std::string japanese;
    for (int i = 0; i < 100; ++i) japanese += "\xE6\x97\xA5";  // 300 bytes of 日
    const std::string long_name = obsidian_sync::note_file_name(japanese, 7);
    // The 300 bytes are cut to 120, which is 40 whole characters of three bytes each. A cut inside
    // a character would leave invalid UTF-8 in the file name.
    EXPECT_EQ(long_name, std::string(japanese.substr(0, 120)) + " (7).md");

    obsidian_sync::NoteClip c;
    c.id = 42;
    c.url = "https://site.example/a?b=1#c";
    // Quotes, a colon followed by a space, dashes and a hash all have a meaning in YAML, so the
    // title survives only if it is written as a properly quoted string.
    c.title = "Quotes \" and: colons --- # hash";
    c.created_at = 1798000000;
    // The second tag contains a comma and must come back as one tag, not two.
    c.tags = {"one", "two, three"};
    c.starred = true;
    // The stored summary is JSON, and the note is expected to show the text of its "core" under
    // the heading.
    c.summary = R"({"core":"The core idea.","points":["x"]})";
    c.perspectives = {{"Skeptic", std::string("🤔"), "Really?"}};
    // A body that itself begins with "---" must not be mistaken for front matter.
    c.content = "---\nnot front matter\n";
    const std::string text = obsidian_sync::render_note(c, true, true, 1798000100);
    ASSERT_EQ(text.rfind("---\n", 0), 0u);
    // The search starts at 4, just behind the opening "---" and its newline, and so finds the
    // first closing line. What lies between the two is parsed as YAML by a library that knows
    // nothing of the renderer.
    const auto end = text.find("\n---\n", 4);
    YAML::Node y = YAML::Load(text.substr(4, end - 4));
    EXPECT_EQ(y["farrowlune_id"].as<int64_t>(), 42);
    EXPECT_EQ(y["url"].as<std::string>(), c.url);
    EXPECT_EQ(y["title"].as<std::string>(), c.title);
    EXPECT_EQ(y["created"].as<std::string>(), "2026-12-23T04:26:40Z");
    EXPECT_EQ(y["tags"].as<std::vector<std::string>>(), c.tags);
    EXPECT_TRUE(y["starred"].as<bool>());
    EXPECT_FALSE(y["archived"].as<bool>());
    EXPECT_FALSE(y["delete"].as<bool>());
    // 100 seconds after the creation time above, so 04:26:40 becomes 04:28:20.
    EXPECT_EQ(y["farrowlune_exported_at"].as<std::string>(), "2026-12-23T04:28:20Z");
    EXPECT_NE(text.find("## Summary\n\nThe core idea."), std::string::npos);
    EXPECT_NE(text.find("- 🤔 **Skeptic**: Really?"), std::string::npos);
    // With both switches off no section heading is left, because this clip's body has none of its
    // own.
    EXPECT_EQ(obsidian_sync::render_note(c, false, false, 1).find("## "), std::string::npos);
    auto back = obsidian_sync::read_note(text);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->id, 42);
    EXPECT_EQ((*back)->exported_at, 1798000100);

    // read_note has three outcomes: a note, an empty value for text that is not ours, and an error
    // for a note of ours that is broken. Of the two without an id, the one with only foreign keys
    // is passed over, while the one that carries farrowlune_exported_at is reported.
    EXPECT_EQ(obsidian_sync::read_note("# no front matter").value(), std::nullopt);
    EXPECT_EQ(obsidian_sync::read_note("---\naliases: [x]\n---\nA note of another tool").value(), std::nullopt);
    EXPECT_EQ(obsidian_sync::read_note("---\nfarrowlune_exported_at: x\n---\n").error(), "missing farrowlune_id");
    EXPECT_EQ(obsidian_sync::read_note("---\nfarrowlune_id: 4.5\n---\n").error(), "farrowlune_id is not an integer");
    // rfind with position 0 tests the prefix only, since the parser's own message may follow it.
    EXPECT_EQ(obsidian_sync::read_note("---\nfarrowlune_id: [1\n---\n").error().rfind("invalid front matter", 0), 0u);
}

TEST_F(Vault, ExportCreatesUpdatesAndDeletesOnlyItsOwnNotes) {
    clip(1, "First", R"({"core":"Core of one."})");
    clip(2, "Second");
    lib.exec("INSERT INTO article_perspectives (clip_id, label, emoji, content, created_at) VALUES (1, 'Fan', NULL, 'Nice.', 1)");
    write_file(vault / "My own note.md", "# mine\n");
    write_file(vault / "Other tool.md", "---\naliases: [x]\n---\nbody\n");
    write_file(dir.path() / "outside.md", "outside the vault\n");
    // The link sits at exactly the name that clip 3's note will get. An export that wrote through
    // it would change a file outside the vault.
    fs::create_symlink(dir.path() / "outside.md", vault / obsidian_sync::note_file_name("Linked", 3));
    clip(3, "Linked");

    auto first = sync();
    // Clips 1 and 2 get their notes, while clip 3 runs into the link and becomes the single error.
    // One blocked note does not stop the others.
    EXPECT_EQ(first.created, 2);
    EXPECT_EQ(first.updated, 0);
    EXPECT_EQ(first.deleted, 0);
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_NE(first.errors[0].find("symbolic link"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() / "outside.md"), "outside the vault\n");
    EXPECT_TRUE(fs::is_symlink(vault / obsidian_sync::note_file_name("Linked", 3)));
    const std::string one = read_file(note(1, "First"));
    EXPECT_NE(one.find("## Summary\n\nCore of one."), std::string::npos);
    EXPECT_NE(one.find("**Fan**: Nice."), std::string::npos);
    EXPECT_NE(one.find("Body of 1."), std::string::npos);

    // Nothing changed: nothing rewritten, the file's time kept.
    const int64_t stamp = mtime_ns(note(2, "Second"));
    // Export times are written in whole seconds, so after 1.1 seconds a newly rendered note would
    // carry a different farrowlune_exported_at. The unchanged file time shows that this difference
    // alone causes no rewrite.
    std::this_thread::sleep_for(1100ms);
    auto same = sync();
    EXPECT_EQ(same.created + same.updated + same.deleted, 0);
    EXPECT_EQ(mtime_ns(note(2, "Second")), stamp);

    // A new title renames the note; the switches change its text.
    lib.exec("UPDATE clips SET title = 'Second, renamed' WHERE id = 2");
    auto renamed = sync(false, false);
    EXPECT_EQ(renamed.updated, 2);  // the renamed note and the first one without its AI parts
    // A rename counts as one update, and the file under the old title must not stay behind as a
    // second note of the same clip.
    EXPECT_FALSE(fs::exists(note(2, "Second")));
    EXPECT_TRUE(fs::exists(note(2, "Second, renamed")));
    EXPECT_EQ(read_file(note(1, "First")).find("## Summary"), std::string::npos);

    // Leaving the list removes the note; foreign files stay as they were.
    lib.exec("UPDATE clips SET archived_at = 1798000500, read_later_at = NULL WHERE id = 1");
    auto left = sync(false, false);
    EXPECT_EQ(left.deleted, 1);
    // Comparing the full list also shows that the link at clip 3's name was neither removed nor
    // replaced.
    EXPECT_EQ(names_in(vault), (std::set<std::string>{"My own note.md", "Other tool.md", "Linked (3).md", "Second, renamed (2).md"}));
    EXPECT_EQ(read_file(vault / "My own note.md"), "# mine\n");
    EXPECT_EQ(read_file(vault / "Other tool.md"), "---\naliases: [x]\n---\nbody\n");

    // The commands' folder checks.
    EXPECT_EQ(commands.call("sync_inbox_to_obsidian_with_path", {{"exportPath", "  "}}), (json{{"err", "Obsidian export path not configured"}}));
    // The ".." is refused in the path as written, whether or not the folder behind it exists.
    EXPECT_EQ(commands.call("sync_inbox_to_obsidian_with_path", {{"exportPath", vault.string() + "/../x"}})["err"],
              "Invalid path: traversal detected (..) is not allowed");
    json ok = commands.call("sync_inbox_to_obsidian_with_path", {{"exportPath", vault.string()}, {"includeSummary", false}});
    // Clip 2 already has its note and clip 3 is still blocked by the link, so there is nothing to
    // create.
    EXPECT_EQ(ok["ok"]["created"], 0) << ok;
    EXPECT_TRUE(ok["ok"].contains("errors"));
}

// Covers each kind of edit with one clip: 1 is starred, 2 unstarred, 3 archived and 5 deleted in
// their notes. Clip 4 changes in the app only, 6 not at all, and 7 disappears from the library.
TEST_F(Vault, EditsOfNotesFlowBackOnlyWhenMadeAfterTheExport) {
    for (int64_t id = 1; id <= 6; ++id) clip(id, "Clip " + std::to_string(id));
    // Starred before the export, so that its note says "starred: true" and there is something to
    // take back.
    lib.exec("UPDATE clips SET starred_at = 1798000000 WHERE id = 2");
    lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at, read_later_at) VALUES (7, 'https://site.example/7', 'Gone', 1, 1, 1)");
    sync();
    // Clip 4 is starred in the app after the export: its stale note must not revert it.
    lib.exec("UPDATE clips SET starred_at = 1798000600 WHERE id = 4");
    struct Edit {
        int64_t id;
        std::string key, value;
    };
    const std::vector<Edit> edits = {{1, "starred", "true"}, {2, "starred", "false"}, {3, "archived", "true"}, {5, "delete", "true"}};
    // Gives the edited files a time clearly later than the export that wrote them, which is how a
    // user's change is told from an export.
    std::this_thread::sleep_for(50ms);
    for (const auto& e : edits) write_file(note(e.id, "Clip " + std::to_string(e.id)), with_line(read_file(note(e.id, "Clip " + std::to_string(e.id))), e.key, e.value));
    // An export before the import keeps the user's edits (only clip 4's
    // stale note follows the app).
    auto kept = sync();
    // The four edited notes differ from the library too, but they have not been imported yet and
    // rewriting them would lose the edits. Clip 4's note was not touched after the export, so it
    // is brought up to date.
    EXPECT_EQ(kept.updated, 1);
    EXPECT_EQ(kept.created + kept.deleted, 0);
    EXPECT_NE(read_file(note(1, "Clip 1")).find("starred: true"), std::string::npos);
    EXPECT_NE(read_file(note(4, "Clip 4")).find("starred: true"), std::string::npos);
    // Three kinds of broken note, each expected to give one error: YAML that does not parse, a
    // note of ours without an id, and an id that is no integer.
    write_file(vault / "Broken.md", "---\nfarrowlune_id: [\n---\n");
    write_file(vault / "No id.md", "---\nfarrowlune_exported_at: 2026-01-01T00:00:00Z\nstarred: true\n---\n");
    write_file(vault / "Bad id.md", "---\nfarrowlune_id: seven\n---\n");
    // Deleted after the last export, so that its note is still in the folder when the import runs.
    lib.exec("DELETE FROM clips WHERE id = 7");
    // A note for a clip gone, edited: missing.
    write_file(note(7, "Gone"), with_line(read_file(note(7, "Gone")), "starred", "true"));
    // Forgets the events so far, so that the counts below belong to the import alone.
    commands.clear_events();

    json r = commands.call("import_obsidian_changes_with_path", {{"exportPath", vault.string()}});
    ASSERT_TRUE(r.contains("ok")) << r;
    const json& s = r["ok"];
    // The seven exported notes and the three broken ones. The seven valid items include clip 7's
    // note, because validity concerns the text and not whether the clip exists.
    EXPECT_EQ(s["scannedCount"], 10);
    EXPECT_EQ(s["validItemCount"], 7);
    EXPECT_EQ(s["starredCount"], 1);
    EXPECT_EQ(s["unstarredCount"], 1);
    EXPECT_EQ(s["archivedCount"], 1);
    EXPECT_EQ(s["unarchivedCount"], 0);
    EXPECT_EQ(s["deletedCount"], 1);
    EXPECT_EQ(s["missingCount"], 1);
    EXPECT_EQ(s["errors"].size(), 3u) << s;
    EXPECT_EQ(lib.scalar<int64_t>("SELECT starred_at IS NOT NULL FROM clips WHERE id = 1"), 1);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT starred_at IS NULL FROM clips WHERE id = 2"), 1);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT archived_at IS NOT NULL FROM clips WHERE id = 3"), 1);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE id = 5"), 0);
    // Its note was brought up to date before the import, so the star set in the app remains.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT archived_at IS NULL AND starred_at IS NOT NULL FROM clips WHERE id = 4"), 1);
    // One update each for clips 1, 2 and 3. The deletion has an event of its own, and the signal
    // about the user's preferences is sent once for the whole import, not once per change.
    EXPECT_EQ(commands.events("clip-updated").size(), 3u);
    ASSERT_EQ(commands.events("clip-deleted").size(), 1u);
    EXPECT_EQ(commands.events("clip-deleted")[0]["id"], 5);
    EXPECT_EQ(commands.events("user-signals-changed").size(), 1u);
    // Clip 1's change is expected as the first event, so this check depends on the order in which
    // the import works through the notes.
    json starred = commands.events("clip-updated")[0];
    EXPECT_EQ(starred["id"], 1);
    EXPECT_EQ(starred["isStarred"], true);
    EXPECT_TRUE(starred["starredAt"].is_number());

    // Once applied, the same notes change nothing more; stale notes never do.
    commands.clear_events();
    json again = commands.call("import_obsidian_changes_with_path", {{"exportPath", vault.string()}});
    EXPECT_EQ(again["ok"]["starredCount"], 0);
    EXPECT_TRUE(commands.events("clip-updated").empty());
    EXPECT_TRUE(commands.events("user-signals-changed").empty());
    // Read once, the notes follow the library again at the next export.
    lib.exec("UPDATE clips SET starred_at = NULL WHERE id = 1");
    sync();
    // The star in this note was imported before, so it is no longer a pending edit and the export
    // may overwrite it. The same line was kept earlier, when the import had not read it yet.
    EXPECT_NE(read_file(note(1, "Clip 1")).find("starred: false"), std::string::npos);
}

// Clips 2 and 3 are both deleted, but only the note of 3 is edited afterwards. Both must be
// reported, so the check for the clip cannot depend on whether the note was changed.
TEST_F(Vault, EveryNoteWhoseClipIsGoneCountsAsMissing) {
    clip(1, "Kept");
    clip(2, "Gone untouched");
    clip(3, "Gone edited");
    sync();
    lib.exec("DELETE FROM clips WHERE id IN (2, 3)");
    std::this_thread::sleep_for(50ms);
    write_file(note(3, "Gone edited"), with_line(read_file(note(3, "Gone edited")), "starred", "true"));
    commands.clear_events();

    json r = commands.call("import_obsidian_changes_with_path", {{"exportPath", vault.string()}});
    ASSERT_TRUE(r.contains("ok")) << r;
    // All three notes can be read and count as valid. Two of them are also missing, and the star
    // written into clip 3's note is not counted, as there is no clip to apply it to.
    EXPECT_EQ(r["ok"]["validItemCount"], 3);
    EXPECT_EQ(r["ok"]["missingCount"], 2) << r;
    EXPECT_EQ(r["ok"]["starredCount"], 0);
    EXPECT_TRUE(r["ok"]["errors"].empty());
    // An import that changes nothing in the library announces nothing.
    EXPECT_TRUE(commands.all_events().empty()) << json(commands.all_events());
    // The notes are left as they are; the next import reports them again.
    EXPECT_EQ(commands.call("import_obsidian_changes_with_path", {{"exportPath", vault.string()}})["ok"]["missingCount"], 2);
}

TEST_F(Vault, TheWatcherImportsEditsButNotOurOwnExports) {
    clip(1, "Watched");
    // The first export is made before the watcher starts, so only the later ones can reach it as
    // file changes.
    sync();
    LogCapture logs;
    EXPECT_EQ(commands.call("restart_obsidian_watcher"), (json{{"ok", "Watcher started"}}));
    // Our own export is no edit.
    lib.exec("UPDATE clips SET title = 'Watched again' WHERE id = 1");
    // The rename creates one file and removes another in the watched folder, so the system does
    // report changes here, and the watcher has to recognise them as its own side's work.
    sync();
    // Nothing happens that could be waited for, so the test allows a fixed time in which a wrongly
    // started import would have logged its end.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(logs.count("Obsidian import finished"), 0u);
    // The user's edit arrives within a few seconds.
    write_file(note(1, "Watched again"), with_line(read_file(note(1, "Watched again")), "starred", "true"));
    EXPECT_TRUE(testing_support::eventually([&] { return !commands.events("clip-updated").empty(); }, 8s));
    EXPECT_EQ(lib.scalar<int64_t>("SELECT starred_at IS NOT NULL FROM clips WHERE id = 1"), 1);
    // One edit may cause several file events, but the clip must be updated once only.
    EXPECT_EQ(commands.events("clip-updated").size(), 1u);

    settings(false);
    EXPECT_EQ(commands.call("restart_obsidian_watcher"), (json{{"ok", "Watcher stopped: sync disabled"}}));
    // A missing folder is answered with "ok" and an explanation, not with an error.
    settings(true, true, true, (dir.path() / "missing").string());
    EXPECT_EQ(commands.call("restart_obsidian_watcher"),
              (json{{"ok", "Watcher not started: Obsidian export path does not exist: " + (dir.path() / "missing").string()}}));
    auto handle = commands.app().state().get<obsidian_sync::ObsidianWatcherHandle>();
    ASSERT_TRUE(handle);
    // The thread may be looked at only under the handle's mutex. After a refused start no watcher
    // may be left running.
    std::lock_guard lk(handle->mu);
    EXPECT_FALSE(handle->thread.has_value());
}

TEST_F(Vault, AutomaticExportsCoalesceHoldBackPendingClipsAndRetryOnce) {
    clip(1, "Ready");
    clip(2, "Being summarised");
    // The job is queued by hand, so clip 2 counts as waiting for its summary until the test
    // cancels it, and its id is kept for that.
    llm_queue::AiJobDescriptor d;
    d.clip_id = 2;
    d.kind = llm_queue::AiJobKind::Summary;
    const uint64_t job = runtime::block_on(llm_queue::enqueue_ai_job(commands.app(), d));
    // Started after the job is queued, so no export can see clip 2 before it is pending.
    obsidian_sync::setup_obsidian_export_listener(commands.app(), lib.state);

    // The counter belongs to the process and is never reset here, so only the difference says
    // anything.
    const uint64_t before = obsidian_sync::full_exports_run();
    for (int i = 0; i < 20; ++i) platform::notify("user-signals-changed", nullptr);
    ASSERT_TRUE(testing_support::eventually([] { return obsidian_sync::exports_idle(); }, 10s));
    const uint64_t ran = obsidian_sync::full_exports_run() - before;
    // Twenty signals may end in one export, or in two when some arrive while the first is already
    // running and a second has to cover them.
    EXPECT_GE(ran, 1u);
    EXPECT_LE(ran, 2u);
    EXPECT_TRUE(fs::exists(note(1, "Ready")));
    EXPECT_FALSE(fs::exists(note(2, "Being summarised")));

    // Its pipeline ends: the clip's note follows.
    runtime::block_on(llm_queue::cancel_ai_job(commands.app(), job));
    // Sent after the job is cancelled, since the clip would otherwise still count as pending. The
    // event names the clip by its id.
    platform::notify("ai-pipeline-completed", nlohmann::ordered_json{{"id", 2}});
    EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(note(2, "Being summarised")); }, 10s));

    // A busy vault: the per-clip export waits once, then goes ahead.
    lib.exec("UPDATE clips SET title = 'Renamed' WHERE id = 2");
    obsidian_sync::set_retry_wait_for_tests(400ms);
    {
        // Holding the vault's lock here makes every export find it busy until the block ends.
        std::unique_lock held(obsidian_sync::detail::vault_lock());
        platform::notify("ai-pipeline-completed", nlohmann::ordered_json{{"id", 2}});
        // Long enough for the first try to fail, and shorter than the 400 ms wait, so the lock is
        // free again when the second try comes.
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(fs::exists(note(2, "Renamed")));
    }
    EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(note(2, "Renamed")); }, 5s));
    // Held for longer than both tries: skipped.
    LogCapture logs;
    lib.exec("UPDATE clips SET title = 'Renamed twice' WHERE id = 2");
    {
        std::unique_lock held(obsidian_sync::detail::vault_lock());
        platform::notify("ai-pipeline-completed", nlohmann::ordered_json{{"id", 2}});
        // The tries come at about 0 and 400 ms, so 900 ms outlast both.
        std::this_thread::sleep_for(900ms);
    }
    ASSERT_TRUE(testing_support::eventually([] { return obsidian_sync::exports_idle(); }, 5s));
    EXPECT_TRUE(logs.contains("the vault is busy"));
    // The skipped export leaves the note under its old title, and only the log tells of it.
    EXPECT_FALSE(fs::exists(note(2, "Renamed twice")));
}

TEST_F(Vault, ASavedClipWaitsForItsPlannedAIContentHoweverLateItsPipelinePlans) {
    testing_support::ScopedNoProxy no_proxy;
    clip_test::FixtureModel model;
    testing_support::FeedServer provider;
    const std::string summary = "What the saved story says.";
    // The model's answer is JSON inside the text of a chat reply, so the object is dumped to a
    // string before it is wrapped.
    provider.route("/v1/chat/completions", testing_support::openai_reply(json{{"summary", summary}}.dump()));
    {
        auto store = config::open_settings_store();
        ASSERT_TRUE(store.ok()) << store.error();
        // Points the active provider at the local server, so the summary comes from the fixed
        // reply above.
        json p = {{"id", "p1"}, {"name", "P"}, {"type", "openai"}, {"apiFormat", nullptr}, {"endpoint", provider.url("/v1")},
                  {"apiKey", "sk-vault"}, {"model", "gpt-4"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
                  {"createdAt", 1}, {"updatedAt", 2}};
        (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", "p1"}});
        ASSERT_TRUE((*store)->save().ok());
    }
    // The saved clip's pipeline is kept from planning until the test lets it:
    // the unlucky order, in which the export starts before the plan exists.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    // Sets the flag under the mutex, so that a pipeline between its check and its sleep cannot
    // miss it. Calling it again is harmless, as the gate simply stays open.
    auto let_plan = [&] {
        {
            std::lock_guard lk(gate_mu);
            open = true;
        }
        gate_cv.notify_all();
    };
    // Holds the pipeline just before it plans. The condition is checked first, so a pipeline that
    // arrives after the gate was opened passes without waiting.
    clips::automation::set_before_planning_for_tests([&](int64_t) {
        std::unique_lock lk(gate_mu);
        gate_cv.wait(lk, [&] { return open; });
    });
    // Right after the save's profile mark has asked for the export: given a
    // second, an export that does not wait for the plan is done by then.
    std::atomic<bool> watch_mark{false};
    std::atomic<bool> idle_after_mark{false};
    commands.on_event([&](const json& e) {
        // The exchange disarms the watch, so only the first signal after a save is measured and
        // later ones return at once.
        if (e.value("event", "") != "user-signals-changed" || !watch_mark.exchange(false)) return;
        // Becomes true only if the exports come to rest within the second, which means that one
        // ran without waiting for the plan.
        idle_after_mark = testing_support::eventually([] { return obsidian_sync::exports_idle(); }, 1s);
    });
    // Also cleans up when an ASSERT leaves the test early. It is declared after the gate and the
    // flags, so it is destroyed before them. It removes the callback that refers to them, opens
    // the gate so that no pipeline stays blocked, and only then takes the hook away.
    struct Reset {
        clip_test::Commands& commands;
        std::function<void()> let_plan;
        ~Reset() {
            commands.on_event(nullptr);
            let_plan();
            clips::automation::set_before_planning_for_tests(nullptr);
        }
    } reset{commands, let_plan};
    obsidian_sync::setup_obsidian_export_listener(commands.app(), lib.state);

    struct Case {
        std::string name;
        bool ai_content;  // the notes carry the summary
    };
    const std::vector<Case> cases = {{"notes with AI content", true}, {"notes without AI content", false}};
    int64_t item = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lk(gate_mu);
            // The case before has opened the gate, so it is closed again before the next save.
            open = false;
        }
        // Changes the loaded configuration instead of calling settings(), which would put the
        // other values back to their defaults.
        config::AppConfig cfg = config::load_app_config();
        cfg.obsidian_include_summary = c.ai_content;
        cfg.obsidian_include_perspectives = c.ai_content;
        // On in both cases, so a summary is planned even when the notes do not carry it. What
        // decides about waiting is the note's content, not whether a job exists.
        cfg.enable_summary_feature = true;
        cfg.enable_perspectives_feature = false;
        ASSERT_TRUE(config::save_app_config(cfg).ok());
        ++item;
        const std::string title = "Saved story " + std::to_string(item);
        lib.insert_feed_item(item, "https://site.example/saved/" + std::to_string(item));
        const uint64_t exports_before = obsidian_sync::full_exports_run();
        // Armed right before the save, so that the signal measured is the one this save causes.
        watch_mark = c.ai_content;
        json saved = commands.call("save_feed_item_as_clip", {{"args", {{"itemId", item}, {"isReadLater", true}, {"isStarred", false},
                                                                       {"content", "The story, at some length."}, {"title", title},
                                                                       {"ogImage", nullptr}, {"oembedUrl", nullptr},
                                                                       {"publishedAt", nullptr}}}});
        ASSERT_TRUE(saved.contains("ok")) << saved;
        const int64_t clip_id = saved["ok"]["clipId"];
        const fs::path saved_note = note(clip_id, title);

        // The note has to appear while the gate is still closed. The pipeline is released only
        // afterwards, and its exports are allowed to finish before the case ends.
        if (!c.ai_content) {
            // Nothing in the note waits for AI: written at once, plan or not.
            EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(saved_note); }, 10s));
            let_plan();
            EXPECT_TRUE(testing_support::eventually([] { return obsidian_sync::exports_idle(); }, 10s));
            continue;
        }
        // The export asked for by the save waits for the plan, writing nothing.
        EXPECT_FALSE(idle_after_mark);
        // The export is still under way with the gate closed, so it is waiting and has not been
        // dropped.
        EXPECT_FALSE(obsidian_sync::exports_idle());
        EXPECT_FALSE(fs::exists(saved_note));
        let_plan();
        ASSERT_TRUE(testing_support::eventually([] { return obsidian_sync::exports_idle(); }, 10s));
        // Together with the missing note below, this shows that the export did run and left the
        // clip out on purpose.
        EXPECT_GT(obsidian_sync::full_exports_run(), exports_before);
        // Planned, the summary job waits (the profile awaits its session):
        // the note is held back.
        EXPECT_FALSE(fs::exists(saved_note));
        // The reader opens the clip: its job runs, the pipeline ends, the note follows.
        EXPECT_EQ(commands.call("set_ai_queue_focus_clip", {{"clipId", clip_id}, {"focusSequence", item}}), (json{{"ok", nullptr}}));
        // Allows more time than the other waits, as the job, the request to the provider and the
        // export all have to finish first.
        ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(saved_note); }, 20s));
        EXPECT_NE(read_file(saved_note).find("## Summary\n\n" + summary), std::string::npos) << read_file(saved_note);
        // Events are not cleared in this test, but the case with AI content comes first, so the
        // count covers this clip alone.
        EXPECT_EQ(commands.events("ai-pipeline-completed").size(), 1u);
    }
}

TEST_F(Vault, TheStartUpStepAndTheWatchersRefusals) {
    // The capture collects messages over the whole test. Each step below is recognised by a text
    // of its own, so earlier lines cannot satisfy a later check.
    LogCapture logs;
    lib::startup_services().obsidian_step(commands.app());
    EXPECT_TRUE(logs.contains("⏱️ [STARTUP] Step 6: Obsidian sync enabled - file watcher and export listener started"));
    // The step has started a watcher, which is stopped so that the refusals below begin without
    // one.
    obsidian_sync::stop_obsidian_file_watcher(commands.app());
    settings(false);
    lib::startup_services().obsidian_step(commands.app());
    EXPECT_TRUE(logs.contains("⏱️ [STARTUP] Step 6: Obsidian sync disabled in settings - skipping initialization"));
    // Called directly, the watcher checks the settings itself and does not rely on the start-up
    // step having done so.
    obsidian_sync::start_obsidian_file_watcher(commands.app(), lib.state);
    EXPECT_TRUE(logs.contains("Obsidian sync is disabled. File watcher not started."));
    // A path of blanks counts as not configured, which is told apart from a folder that does not
    // exist.
    settings(true, true, true, "  ");
    obsidian_sync::start_obsidian_file_watcher(commands.app(), lib.state);
    EXPECT_TRUE(logs.contains("Obsidian export path not configured. File watcher not started."));
    settings(true, true, true, (dir.path() / "nowhere").string());
    obsidian_sync::start_obsidian_file_watcher(commands.app(), lib.state);
    EXPECT_TRUE(logs.contains("Obsidian export path does not exist: " + (dir.path() / "nowhere").string()));
}

}  // namespace
