#pragma once
// Addresses the application's windows do not show themselves. The shell keeps
// every window on the application's own pages; a link or new window that
// leads elsewhere is refused before any request, and only an http(s) address
// goes on, re-serialised, to one opener. The opener is a seam: the core
// installs the browser module's (the user's chosen browser and profile); with
// none installed the address goes to xdg-open. Any thread may set or call it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lib {
class App;
}

namespace platform {

// Receives every address the windows hand on, with the application handle of
// the shell that refused it.
using ExternalUrlOpener = std::function<void(lib::App&, const std::string&)>;

// Installs the opener and returns the one it replaces (empty for the
// default); an empty function puts the default (xdg-open) back.
ExternalUrlOpener set_external_url_opener(ExternalUrlOpener opener);

// Hands `url` to the installed opener.
void open_external_url(lib::App& app, const std::string& url);

// What a refused navigation to `uri` may hand to the opener: an http or https
// address as url::parse reads it, in its serialised form; nothing for any
// other scheme or for text that is not a URL.
std::optional<std::string> external_url_for(std::string_view uri);

}  // namespace platform
