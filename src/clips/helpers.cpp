#include "clips/helpers.h"

#include <filesystem>
#include <system_error>

#include "clips/db/row.h"
#include "util/text.h"

namespace clips::helpers {

util::Result<types::Clip> row_to_clip(const db::Statement& st) {
    db::Row r(st);
    types::Clip c;
    TRY_ASSIGN(c.id, r.req_int("id"));
    TRY_ASSIGN(c.url, r.req_text("url"));
    TRY_ASSIGN(c.title, r.req_text("title"));
    TRY_ASSIGN(c.created_at, r.req_int("created_at"));
    TRY_ASSIGN(c.updated_at, r.req_int("updated_at"));
    TRY_ASSIGN(c.og_image, r.opt_text("og_image"));
    TRY_ASSIGN(c.summary, r.opt_text("summary"));
    TRY_ASSIGN(c.published_at, r.opt_int("published_at"));
    TRY_ASSIGN(c.media_url, r.opt_text("media_url"));
    TRY_ASSIGN(c.media_type, r.opt_text("media_type"));
    TRY_ASSIGN(c.starred_at, r.opt_int("starred_at"));
    TRY_ASSIGN(c.read_later_at, r.opt_int("read_later_at"));
    TRY_ASSIGN(c.archived_at, r.opt_int("archived_at"));
    TRY_ASSIGN(c.has_highlight, r.req_bool("has_highlight"));
    TRY_ASSIGN(c.has_chat, r.req_bool("has_chat"));
    TRY_ASSIGN(c.interest_score, r.opt_float("interest_score"));
    TRY_ASSIGN(c.oembed_url, r.opt_text("oembed_url"));
    TRY_ASSIGN(c.reading_paragraph_index, r.opt_int("reading_paragraph_index"));
    TRY_ASSIGN(c.reading_max_index, r.opt_int("reading_max_index"));
    TRY_ASSIGN(c.total_paragraphs, r.opt_int("total_paragraphs"));
    return c;
}

std::string not_pending_deletion(std::string_view alias) {
    return "NOT EXISTS (SELECT 1 FROM pending_clip_deletions pcd WHERE pcd.clip_id = " + std::string(alias) + ".id)";
}

util::Status check_search_word_count(std::string_view query) {
    if (util::split_white_space(query).size() > kMaxSearchWords)
        return util::err("Search query has too many words (at most " + std::to_string(kMaxSearchWords) + ")");
    return {};
}

util::Status validate_file_path(std::string_view path_text) {
    namespace fs = std::filesystem;
    const fs::path path(path_text);
    for (const auto& part : path)
        if (part == "..") return util::err("Invalid path: traversal detected (..) is not allowed");
    const fs::path parent = path.parent_path();
    // The root's parent is the root itself: nothing above it to check.
    if (!parent.empty() && parent != path) {
        // Any failure to read its metadata counts, a refused permission too.
        std::error_code ec;
        bool present = fs::exists(parent, ec);
        if (ec || !present) return util::err("Directory does not exist: " + parent.string());
    }
    return {};
}

}  // namespace clips::helpers
