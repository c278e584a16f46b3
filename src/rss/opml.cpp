// OPML import and export.
#include "rss/opml.h"

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>


#include "clips/db/clips_state.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "rss/folders.h"
#include "rss/record_reader.h"
#include "rss/xml_document.h"
#include "runtime/runtime.h"
#include "url/url.h"
#include "util/atomic_file.h"
#include "util/json_util.h"
#include "util/text.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;
using lib::Reply;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "farrowlune::rss";
constexpr const char* kNotOpml = "Failed to process XML file";

std::string_view name_of(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

bool is_element(const xmlNode* n, std::string_view name) {
    return n->type == XML_ELEMENT_NODE && name_of(n) == name;
}

const xmlNode* first_child(const xmlNode* parent, std::string_view name) {
    for (const xmlNode* c = parent->children; c; c = c->next)
        if (is_element(c, name)) return c;
    return nullptr;
}

const xmlNode* next_sibling(const xmlNode* n, std::string_view name) {
    for (const xmlNode* c = n->next; c; c = c->next)
        if (is_element(c, name)) return c;
    return nullptr;
}

std::optional<std::string> attr(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

std::string text_content(const xmlNode* n) {
    xmlChar* v = xmlNodeGetContent(n);
    if (!v) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

util::Result<std::string> read_utf8_file(const std::string& path) {
    auto read = util::read_file_if_exists(path);
    if (!read.ok()) return util::err(read.error());
    if (!*read) return util::err(util::errno_text(ENOENT));
    std::string text = std::move(**read);
    for (size_t i = 0; i < text.size();) {
        size_t len = util::utf8_len(text, i);
        if (len == 0) return util::err("stream did not contain valid UTF-8");
        i += len;
    }
    return text;
}

// Whether XML 1.0 allows the character in a document.
bool xml_char(char32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// An attribute value: the five markup characters as entities, TAB, LF and
// CR as character references (an XML reader would otherwise turn them into
// spaces), characters XML cannot carry dropped.
std::string escape_attr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::string run;  // characters escaped as a text node's
    auto flush = [&] {
        out += util::escape_html(run);
        run.clear();
    };
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t len = util::utf8_len(s, i, &cp);
        if (len == 0) {
            ++i;
            continue;
        }
        if (cp == 0x9 || cp == 0xA || cp == 0xD) {
            flush();
            out += "&#" + std::to_string(static_cast<uint32_t>(cp)) + ";";
        } else if (xml_char(cp)) {
            run.append(s.substr(i, len));
        }
        i += len;
    }
    flush();
    return out;
}

void push_feed_outline(std::string& doc, const OpmlExportFeed& f, int indent) {
    std::string title = escape_attr(f.title);
    doc.append(static_cast<size_t>(indent), ' ');
    doc += "<outline type=\"rss\" text=\"" + title + "\" title=\"" + title + "\" xmlUrl=\"" + escape_attr(f.url) + "\"";
    if (f.site_url && !f.site_url->empty()) doc += " htmlUrl=\"" + escape_attr(*f.site_url) + "\"";
    doc += "/>\n";
}

util::Result<std::pair<std::vector<OpmlExportFolder>, std::vector<OpmlExportFeed>>> load_opml_export_data(
    Connection& conn) {
    std::vector<OpmlExportFolder> folders;
    {
        TRY_ASSIGN(Statement st, conn.prepare("SELECT id AS id, name AS name FROM feed_folders "
                                              "ORDER BY name COLLATE NOCASE, id ASC"));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            folders.push_back({st.column_int64(0), st.column_text(1)});
        }
    }
    std::vector<OpmlExportFeed> feeds;
    {
        TRY_ASSIGN(Statement st, conn.prepare("SELECT title AS title, url AS url, site_url AS site_url, "
                                              "folder_id AS folder_id FROM feeds "
                                              "ORDER BY COALESCE(NULLIF(title, ''), url) COLLATE NOCASE, id ASC"));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            feeds.push_back({st.column_text(0), st.column_text(1), st.column<std::optional<std::string>>(2),
                             st.column<std::optional<int64_t>>(3)});
        }
    }
    return std::pair{std::move(folders), std::move(feeds)};
}

ordered_json to_json(const OpmlParseResult& r) {
    ordered_json j;
    j["title"] = util::json_or_null(r.title);
    j["feeds"] = ordered_json::array();
    for (const auto& f : r.feeds) j["feeds"].push_back(to_json(f));
    j["folderCount"] = r.folder_count;
    return j;
}

