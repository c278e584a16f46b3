#pragma once
// The vault note of one Read Later clip: its file name, its text (YAML front
// matter written by the YAML emitter, then Markdown) and the reading of a
// note's front matter back. Pure; any thread.
//
// The format (ours; the README describes it):
//   "{title} ({clip id}).md" at the top of the vault folder;
//   front matter keys farrowlune_id, url, title, created, tags, starred,
//   archived, delete, farrowlune_exported_at (times in RFC 3339, UTC);
//   body "# {title}", the summary when included, the perspectives when
//   included, then the article.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace obsidian_sync {

struct NotePerspective {
    std::string label;
    std::optional<std::string> emoji;
    std::string content;
};

struct NoteClip {
    int64_t id = 0;
    std::string url;
    std::string title;
    int64_t created_at = 0;
    std::vector<std::string> tags;
    bool starred = false;
    bool archived = false;
    std::optional<std::string> summary;
    std::vector<NotePerspective> perspectives;
    std::string content;
};

inline constexpr size_t kMaxTitleBytes = 120;

// "{title} ({id}).md": the title without path separators, control
// characters and leading dots, cut to 120 bytes at a character boundary
// ("Untitled" when nothing is left).
std::string note_file_name(std::string_view title, int64_t id);

// "2026-12-28T21:05:00Z"; and back (nothing for another form).
std::string rfc3339(int64_t unix_secs);
std::optional<int64_t> parse_rfc3339(std::string_view text);

// The summary as a note shows it: the "core" of a JSON summary, else the text.
std::string summary_text(std::string_view stored);

std::string render_note(const NoteClip& clip, bool include_summary, bool include_perspectives, int64_t exported_at);

// What a note's front matter says.
struct NoteFields {
    int64_t id = 0;
    bool starred = false;
    bool archived = false;
    bool remove = false;  // "delete"
    std::optional<int64_t> exported_at;
};
// Nothing: not a note of ours (no front matter, or none of our keys). An
// error: front matter of ours that cannot be read (its reason).
util::Result<std::optional<NoteFields>> read_note(std::string_view text);

}  // namespace obsidian_sync
