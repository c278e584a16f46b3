// The loopback bridge: the listener, the request guard, the small routes,
// the players and the app's proxy. POST /clips is in clips_route.cpp.
#include "http_server/server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/machine.h"
#include "http_server/routes.h"
#include "lib/app.h"
#include "logging/logging.h"
#include "platform/assets.h"
#include "url/url.h"
#include "util/text.h"

#ifndef FARROWLUNE_EXTENSION_IDS
#define FARROWLUNE_EXTENSION_IDS ""
#endif

namespace http_server {
namespace {

constexpr std::string_view kTarget = "farrowlune::http_server";


// substr shortens the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The companion's extension ids this build accepts; empty: any extension.
std::vector<std::string> extension_ids() {
    std::vector<std::string> ids;
    std::string_view all = FARROWLUNE_EXTENSION_IDS;
    while (!all.empty()) {
        size_t comma = all.find(',');
        // Items are trimmed and empty ones skipped: "abc, ,def" gives two ids, "abc" and "def".
        std::string_view id = util::trim_white_space(all.substr(0, comma));
        if (!id.empty()) ids.emplace_back(id);
        // Needed for the last item: npos + 1 wraps to 0, so remove_prefix would remove nothing and
        // the loop would never end.
        if (comma == std::string_view::npos) break;
        all.remove_prefix(comma + 1);
    }
    return ids;
}

// A page that only frames one player. Our own origin alone may frame it.
std::string player_page(const std::string& title, const std::string& frame_src) {
    // Both values are escaped, since the frame address stands inside a quoted attribute.
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + util::escape_html(title) +
           "</title><style>html,body{margin:0;height:100%;background:#000}iframe{border:0;width:100%;height:100%}</style>"
           "</head><body><iframe src=\"" +
           util::escape_html(frame_src) +
           "\" allow=\"autoplay; encrypted-media; fullscreen; picture-in-picture\" allowfullscreen></iframe></body></html>";
}

// True for an empty text, so callers have to check the length themselves.
bool all_of(std::string_view s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}
// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool youtube_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool deck_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The listener thread, stopped and joined however the server task ends (a
// task destroyed at the exit included: a joinable thread must never be
// left behind).
struct Listener {
    std::shared_ptr<httplib::Server> server;
    // Tells "not begun yet" from "already over", as is_running() is false in both cases. Without
    // it, a loop that ended at once would leave stop_and_join waiting forever.
    std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    void start() {
        // The thread holds its own shared pointers and never refers to the Listener itself.
        thread = std::thread([s = server, r = returned] {
            s->listen_after_bind();
            r->store(true);
        });
    }
    // The library's stop() does nothing until its loop has begun: a stop
    // sent earlier would be lost and the join would never end.
    void stop_and_join() {
        // Makes a second call harmless. start_http_server calls this at a normal shutdown, and the
        // destructor then calls it again.
        if (!thread.joinable()) return;
        while (!returned->load() && !server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server->stop();
        thread.join();
    }
    ~Listener() { stop_and_join(); }
};

}  // namespace

uint16_t configured_port() {
    const char* v = std::getenv(kPortVariable);
    if (!v || !*v) return kDefaultPort;
    // Wider than the port, so that too large a number is noticed: 70000 is kept as it is and falls
    // back to the default, where a 16-bit value would have wrapped to 4464.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), value);
    // The whole text must be the number. "8765x" stops before its end and "-1" does not parse as
    // unsigned, so both give the default; "0" passes and asks for an ephemeral port.
    if (ec != std::errc() || *end != '\0' || value > 65535) return kDefaultPort;
    return static_cast<uint16_t>(value);
}

bool host_is_bridge(std::string_view host, uint16_t port) {
    const std::string h = util::ascii_lower(host);
    const std::string suffix = ":" + std::to_string(port);
    // The colon is part of the suffix, so for port 8765 "localhost:18765" fails, as does
    // "localhost" without a port. The size test also keeps the subtraction from going below zero.
    if (h.size() <= suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::string name = h.substr(0, h.size() - suffix.size());
    return name == "127.0.0.1" || name == "localhost";
}

OriginKind classify_origin(const std::optional<std::string>& origin) {
    if (!origin) return OriginKind::None;
    // An exact, case-sensitive comparison. Anything that matches neither this nor an extension
    // scheme ends as Other, including the "null" that browsers send for opaque origins.
    if (*origin == platform::kAppOrigin) return OriginKind::App;
    for (std::string_view scheme : {"chrome-extension://", "moz-extension://"}) {
        if (!starts_with(*origin, scheme)) continue;
        const std::string id = origin->substr(scheme.size());
        // An origin has no path, so a slash after the scheme means that this is not a plain
        // extension id.
        if (id.empty() || id.find('/') != std::string::npos) return OriginKind::Other;
        const auto ids = extension_ids();
        if (ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return OriginKind::Extension;
        return OriginKind::Other;
    }
    return OriginKind::Other;
}

bool fetched_by_a_page(const std::optional<std::string>& sec_fetch_site) {
    if (!sec_fetch_site) return false;
    const std::string v = util::ascii_lower(util::trim_white_space(*sec_fetch_site));
    // "same-origin" and "none", the latter for navigation started by the user, do not count as a
    // page, and neither does a missing header.
    return v == "cross-site" || v == "same-site";
}

std::optional<std::string> youtube_player_page(std::string_view video_id) {
    // The length and the characters are checked before the id is put into the address, so it can
    // hold no slash, quote or question mark that would change where the frame points.
    if (video_id.size() != 11 || !all_of(video_id, youtube_char)) return std::nullopt;
    const std::string id(video_id);
    return player_page("YouTube player", "https://www.youtube-nocookie.com/embed/" + id + "?rel=0");
}

std::optional<std::string> speakerdeck_player_page(std::string_view deck_id) {
    if (deck_id.empty() || deck_id.size() > 64 || !all_of(deck_id, deck_char)) return std::nullopt;
    const std::string id(deck_id);
    return player_page("Speaker Deck player", "https://speakerdeck.com/player/" + id);
}

namespace detail {

void send_player(httplib::Response& res, const std::optional<std::string>& page, const std::string& frame_origin) {
    if (!page) {
        res.status = 400;
        res.set_content("Invalid player id", "text/plain; charset=utf-8");
        return;
    }
    res.status = 200;
    // The policy blocks everything and then reopens what player_page uses: its inline style and
    // one frame. `frame_origin` must therefore be the origin of the address in that page, or the
    // player stays blank.
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-src " + frame_origin +
                                                  "; frame-ancestors " + platform::kAppOrigin);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(*page, "text/html; charset=utf-8");
}

// The proxy's fetch: public addresses only, no caller headers or cookies.
void proxy(const clips::db::ClipsState& state, const httplib::Request& req, httplib::Response& res) {
    const std::string target = req.has_param("url") ? req.get_param_value("url") : "";
    auto parsed = url::parse(target);
    if (target.empty() || !parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
        refuse(res, 400, "An absolute http(s) url is required");
        return;
    }
    http::Request up;
    up.url = target;
    up.public_addresses_only = true;
    up.max_body = kMaxBodyBytes;
    // Asks for the body of error answers too, since the upstream status is passed on below
    // together with whatever body came with it.
    up.read_error_body = true;
    auto [response, failure] = state.http_client->exchange(up);
    // `response` may be read only once this is ruled out. A failed exchange has no upstream status
    // to pass on and is answered with 502.
    if (failure) {
        logging::warn(kTarget, "Proxy request failed", {logging::str("error", failure->message)});
        refuse(res, 502, failure->message);
        return;
    }
    res.status = static_cast<int>(response->status);
    std::string type = response->content_type();
    // With nosniff set the browser will not guess, so content of unknown type is labelled as plain
    // bytes.
    if (type.empty()) type = "application/octet-stream";
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(response->body, type);
}

}  // namespace detail

runtime::Task<util::Status> start_http_server(lib::App& app, clips::db::ClipsState state,
                                              runtime::OneshotReceiver<bool> shutdown) {
    const uint16_t wanted = configured_port();
    auto server = std::make_shared<httplib::Server>();
    // Shared with the route handlers, which are installed before the port is known. It is written
    // once, before the listener thread starts, so the handlers see the final value without a lock.
    auto bound = std::make_shared<uint16_t>(0);
    // Never SO_REUSEPORT (the library's default): a second process must find
    // the port taken rather than share its connections.
    server->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    Guarded guarded{&app, app.tasks(), state, bound};
    install_routes(*server, guarded);

    int port = wanted;
    if (wanted == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", wanted)) {
        port = -1;
    }
    if (port <= 0) {
        // Taken before the message is built, because building it may change errno. Zero is
        // replaced with EADDRINUSE so that the text still names a reason.
        const int err = errno;
        co_return util::err("Farrowlune HTTP bridge requires 127.0.0.1:" + std::to_string(wanted) +
                            ", but the port is unavailable: " + std::string(std::strerror(err ? err : EADDRINUSE)));
    }
    *bound = static_cast<uint16_t>(port);
    // Announced before the accept loop runs. The socket is already listening by then, so an early
    // connection waits in the queue instead of being refused.
    state.local_proxy_port->set(*bound);
    logging::info(kTarget, "HTTP server listening", {logging::str("address", "127.0.0.1:" + std::to_string(port))});
    app.emit_quietly("local-proxy-port", nlohmann::json(port));

    // Lives in the coroutine's frame, so dropping the task while it waits below still runs the
    // destructor and joins the thread.
    Listener listener{server};
    listener.start();
    auto signal = shutdown.recv();
    (void)co_await std::move(signal);
    // Blocks until the loop has ended and the library's workers have finished the requests in
    // progress, so a slow proxy fetch can delay the shutdown.
    listener.stop_and_join();
    logging::info(kTarget, "HTTP server stopped");
    co_return util::ok();
}

}  // namespace http_server