Reply parse_opml(lib::Invocation& inv) {
    std::string path = inv.get<std::string>("filePath");
    auto text = read_utf8_file(path);
    if (!text.ok()) return lib::err_reply("Failed to read file: " + text.error());
    auto parsed = parse_opml_text(*text);
    if (!parsed.ok()) return lib::err_reply("Failed to parse OPML: " + parsed.error());
    logging::info(kTarget, "Parsed OPML file",
                  {logging::str("file", path), logging::str("title", parsed->title.value_or("")),
                   logging::num("feed_count", static_cast<uint64_t>(parsed->feeds.size())),
                   logging::num("folder_count", parsed->folder_count)});
    return lib::ok_ordered(to_json(*parsed));
}

Reply import_opml_feeds(lib::Invocation& inv) {
    auto feeds = inv.record<std::vector<OpmlFeed>>("feeds");
    auto state = inv.state<ClipsState>();
    util::Result<OpmlImportReport> report = [&] {
        auto db = state->lock();
        return import_opml_feeds_core(*db, feeds, clips::db::now_unix_secs());
    }();
    if (!report.ok()) return lib::err_reply(report.error());
    logging::info(kTarget, "OPML batch import completed",
                  {logging::num("feeds_added", static_cast<uint64_t>(report->feeds_added)),
                   logging::num("feeds_skipped", static_cast<uint64_t>(report->feeds_skipped)),
                   logging::num("folders_created", static_cast<uint64_t>(report->folders_created))});
    inv.app().emit_quietly("feed-added", {{"count", report->feeds_added}, {"batch", true}});
    ordered_json j;
    j["feedsAdded"] = report->feeds_added;
    j["feedsSkipped"] = report->feeds_skipped;
    j["foldersCreated"] = report->folders_created;
    return lib::ok_ordered(std::move(j));
}

Reply export_opml_feeds(lib::Invocation& inv) {
    std::string path = inv.get<std::string>("filePath");
    if (util::trim_white_space(path).empty()) return lib::err_reply("File path is empty");
    auto state = inv.state<ClipsState>();
    // Held through the write, so the file shows one consistent state.
    auto db = state->lock();
    auto data = load_opml_export_data(*db);
    if (!data.ok()) return lib::err_reply(data.error());
    const auto& [folders, feeds] = *data;
    if (feeds.size() > UINT32_MAX) return lib::err_reply("Feed count exceeds u32 range");
    std::string doc = render_opml_document(folders, feeds);
    if (auto w = util::write_file_atomically(path, doc, util::FileAccess::Shared); !w.ok())
        return lib::err_reply("Failed to write OPML file: " + w.error());
    logging::info(kTarget, "Exported OPML feeds",
                  {logging::str("file", path), logging::num("feed_count", static_cast<uint64_t>(feeds.size()))});
    return lib::ok_reply(static_cast<uint32_t>(feeds.size()));
}

}  // namespace

ordered_json to_json(const OpmlFeed& f) {
    ordered_json j;
    j["url"] = f.url;
    j["title"] = f.title;
    j["folderPath"] = f.folder_path;
    return j;
}

void from_json(const nlohmann::json& j, OpmlFeed& f) {
    using namespace config::detail;
    detail::read_record([&] {
        detail::RecordFields r(j, "OpmlFeed", {"url", "title", "folderPath"});
        f.url = r.required("url", read_text);
        f.title = r.required("title", read_text);
        f.folder_path = r.required("folderPath", read_texts);
    });
}

