/*
 * Connects the core's dialogs, notification clicks and updater calls to the GTK desktop.
 * Installing the services replaces the process-wide dialogs, sets how the main window comes
 * forward, and registers two plugins for calls from the page. Dialog calls are answered in place
 * and block the main thread until the user decides, while updater calls do their work on the
 * blocking pool and reply when it ends.
 */
#include "platform/gtk/services_gtk.h"

#include <gtk/gtk.h>

#include "notification/notification.h"
#include "platform/desktop_dialogs.h"
#include "platform/gtk/shell.h"
#include "lib/commands.h"
#include "lib/tasks.h"
#include "platform/plugins.h"
#include "runtime/runtime.h"
#include "updater/updater.h"

using nlohmann::json;

namespace platform::gtk {
namespace {

class GtkDialogs final : public DesktopDialogs {
public:
    bool message(const MessageDialog& d) override {
        GtkMessageType type = d.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
        bool ask = d.cancel_label.has_value();
        // Texts are passed through "%s", so a percent sign in a title or message is shown as it is
        // and not read as a format.
        GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                                d.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
        if (ask) gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dlg), d.ok_label.empty() ? "OK" : d.ok_label.c_str(), GTK_RESPONSE_OK);
        // Runs a nested main loop, so timers, events and queued main-thread work go on while the
        // dialog is up. State read before this call may have changed after it.
        gint r = gtk_dialog_run(GTK_DIALOG(dlg));
        gtk_widget_destroy(dlg);
        // Escape or closing the dialog gives another response and counts as no, even when OK is
        // the only button.
        return r == GTK_RESPONSE_OK;
    }

    std::optional<std::vector<std::string>> open(const FileDialog& d) override {
        auto* chooser = make(d, d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), d.multiple);
        // Stays empty on cancel, which callers can tell apart from an accepted list.
        std::optional<std::vector<std::string>> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            out.emplace();
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
            for (GSList* f = files; f; f = f->next) {
                out->emplace_back(static_cast<char*>(f->data));
                // The caller owns both the strings and the list, so each name is freed once copied
                // and the list after the loop.
                g_free(f->data);
            }
            g_slist_free(files);
        }
        g_object_unref(chooser);
        return out;
    }

    std::optional<std::string> save(const FileDialog& d) override {
        auto* chooser = make(d, GTK_FILE_CHOOSER_ACTION_SAVE);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        std::optional<std::string> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            // GTK returns null when the choice has no local path; the result then looks like a
            // cancel.
            if (name) out = name;
            g_free(name);
        }
        g_object_unref(chooser);
        return out;
    }

private:
    // Returns a chooser the caller owns and must release with g_object_unref. A native chooser is
    // not a widget, so gtk_widget_destroy does not apply.
    static GtkFileChooserNative* make(const FileDialog& d, GtkFileChooserAction action) {
        auto* chooser = gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(), nullptr, action,
                                                    nullptr, nullptr);
        if (d.default_path) {
            const char* p = d.default_path->c_str();
            // When saving, a default such as "feeds.opml" that is not an existing folder becomes
            // the proposed file name. An existing folder, or any default in the other modes, sets
            // the starting folder.
            if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !g_file_test(p, G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), p);
            } else {
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p);
            }
        }
        for (const auto& f : d.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // The extension "opml" becomes the pattern "*.opml".
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        }
        return chooser;
    }
};

// Runs one updater operation and answers through reply. The callback sits in a shared pointer
// because two places may need it: the task, or the last line when the task could not start.
void updater_call(lib::App& app, const std::string& op, ReplyFn reply) {
    // Network work runs on the blocking pool; the reply hops back itself.
    // Tracked like a command, so exit waits for it (or stops it).
    auto reply_once = std::make_shared<ReplyFn>(std::move(reply));
    bool started = lib::spawn_detached_fn(app, [op, reply_once]() -> runtime::Task<void> {
        auto& reply = *reply_once;
        // Runs on a pool thread, so it must not touch GTK. It holds its own copy of op.
        auto job = [op]() -> lib::Reply {
            auto config = updater::configured();
            auto found = updater::check(config, FARROWLUNE_VERSION);
            if (!found.ok()) return lib::err_reply(found.error());
            if (op == "check") {
                // For a check, finding nothing new is a success, not an error.
                if (!found.value()) return lib::ok_reply();
                return lib::ok_ordered(updater::to_json(*found.value()));
            }
            // Installing looks up the update again instead of taking one from the page, so an
            // install call can end here even after an earlier check found something.
            if (!found.value()) return lib::err_reply("No update is available");
            return lib::from_status(updater::download_and_install(config, *found.value()));
        };
        lib::Reply r = co_await runtime::spawn_blocking(job);
        reply(std::move(r));
    });
    // The task never ran in this case, so this is the only reply and the page's call does not stay
    // open.
    if (!started) (*reply_once)(lib::err_reply(lib::exiting_text("plugin:updater|" + op)));
}

}  // namespace

void install_desktop_services(Shell& shell) {
    set_desktop_dialogs(std::make_shared<GtkDialogs>());
    // Holds a reference to the shell, which must outlive the presenter. Focus comes last, once the
    // window is shown and no longer minimised.
    notification::set_main_window_presenter([&shell](lib::App&) {
        shell.show("main");
        shell.unminimize("main");
        shell.focus("main");
    });
    register_plugin("updater", [](lib::App& app, const std::string& op, const json&, const std::string&,
                                  ReplyFn reply) {
        // Unknown operations are answered here, before any task starts. updater_call treats
        // whatever is not "check" as an install, so this test must stay in front of it.
        if (op != "check" && op != "download_and_install") {
            reply(lib::err_reply(lib::command_not_found_text("plugin:updater|" + op)));
            return;
        }
        updater_call(app, op, std::move(reply));
    });
    register_plugin("dialog", [](lib::App&, const std::string& op, const json& args, const std::string&,
                                 ReplyFn reply) {
        // This copy of the pointer keeps the implementation alive while its dialog runs, even if
        // another one is installed meanwhile.
        auto dialogs = desktop_dialogs();
        try {
            if (op == "message") {
                reply(lib::ok_reply(dialogs->message(args.get<MessageDialog>())));
            } else if (op == "open") {
                auto paths = dialogs->open(args.get<FileDialog>());
                // The page gets a list even for a single choice, and null for a cancel.
                reply(lib::ok_reply(paths ? json(*paths) : json(nullptr)));
            } else if (op == "save") {
                auto path = dialogs->save(args.get<FileDialog>());
                reply(lib::ok_reply(path ? json(*path) : json(nullptr)));
            } else {
                reply(lib::err_reply(lib::command_not_found_text("plugin:dialog|" + op)));
            }
        } catch (const json::exception& e) {
            // Options of the wrong type, such as a number for the title, make the conversion
            // throw. Caught here, that becomes an error reply instead of an exception passing
            // through GTK's C callbacks.
            reply(lib::err_reply(std::string("invalid dialog options: ") + e.what()));
        }
    });
}

}  // namespace platform::gtk
