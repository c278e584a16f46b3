/*
 * Converts dialog requests and their options between JSON and structs, and answers them without a
 * screen from a queue of prepared replies. Each headless dialog goes through `next`, which reports
 * the request to the output callback and takes one answer; the caller then checks that the answer
 * has the type it needs. The process-wide instance is created on first use unless another has been
 * set, and a mutex guards it.
 */
#include "platform/desktop_dialogs.h"

namespace platform {
namespace {

std::mutex g_mu;
std::shared_ptr<DesktopDialogs> g_dialogs;

// Info shares the final return, which also covers a value outside the enumeration.
const char* kind_name(MessageKind k) {
    switch (k) {
        case MessageKind::Warning: return "warning";
        case MessageKind::Error: return "error";
        case MessageKind::Info: break;
    }
    return "info";
}

// A missing or null member leaves `out` at its default; a value of the wrong type throws from get.
template <class T>
void read_opt(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

void from_json(const nlohmann::json& j, MessageDialog& d) {
    // Resetting first means that a reused object keeps nothing from an earlier request.
    d = MessageDialog{};
    read_opt(j, "title", d.title);
    read_opt(j, "message", d.message);
    std::string kind = "info";
    read_opt(j, "kind", kind);
    d.kind = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
    read_opt(j, "okLabel", d.ok_label);
    if (auto it = j.find("cancelLabel"); it != j.end() && it->is_string()) d.cancel_label = it->get<std::string>();
}

void from_json(const nlohmann::json& j, FileDialog& d) {
    d = FileDialog{};
    read_opt(j, "title", d.title);
    if (auto it = j.find("defaultPath"); it != j.end() && it->is_string()) d.default_path = it->get<std::string>();
    if (auto it = j.find("filters"); it != j.end() && it->is_array()) {
        for (const auto& f : *it) {
            FileFilter filter;
            read_opt(f, "name", filter.name);
            read_opt(f, "extensions", filter.extensions);
            d.filters.push_back(std::move(filter));
        }
    }
    read_opt(j, "directory", d.directory);
    read_opt(j, "multiple", d.multiple);
}

nlohmann::json to_json(const MessageDialog& d) {
    nlohmann::json j = {{"title", d.title}, {"message", d.message}, {"kind", kind_name(d.kind)}, {"okLabel", d.ok_label}};
    j["cancelLabel"] = d.cancel_label ? nlohmann::json(*d.cancel_label) : nlohmann::json(nullptr);
    return j;
}

nlohmann::json to_json(const FileDialog& d) {
    // Made an array explicitly, so that no filters gives [] and not null.
    nlohmann::json filters = nlohmann::json::array();
    for (const auto& f : d.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    return {{"title", d.title},
            {"defaultPath", d.default_path ? nlohmann::json(*d.default_path) : nlohmann::json(nullptr)},
            {"filters", filters},
            {"directory", d.directory},
            {"multiple", d.multiple}};
}

void HeadlessDialogs::push_answer(nlohmann::json answer) {
    std::lock_guard lk(m_mu);
    m_answers.push_back(std::move(answer));
}

std::optional<nlohmann::json> HeadlessDialogs::next(const char* kind, nlohmann::json options) {
    // The callback runs before the lock is taken, so it may itself push the answer to this dialog.
    if (m_out) m_out({{"dialog", kind}, {"options", std::move(options)}});
    std::lock_guard lk(m_mu);
    if (m_answers.empty()) return std::nullopt;
    auto a = std::move(m_answers.front());
    m_answers.pop_front();
    // A null answer is used up and stands for a dismissed dialog, with the same result as an empty
    // queue.
    if (a.is_null()) return std::nullopt;
    return a;
}

bool HeadlessDialogs::message(const MessageDialog& dialog) {
    auto a = next("message", to_json(dialog));
    if (!a) return !dialog.cancel_label.has_value();  // a lone OK button is all one can answer
    return a->is_boolean() && a->get<bool>();
}

std::optional<std::vector<std::string>> HeadlessDialogs::open(const FileDialog& dialog) {
    auto a = next("open", to_json(dialog));
    if (!a || !a->is_array()) return std::nullopt;
    auto paths = a->get<std::vector<std::string>>();
    // ["a", "b"] becomes ["a"] when only one choice is allowed. An empty array stays an empty
    // list, distinct from nothing.
    if (!dialog.multiple && paths.size() > 1) paths.resize(1);
    return paths;
}

std::optional<std::string> HeadlessDialogs::save(const FileDialog& dialog) {
    auto a = next("save", to_json(dialog));
    if (!a || !a->is_string()) return std::nullopt;
    return a->get<std::string>();
}

std::shared_ptr<DesktopDialogs> desktop_dialogs() {
    std::lock_guard lk(g_mu);
    if (!g_dialogs) g_dialogs = std::make_shared<HeadlessDialogs>();
    // Callers get their own shared pointer, so a dialog in progress survives a replacement, and
    // the lock is not held while it is open.
    return g_dialogs;
}

// Setting null makes the next desktop_dialogs call create a fresh headless instance.
void set_desktop_dialogs(std::shared_ptr<DesktopDialogs> dialogs) {
    std::lock_guard lk(g_mu);
    g_dialogs = std::move(dialogs);
}

}  // namespace platform
