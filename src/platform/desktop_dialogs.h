#pragma once
// Message and file dialogs as the front end asks for them (confirmations,
// the OPML open and save dialogs, the vault folder picker). The window shell
// installs the implementation that shows real dialogs; until then, and in
// tests and the driver, the headless one records each request and answers
// from a script (cancel when nothing is scripted). Implementations are called
// on the main thread and block it until the user answers.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    std::string ok_label = "OK";
    std::optional<std::string> cancel_label;  // present: a question with two buttons
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
    std::string title;
    std::optional<std::string> default_path;  // folder, or file name proposed by a save dialog
    std::vector<FileFilter> filters;
    bool directory = false;  // pick folders instead of files (open only)
    bool multiple = false;   // open only
};

// {"title", "message", "kind": "info"|"warning"|"error", "okLabel", "cancelLabel"}
// and {"title", "defaultPath", "filters": [{"name", "extensions"}], "directory",
// "multiple"}; missing keys take the defaults above.
void from_json(const nlohmann::json& j, MessageDialog& d);
void from_json(const nlohmann::json& j, FileDialog& d);
nlohmann::json to_json(const MessageDialog& d);
nlohmann::json to_json(const FileDialog& d);

class DesktopDialogs {
public:
    virtual ~DesktopDialogs() = default;
    // True when the user chose OK (or the only button).
    virtual bool message(const MessageDialog& dialog) = 0;
    // The chosen paths, or nothing when cancelled.
    virtual std::optional<std::vector<std::string>> open(const FileDialog& dialog) = 0;
    // The chosen path, or nothing when cancelled.
    virtual std::optional<std::string> save(const FileDialog& dialog) = 0;
};

class HeadlessDialogs : public DesktopDialogs {
public:
    using Output = std::function<void(const nlohmann::json&)>;
    // Each request is handed to `out` as {"dialog": kind, "options": {...}}.
    explicit HeadlessDialogs(Output out = nullptr) : m_out(std::move(out)) {}

    // Scripted answers, used in order: a bool for message dialogs, a list of
    // paths for open dialogs, a path for save dialogs, null for cancel.
    void push_answer(nlohmann::json answer);

    bool message(const MessageDialog& dialog) override;
    std::optional<std::vector<std::string>> open(const FileDialog& dialog) override;
    std::optional<std::string> save(const FileDialog& dialog) override;

private:
    std::optional<nlohmann::json> next(const char* kind, nlohmann::json options);
    Output m_out;
    std::mutex m_mu;
    std::deque<nlohmann::json> m_answers;
};

// The process's dialogs: the installed implementation, else a headless one
// that records nothing and cancels everything.
std::shared_ptr<DesktopDialogs> desktop_dialogs();
void set_desktop_dialogs(std::shared_ptr<DesktopDialogs> dialogs);

}  // namespace platform
