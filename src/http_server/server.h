#pragma once
// The loopback HTTP bridge on 127.0.0.1:8765: the browser extension saves
// pages into the library (POST /clips) and checks addresses, the reader's
// embedded players are served as small pages, and the app's own window may
// fetch outside pages through /proxy. Nothing listens beyond 127.0.0.1.
//
// Decisions this module makes:
// - Every request must name the bridge itself as Host (127.0.0.1 or
//   localhost with the bound port), else 403: a page on another name that
//   resolves here (DNS rebinding) reaches nothing.
// - Origins accepted: the app's, and browser extensions' (chrome-extension://,
//   moz-extension://, narrowed by FARROWLUNE_EXTENSION_IDS when built with
//   a list). A request with any other Origin is refused with 403 and no CORS
//   headers; CORS answers echo the accepted Origin with `Vary: Origin`, and
//   preflights are answered only for accepted origins. The players need no
//   Origin (they are framed); /proxy takes only the app's. Both /clips
//   routes refuse a cross-site or same-site Sec-Fetch-Site without an
//   accepted Origin, so no web page can add or probe clips.
// - POST bodies must be application/json (else 415) of at most 16 MiB.
// - /proxy fetches through the library's HTTP client with public addresses
//   only (every hop of a redirect), forwards no cookies or caller headers,
//   and answers with the upstream status and content type and nosniff.
// - Events go out after the database lock is released; the handler threads
//   reach the App only while they hold a ticket of its task tracker (once the
//   exit has begun they answer 503).
//
// Threads: cpp-httplib's listener runs on a thread of its own, joined by the
// server task once the shutdown signal has stopped it; handlers run on its
// worker threads and may block (database, embedding, the proxy's fetch).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clips/db/clips_state.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace lib {
class App;
}

namespace http_server {

inline constexpr uint16_t kDefaultPort = 8765;
inline constexpr size_t kMaxBodyBytes = size_t{16} << 20;
// An environment variable that moves the bridge (0: an ephemeral port); the
// app's content security policy frames players only from 8765.
inline constexpr const char* kPortVariable = "FARROWLUNE_HTTP_PORT";

// The port to bind: kPortVariable when it holds a number 0-65535, else 8765.
uint16_t configured_port();

// Binds 127.0.0.1 on the configured port, stores the bound port in the
// state, emits "local-proxy-port", serves until `shutdown` delivers (or its
// sender is dropped), then stops and joins the listener. A port that cannot
// be bound is the error "Farrowlune HTTP bridge requires 127.0.0.1:{port},
// but the port is unavailable: {system error}".
runtime::Task<util::Status> start_http_server(lib::App& app, clips::db::ClipsState state,
                                              runtime::OneshotReceiver<bool> shutdown);

// ---- the request guard (pure) ----

// Whether a Host header names the bridge: 127.0.0.1 or localhost (any case)
// with exactly the bound port.
bool host_is_bridge(std::string_view host, uint16_t port);
enum class OriginKind { None, App, Extension, Other };
OriginKind classify_origin(const std::optional<std::string>& origin);
// Whether a Sec-Fetch-Site value says the request came from a web page.
bool fetched_by_a_page(const std::optional<std::string>& sec_fetch_site);

// ---- the player pages (pure) ----

// The page, or nothing for an id of the wrong form.
std::optional<std::string> youtube_player_page(std::string_view video_id);
std::optional<std::string> speakerdeck_player_page(std::string_view deck_id);

}  // namespace http_server
