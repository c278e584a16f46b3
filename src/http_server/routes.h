#pragma once
// Inside the bridge: what every handler holds, and the route table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "lib/app.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace http_server {

struct Guarded {
    lib::App* app = nullptr;
    // Entered by a handler before it reaches the App; closed by the exit.
    mutable lib::TaskTracker tasks;
    clips::db::ClipsState state;
    std::shared_ptr<uint16_t> bound;  // the bound port, set before serving
};

void install_routes(httplib::Server& server, const Guarded& g);

namespace detail {
// A JSON answer, and the {"error": text} one.
void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
void refuse(httplib::Response& res, int status, const std::string& text);
void proxy(const clips::db::ClipsState& state, const httplib::Request& req, httplib::Response& res);
void add_clip(const Guarded& g, const httplib::Request& req, httplib::Response& res);
void check_clip(const Guarded& g, const httplib::Request& req, httplib::Response& res);
// A player page (nothing: 400), framing only `frame_origin`.
void send_player(httplib::Response& res, const std::optional<std::string>& page, const std::string& frame_origin);
}  // namespace detail

}  // namespace http_server
