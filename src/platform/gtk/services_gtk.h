#pragma once
// GTK forms of the desktop services the core defines headless: message and
// file dialogs, the window work of a notification click, and the front end's
// updater and dialog calls ("plugin:updater|…", "plugin:dialog|…").

namespace platform::gtk {

class Shell;

// Main thread, once, before set-up runs.
void install_desktop_services(Shell& shell);

}  // namespace platform::gtk