std::optional<std::string> flatten_opml_folder_path(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& entry : path) {
        std::string_view t = util::trim_white_space(entry);
        if (t.empty()) continue;
        if (!out.empty()) out += " / ";
        out += t;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

util::Result<OpmlParseResult> parse_opml_text(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // No recovery: a document that is not well-formed is refused whole.
    xml::ReadResult read = xml::read_document(text, {.recover = false, .ignore_declared_encoding = true});
    if (read.entity_declared || read.failed) return util::err(kNotOpml);
    const xmlNode* root = xmlDocGetRootElement(read.doc.get());
    if (!root || !is_element(root, "opml")) return util::err(kNotOpml);
    std::string version = attr(root, "version").value_or("");
    if (version != "1.0" && version != "1.1" && version != "2.0")
        return util::err("Unsupported OPML version: " + version);
    const xmlNode* body = first_child(root, "body");
    if (!body) return util::err(kNotOpml);

    OpmlParseResult out;
    if (const xmlNode* head = first_child(root, "head"))
        if (const xmlNode* title = first_child(head, "title")) out.title = text_content(title);

    const xmlNode* first = first_child(body, "outline");
    if (!first) return util::err("OPML body has no <outline> elements");
    std::unordered_set<std::string> keys;
    // One cursor per open level; the folder path has one entry per level
    // below the body.
    std::vector<const xmlNode*> cursors{first};
    std::vector<std::string> path;
    while (!cursors.empty()) {
        const xmlNode* n = cursors.back();
        if (!n) {
            cursors.pop_back();
            if (!cursors.empty()) path.pop_back();
            continue;
        }
        cursors.back() = next_sibling(n, "outline");
        std::string label = attr(n, "text").value_or("");
        if (auto xml_url = attr(n, "xmlUrl")) {
            if (auto folder = flatten_opml_folder_path(path)) keys.insert(feed_folder_name_key(*folder));
            out.feeds.push_back({std::move(*xml_url), std::move(label), path});
            continue;
        }
        if (const xmlNode* child = first_child(n, "outline")) {
            path.push_back(std::move(label));
            cursors.push_back(child);
        }
    }
    out.folder_count = keys.size();
    return out;
}

util::Result<OpmlImportReport> import_opml_feeds_core(Connection& conn, const std::vector<OpmlFeed>& feeds,
                                                      int64_t created_at) {
    TRY_ASSIGN(auto tx, clips::db::Transaction::begin(conn));
    std::unordered_map<std::string, int64_t> folders;
    {
        TRY_ASSIGN(Statement st, conn.prepare("SELECT id, name FROM feed_folders ORDER BY id"));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            folders.emplace(feed_folder_name_key(st.column_text(1)), st.column_int64(0));
        }
    }
    std::unordered_set<std::string> urls;
    {
        TRY_ASSIGN(Statement st, conn.prepare("SELECT url FROM feeds"));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            if (auto u = st.column<std::optional<std::string>>(0)) urls.insert(*u);
        }
    }
    OpmlImportReport report;
    for (const OpmlFeed& f : feeds) {
        std::string address(util::trim_white_space(f.url));
        auto parsed = url::parse(address);
        if (!parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https") || urls.count(address)) {
            ++report.feeds_skipped;
            continue;
        }
        std::optional<int64_t> folder_id;
        if (auto name = flatten_opml_folder_path(f.folder_path)) {
            std::string key = feed_folder_name_key(*name);
            auto it = folders.find(key);
            if (it == folders.end()) {
                TRY_STATUS(conn.execute("INSERT INTO feed_folders (name, created_at) VALUES (?1, ?2)", *name, created_at));
                it = folders.emplace(key, conn.last_insert_rowid()).first;
                ++report.folders_created;
            }
            folder_id = it->second;
        }
        std::optional<std::string> title;
        if (!f.title.empty()) title = f.title;
        TRY_STATUS(conn.execute("INSERT INTO feeds (url, title, folder_id, created_at) VALUES (?1, ?2, ?3, ?4)", address,
                                title, folder_id, created_at));
        urls.insert(std::move(address));
        ++report.feeds_added;
    }
    TRY_STATUS(tx.commit());
    return report;
}

std::string render_opml_document(const std::vector<OpmlExportFolder>& folders, const std::vector<OpmlExportFeed>& feeds) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<opml version=\"1.0\">\n"
        "    <head>\n"
        "        <title>Farrowlune Feeds Export</title>\n"
        "    </head>\n"
        "    <body>\n";
    for (const auto& folder : folders) {
        std::string name = escape_attr(folder.name);
        doc += "        <outline text=\"" + name + "\" title=\"" + name + "\">\n";
        for (const auto& f : feeds)
            if (f.folder_id == folder.id) push_feed_outline(doc, f, 12);
        doc += "        </outline>\n";
    }
    for (const auto& f : feeds)
        if (!f.folder_id) push_feed_outline(doc, f, 8);
    doc += "    </body>\n</opml>\n";
    return doc;
}

FARROWLUNE_COMMANDS(register_opml_commands) {
    table.attach_blocking("parse_opml", parse_opml);
    table.attach_blocking("import_opml_feeds", import_opml_feeds);
    table.attach_blocking("export_opml_feeds", export_opml_feeds);
}

}  // namespace rss
