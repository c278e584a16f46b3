#pragma once
// Addresses the application's windows do not show themselves. The shell keeps
// every window on the application's own pages; a link or new window that
// leads elsewhere is refused before any request, and only an http(s) address
// goes on, re-serialised, to one opener. The opener is a seam: the core
// installs the browser module's (the user's chosen browser and profile); with
// none installed the address goes to xdg-open. A failure to open is told to
// the window the address came from. Any thread may set or call it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lib {
class App;
}

namespace platform {

// Receives every address the windows hand on, with the application handle of
// the shell that refused it; fails when no browser took the address.
using ExternalUrlOpener = std::function<util::Status(lib::App&, const std::string&)>;

// The event that tells a window no browser could open an address it handed
// on: {url, error, windowLabel}. That window shows it to the user.
inline constexpr const char* kOpenUrlFailedEvent = "open-url-failed";

// Installs the opener and returns the one it replaces (empty for the
// default); an empty function puts the default (xdg-open) back.
ExternalUrlOpener set_external_url_opener(ExternalUrlOpener opener);

// Hands `url`, which came from the window `window_label`, to the installed
// opener; a failure is logged and reported (report_failed_open).
void open_external_url(lib::App& app, const std::string& url, std::string_view window_label);

// Tells the window `window_label` that `url` could not be opened.
void report_failed_open(lib::App& app, std::string_view window_label, const std::string& url, const std::string& error);

// What a refused navigation to `uri` may hand to the opener: an http or https
// address as url::parse reads it, in its serialised form; nothing for any
// other scheme or for text that is not a URL.
std::optional<std::string> external_url_for(std::string_view uri);

}  // namespace platform
