// The route table and the guard every request passes first.
#include "http_server/routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "config/machine.h"
#include "http_server/server.h"
#include "util/text.h"

namespace http_server {

using detail::refuse;

namespace {

// Keeps a missing header apart from an empty one. classify_origin needs the difference: no Origin
// is OriginKind::None, while an empty one matches nothing accepted and is Other.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
}

bool is_json(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    std::string_view v = *content_type;
    // Cuts off parameters: "application/json; charset=utf-8" leaves "application/json". Without a
    // semicolon find gives npos, and substr keeps the whole value.
    v = v.substr(0, v.find(';'));
    return util::ascii_lower(util::trim_white_space(v)) == "application/json";
}

OriginKind origin_of(const httplib::Request& req) { return classify_origin(header(req, "Origin")); }

// The /clips routes: a web page (told by Sec-Fetch-Site) must carry an
// accepted Origin.
bool refused_as_page(const httplib::Request& req, httplib::Response& res) {
    const OriginKind o = origin_of(req);
    // Origins of kind Other were already stopped by the pre-routing handler, so this catches
    // requests with no Origin at all, such as a page loading /clips/check as an image. Clients
    // that send no Sec-Fetch-Site pass.
    if (fetched_by_a_page(header(req, "Sec-Fetch-Site")) && o != OriginKind::App && o != OriginKind::Extension) {
        refuse(res, 403, "Forbidden");
        return true;
    }
    return false;
}

}  // namespace

namespace detail {

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // The replace handler puts a substitute character where a string is not valid UTF-8. The
    // default would throw in the middle of answering, and error texts may carry bytes from
    // outside.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& text) { reply_json(res, status, {{"error", text}}); }

}  // namespace detail

// Each handler that needs g holds its own copy, so the caller's Guarded may go away. The copies
// share the `bound` pointer, which is read per request because the port is still unknown when this
// runs.
void install_routes(httplib::Server& server, const Guarded& g) {
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_pre_routing_handler([g](const httplib::Request& req, httplib::Response& res) {
        // Comes first, so a request for another host name gets neither CORS headers nor a look at
        // its origin. A missing Host counts as empty and is refused too.
        if (!host_is_bridge(header(req, "Host").value_or(""), *g.bound)) {
            refuse(res, 403, "Forbidden");
            return httplib::Server::HandlerResponse::Handled;
        }
        const auto origin = header(req, "Origin");
        const OriginKind kind = classify_origin(origin);
        if (kind == OriginKind::Other) {
            refuse(res, 403, "Forbidden");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (kind != OriginKind::None) {
            // Set before the remaining checks, so that later refusals, the 415 included, can also
            // be read by the extension. The kind is not None, so the optional holds a value.
            res.set_header("Access-Control-Allow-Origin", *origin);
            res.set_header("Vary", "Origin");
        }
        // No route is registered for OPTIONS, so preflights have to be answered here in full.
        if (req.method == "OPTIONS") {
            if (kind == OriginKind::None) {
                refuse(res, 403, "Forbidden");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.status = 204;
            res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
            res.set_header("Access-Control-Allow-Headers", "Content-Type");
            res.set_header("Access-Control-Max-Age", "600");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Also a barrier in browsers: a page cannot send this content type to another origin
        // without a preflight, and preflights from unaccepted origins are refused above.
        if (req.method == "POST" && !is_json(header(req, "Content-Type"))) {
            refuse(res, 415, "Content-Type must be application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled lets the library go on to the routes below.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Read once here, so the handler threads need not reach the App for it.
    const std::string version = config::get_app_info(*g.app).version;
    server.Get("/", [version](const httplib::Request&, httplib::Response& res) {
        detail::reply_json(res, 200, {{"name", "Farrowlune"}, {"version", version}});
    });
    server.Get("/health", [version](const httplib::Request&, httplib::Response& res) {
        detail::reply_json(res, 200, {{"status", "ok"}, {"version", version}});
    });
    server.Get("/clips/check", [g](const httplib::Request& req, httplib::Response& res) {
        if (refused_as_page(req, res)) return;
        detail::check_clip(g, req, res);
    });
    server.Post("/clips", [g](const httplib::Request& req, httplib::Response& res) {
        if (refused_as_page(req, res)) return;
        detail::add_clip(g, req, res);
    });
    server.Get("/proxy", [g](const httplib::Request& req, httplib::Response& res) {
        // Stricter than the /clips routes: a request without an Origin is refused as well.
        if (origin_of(req) != OriginKind::App) {
            refuse(res, 403, "Forbidden");
            return;
        }
        detail::proxy(g.state, req, res);
    });
    server.Get("/youtube-player", [](const httplib::Request& req, httplib::Response& res) {
        // A missing parameter becomes an empty id, which the page function rejects, so it ends in
        // the same 400 as a malformed one.
        const std::string id = req.has_param("v") ? req.get_param_value("v") : "";
        auto page = youtube_player_page(id);
        detail::send_player(res, page, "https://www.youtube-nocookie.com");
    });
    server.Get("/speakerdeck-player", [](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.has_param("id") ? req.get_param_value("id") : "";
        auto page = speakerdeck_player_page(id);
        detail::send_player(res, page, "https://speakerdeck.com");
    });
}

}  // namespace http_server
