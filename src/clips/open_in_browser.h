#pragma once
// Opening a saved clip, or a link followed from inside one, in the browser
// and profile the user chose: the settings read and the two commands
// (`open_clip`, `open_url_with_clip_context`). Neither writes to the
// database. Safe from any thread; `open_clip` holds the connection's lock
// only for its one read.

#include <optional>
#include <string>

namespace lib {
class App;
}

namespace clips {

// The browser choice of the application settings, this machine's override
// applied; read anew on every call. Never fails (defaults: "default", none).
struct BrowserSettings {
    std::string browser_selection;
    std::optional<std::string> browser_profile;
};
BrowserSettings get_browser_settings(lib::App& app);

}  // namespace clips
