/*
 * Turns a clip into the file name and Markdown text of a vault note, and reads the front matter of
 * such a note back. render_note writes the keys that read_note later looks for, with rfc3339 and
 * parse_rfc3339 as the matching pair for times. The functions share no state, and the note's body
 * is not read back.
 */
#include "obsidian_sync/notes.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace obsidian_sync {
namespace {

// Either key alone marks a note as ours.
constexpr std::string_view kOurKeys[] = {"farrowlune_id", "farrowlune_exported_at"};

// An absent or empty value counts as false. Anything that is not a YAML boolean throws, which
// read_note turns into its error text.
bool read_bool(const YAML::Node& n, const char* key) {
    const YAML::Node v = n[key];
    if (!v || v.IsNull()) return false;
    return v.as<bool>();
}

}  // namespace

// The id keeps clips with equal titles apart. For id 7, " ..a/b" loses the slash, the space and
// the dots and becomes "ab (7).md".
std::string note_file_name(std::string_view title, int64_t id) {
    std::string clean;
    for (unsigned char c : std::string(title)) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) continue;
        clean.push_back(static_cast<char>(c));
    }
    std::string_view kept = util::trim_white_space(clean);
    while (!kept.empty() && kept.front() == '.') kept.remove_prefix(1);
    // Removing dots can expose white space: "... Plan" is " Plan" at this point.
    kept = util::trim_white_space(kept);
    // Cut at a character boundary: never inside a UTF-8 sequence.
    std::string cut;
    // The lead byte gives the length of each character. With 119 bytes kept, a three-byte
    // character would make 122, over the limit of 120, so the cut falls before it. The id and
    // extension are not counted.
    size_t i = 0;
    while (i < kept.size()) {
        size_t len = 1;
        const unsigned char lead = static_cast<unsigned char>(kept[i]);
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        if (i + len > kept.size() || cut.size() + len > kMaxTitleBytes) break;
        cut.append(kept.substr(i, len));
        i += len;
    }
    // The cut may have left a space at the end.
    std::string name(util::trim_white_space(cut));
    if (name.empty()) name = "Untitled";
    return name + " (" + std::to_string(id) + ").md";
}

std::string rfc3339(int64_t unix_secs) {
    const std::time_t t = static_cast<std::time_t>(unix_secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<int64_t> parse_rfc3339(std::string_view text) {
    std::tm tm{};
    const std::string s(util::trim_white_space(text));
    const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The whole text must match, so fractions of a second or an offset such as "+02:00" are
    // refused.
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    return static_cast<int64_t>(timegm(&tm));
}

std::string summary_text(std::string_view stored) {
    // With exceptions off, text that is not JSON gives a discarded value, which is no object, and
    // so is returned as it stands.
    auto j = nlohmann::json::parse(stored, nullptr, false);
    if (j.is_object()) {
        auto it = j.find("core");
        if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(stored);
}

std::string render_note(const NoteClip& clip, bool include_summary, bool include_perspectives, int64_t exported_at) {
    // The emitter quotes where needed, so a title with a colon or quotation marks still reads back
    // as one string.
    YAML::Emitter y;
    y << YAML::BeginMap;
    y << YAML::Key << "farrowlune_id" << YAML::Value << clip.id;
    y << YAML::Key << "url" << YAML::Value << clip.url;
    y << YAML::Key << "title" << YAML::Value << clip.title;
    y << YAML::Key << "created" << YAML::Value << rfc3339(clip.created_at);
    y << YAML::Key << "tags" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (const auto& t : clip.tags) y << t;
    y << YAML::EndSeq;
    y << YAML::Key << "starred" << YAML::Value << clip.starred;
    y << YAML::Key << "archived" << YAML::Value << clip.archived;
    y << YAML::Key << "delete" << YAML::Value << false;
    y << YAML::Key << "farrowlune_exported_at" << YAML::Value << rfc3339(exported_at);
    y << YAML::EndMap;

    std::string note = "---\n";
    note += y.c_str();
    note += "\n---\n\n# " + clip.title + "\n\n";
    if (include_summary && clip.summary && !util::trim_white_space(*clip.summary).empty())
        note += "## Summary\n\n" + summary_text(*clip.summary) + "\n\n";
    if (include_perspectives && !clip.perspectives.empty()) {
        note += "## Perspectives\n\n";
        for (const auto& p : clip.perspectives)
            note += "- " + (p.emoji ? *p.emoji + " " : std::string()) + "**" + p.label + "**: " + p.content + "\n";
        note += "\n";
    }
    note += clip.content;
    if (note.empty() || note.back() != '\n') note += "\n";
    return note;
}

util::Result<std::optional<NoteFields>> read_note(std::string_view text) {
    using Out = std::optional<NoteFields>;
    if (text.substr(0, 4) != "---\n" && text.substr(0, 5) != "---\r\n") return Out();
    size_t start = text.find('\n') + 1;
    size_t end = std::string_view::npos;
    // Finds the closing line. In "---\na: 1\n---\n" start is 4 and end becomes 9, so the front
    // matter is "a: 1\n". Carriage returns are ignored for the comparison.
    for (size_t at = start; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == "---" || line == "...") {
            end = at;
            break;
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    if (end == std::string_view::npos) return Out();
    const std::string front(text.substr(start, end - start));
    YAML::Node n;
    try {
        n = YAML::Load(front);
    } catch (const YAML::Exception& e) {
        // Only front matter that names our keys is ours to complain about.
        for (auto k : kOurKeys)
            if (front.find(k) != std::string::npos) return util::err(std::string("invalid front matter: ") + e.what());
        return Out();
    }
    if (!n.IsMap()) return Out();
    bool ours = false;
    for (auto k : kOurKeys) ours = ours || static_cast<bool>(n[std::string(k)]);
    if (!ours) return Out();
    // Reached when only the export time is present.
    if (!n["farrowlune_id"]) return util::err("missing farrowlune_id");
    NoteFields f;
    try {
        const std::string id_text = n["farrowlune_id"].as<std::string>();
        size_t used = 0;
        // stoll stops at the first non-digit, so "12abc" is caught by comparing used with the
        // length. A number too large throws and gives the same error.
        f.id = std::stoll(id_text, &used);
        if (used != id_text.size()) throw std::invalid_argument("not an integer");
    } catch (const std::exception&) {
        return util::err("farrowlune_id is not an integer");
    }
    try {
        f.starred = read_bool(n, "starred");
        f.archived = read_bool(n, "archived");
        f.remove = read_bool(n, "delete");
    } catch (const YAML::Exception&) {
        return util::err("starred, archived and delete must be true or false");
    }
    // A missing or unreadable export time is no error; the field just stays empty.
    if (const YAML::Node at = n["farrowlune_exported_at"]; at && at.IsScalar()) f.exported_at = parse_rfc3339(at.as<std::string>());
    return Out(f);
}

}  // namespace obsidian_sync
