/*
 * Keeps one shared in-memory JSON object per settings file and serves it to C++ callers and to the
 * front end's store calls. A name is first resolved to a checked path, which is also the key in a
 * process-wide registry, so different spellings of one file reach the same KvStore. Each store has
 * two mutexes, one for the data and one for file traffic; where both are needed, m_save_mu is
 * taken before m_mu.
 */
#include "config/kv_store.h"

#include <cerrno>
#include <system_error>
#include <map>
#include <sys/stat.h>

#include "paths/paths.h"
#include "util/atomic_file.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace config {
namespace {


// Names a store may take: plain ".json" file names, so that a caller can
// never pick the database, a folder or a file elsewhere on the disk.
bool is_store_file_name(std::string_view name) {
    constexpr std::string_view ext = ".json";
    // The name must be longer than the extension, so "a.json" passes and ".json" does not.
    if (name.size() <= ext.size() || name.size() > 255 || name.front() == '.') return false;
    if (name.substr(name.size() - ext.size()) != ext) return false;
    for (char c : name) {
        // Path separators are not in the set, so "sub/a.json" is refused.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Normalizing "/data/app/" keeps the trailing slash, and it would then differ from the parent path
// "/data/app" of a file inside it. The root path is left alone.
fs::path without_trailing_separator(fs::path p) {
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

util::Result<fs::path> resolve_store_path(std::string_view name) {
    TRY_ASSIGN(fs::path dir, paths::app_data_dir());
    dir = without_trailing_separator(dir);
    auto refused = [&] {
        return util::err("Refused to open store \"" + std::string(name) +
                         "\": only .json files directly inside the application data folder " + dir.string() +
                         " can be opened");
    };
    // System calls end a path at a NUL, so the file opened could differ from the name checked.
    if (name.empty() || name.find('\0') != std::string_view::npos) return refused();
    fs::path given(name);
    std::string file_name;
    if (given.is_absolute()) {
        // Resolves ".." before the comparison: "/data/app/../x.json" becomes "/data/x.json", whose
        // parent is not the data folder.
        fs::path normal = given.lexically_normal();
        if (normal.parent_path() != dir) return refused();
        file_name = normal.filename().string();
    } else {
        file_name = std::string(name);
    }
    if (!is_store_file_name(file_name)) return refused();
    return dir / file_name;
}

// The file's content as a store object; a missing or blank file is empty.
util::Result<ordered_json> read_store_file(const fs::path& path) {
    auto read = util::read_file_if_exists(path);
    if (!read.ok()) return util::err("Failed to read " + path.string() + ": " + read.error());
    if (!*read) return ordered_json::object();
    const std::string& text = **read;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return ordered_json::object();
    // With exceptions turned off, bad JSON comes back as a discarded value.
    ordered_json data = ordered_json::parse(text, nullptr, false);
    if (data.is_discarded()) return util::err("Failed to parse " + path.string() + ": not valid JSON");
    if (!data.is_object()) return util::err("Failed to parse " + path.string() + ": not a JSON object");
    return data;
}

// The file replaced whole (util/atomic_file.h), its folder made first.
util::Status write_atomically(const fs::path& path, const std::string& text) {
    auto fail = [&](const std::string& why) { return util::err("Failed to save " + path.string() + ": " + why); };
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    if (auto w = util::write_file_atomically(path, text); !w.ok()) return fail(w.error());
    return util::ok();
}

// Guards the registry map. Entries are not removed, so a store lives until the process ends.
std::mutex g_registry_mu;
std::map<std::string, std::shared_ptr<KvStore>>& registry() {
    static std::map<std::string, std::shared_ptr<KvStore>> r;
    return r;
}

}  // namespace

util::Result<std::shared_ptr<KvStore>> KvStore::open(std::string_view name) {
    TRY_ASSIGN(fs::path path, resolve_store_path(name));
    // Held across the file read, so two threads opening the same file first cannot each build a
    // store.
    std::lock_guard lk(g_registry_mu);
    auto& reg = registry();
    if (auto it = reg.find(path.string()); it != reg.end()) return it->second;
    auto data = read_store_file(path);
    // A failed read is not registered, so a later open tries the file again.
    if (!data.ok()) return std::move(data).take_error();
    auto store = std::make_shared<KvStore>(Key{}, path);
    store->m_data = std::move(data).value();
    reg.emplace(path.string(), store);
    return store;
}

// Returns a copy, which the caller can use without the lock while others change the store.
std::optional<ordered_json> KvStore::get(std::string_view key) const {
    std::lock_guard lk(m_mu);
    auto it = m_data.find(std::string(key));
    if (it == m_data.end()) return std::nullopt;
    return *it;
}

void KvStore::set(std::string_view key, ordered_json value) {
    std::lock_guard lk(m_mu);
    m_data[std::string(key)] = std::move(value);
}

// The text is taken under m_mu and written after its release, so get and set do not wait for the
// disk.
util::Status KvStore::save() {
    std::lock_guard save_lk(m_save_mu);
    std::string text;
    {
        std::lock_guard lk(m_mu);
        // Invalid UTF-8 is replaced in the output; the default handler would throw.
        text = m_data.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    }
    text += '\n';
    return write_atomically(m_path, text);
}

// m_save_mu keeps a save from running in between. Values set while the file is being read are
// dropped by the swap too.
util::Status KvStore::reload() {
    std::lock_guard save_lk(m_save_mu);
    TRY_ASSIGN(ordered_json data, read_store_file(m_path));
    std::lock_guard lk(m_mu);
    m_data = std::move(data);
    return util::ok();
}

util::Result<std::shared_ptr<KvStore>> open_settings_store() { return KvStore::open(kSettingsFileName); }

lib::Reply handle_store_call(const std::string& op, const json& args) {
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object()) return std::nullopt;
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto bad_arg = [&](const char* key) {
        return lib::err_reply("store." + op + ": missing or invalid argument `" + std::string(key) + "`");
    };
    // Checked before opening, so an unknown operation touches no file.
    if (op != "load" && op != "get" && op != "set" && op != "save" && op != "reload")
        return lib::err_reply("Unknown store operation: " + op);

    auto name = text_arg("path");
    if (!name) return bad_arg("path");
    auto opened = KvStore::open(*name);
    if (!opened.ok()) return lib::err_reply(opened.error());
    auto& store = *opened.value();

    if (op == "load") return lib::ok_reply(json{{"path", store.path().string()}});
    if (op == "save") return lib::from_status(store.save());
    if (op == "reload") return lib::from_status(store.reload());

    auto key = text_arg("key");
    if (!key) return bad_arg("key");
    if (op == "get") {
        auto v = store.get(*key);
        // "exists" tells a stored null from a missing key, as both give a null value.
        return lib::ok_reply(json{{"exists", v.has_value()}, {"value", v ? json(*v) : json(nullptr)}});
    }
    // Here args is known to be an object, since text_arg found "path" in it. An explicit null is
    // stored; a missing value is refused.
    auto it = args.find("value");
    if (it == args.end()) return bad_arg("value");
    store.set(*key, ordered_json(*it));
    return lib::ok_reply();
}

}  // namespace config
