#pragma once
// OPML: reading a subscription list (parse_opml), subscribing to the feeds
// it names (import_opml_feeds, one transaction) and writing the
// subscriptions with their folders (export_opml_feeds). Nested OPML folders
// flatten into one folder name, "Parent / Child".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/result.h"

namespace rss {

struct OpmlFeed {
    std::string url;    // xmlUrl as read
    std::string title;  // text as read; empty when absent
    std::vector<std::string> folder_path;  // enclosing outlines' text, outermost first
};
nlohmann::ordered_json to_json(const OpmlFeed& f);
void from_json(const nlohmann::json& j, OpmlFeed& f);

struct OpmlParseResult {
    std::optional<std::string> title;
    std::vector<OpmlFeed> feeds;
    uint64_t folder_count = 0;
};

struct OpmlImportReport {
    uint32_t feeds_added = 0;
    uint32_t feeds_skipped = 0;
    uint32_t folders_created = 0;
};

// The entries trimmed of white space, empty ones dropped, joined with
// " / "; nothing when none remains.
std::optional<std::string> flatten_opml_folder_path(const std::vector<std::string>& path);

// Parses an OPML document already read as UTF-8 (a leading byte-order mark
// is skipped). Errors: "Unsupported OPML version: {v}", "OPML body has no
// <outline> elements", "Failed to process XML file".
util::Result<OpmlParseResult> parse_opml_text(std::string_view text);

util::Result<OpmlImportReport> import_opml_feeds_core(clips::db::Connection& conn, const std::vector<OpmlFeed>& feeds,
                                                      int64_t created_at);

struct OpmlExportFolder {
    int64_t id = 0;
    std::string name;
};
struct OpmlExportFeed {
    std::string title;
    std::string url;
    std::optional<std::string> site_url;
    std::optional<int64_t> folder_id;
};
std::string render_opml_document(const std::vector<OpmlExportFolder>& folders, const std::vector<OpmlExportFeed>& feeds);

}  // namespace rss
