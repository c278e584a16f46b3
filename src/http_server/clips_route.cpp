// POST /clips (a page sent by the browser extension) and GET /clips/check.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "clips/automation/automation.h"
#include "clips/crud.h"
#include "clips/db/retry.h"
#include "clips/feature_embedding.h"
#include "clips/highlights.h"
#include "config/app_config.h"
#include "http_server/routes.h"
#include "http_server/server.h"
#include "lib/sidecar.h"
#include "logging/logging.h"
#include "sanitizer/sanitizer.h"
#include "score_persistence/score_persistence.h"
#include "url/url.h"
#include "util/json_util.h"
#include "util/text.h"

namespace http_server {
namespace {

constexpr std::string_view kTarget = "farrowlune::http_server";
using nlohmann::json;

using detail::refuse;

void reply(httplib::Response& res, int status, const json& body) { detail::reply_json(res, status, body); }

// The body of POST /clips after its types are checked but before its values are. The three plain
// strings are empty when the key is missing or null, and add_clip decides which of them must be
// filled.
struct AddRequest {
    std::string url, title, content;
    std::optional<std::string> og_image, selection, old_url;
    std::optional<int64_t> published_at;
    bool read_later = false, force = false;
};

// A missing key and an explicit null both give nothing; a value of another type throws. The
// message goes to the client as it is: {"title": 5} is answered with "`title` must be a string".
std::optional<std::string> opt_text(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("`") + key + "` must be a string");
    return it->get<std::string>();
}

// Missing and null count as false. Only a JSON boolean is taken, so 1 or "true" throws rather than
// being read as a yes.
bool opt_bool(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw std::invalid_argument(std::string("`") + key + "` must be a boolean");
    return it->get<bool>();
}

AddRequest read_request(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object.
    // Broken JSON, an array and a bare number therefore all end in the same error below.
    json body = json::parse(text, nullptr, false);
    if (!body.is_object()) throw std::invalid_argument("The body must be a JSON object");
    AddRequest r;
    r.url = opt_text(body, "url").value_or("");
    r.title = opt_text(body, "title").value_or("");
    r.content = opt_text(body, "content").value_or("");
    r.og_image = opt_text(body, "ogImage");
    r.selection = opt_text(body, "selection");
    r.old_url = opt_text(body, "oldUrl");
    if (auto it = body.find("publishedAt"); it != body.end() && !it->is_null()) {
        // A number written with a fraction is refused even when it is whole: 5.0 is a float to the
        // JSON library, 5 an integer.
        if (!it->is_number_integer()) throw std::invalid_argument("`publishedAt` must be an integer");
        r.published_at = it->get<int64_t>();
    }
    r.read_later = opt_bool(body, "readLater");
    r.force = opt_bool(body, "force");
    return r;
}

// An absolute http(s) address, or nothing.
std::optional<url::Url> web_address(std::string_view text) {
    auto parsed = url::parse(util::trim_white_space(text));
    // The ok() test has to come first, since the others read the parsed value. The host tests drop
    // addresses that have a web scheme but name no machine.
    if (!parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->host() ||
        parsed->host()->empty())
        return std::nullopt;
    return std::move(parsed).value();
}

// The bridge itself and the sidecar are never saved (nor fetched later).
bool is_own_service(const url::Url& u, uint16_t bridge_port) {
    // Lower-cased so that LOCALHOST matches too. An address without a host becomes "", which
    // equals none of the names, so the answer is false.
    const std::string host = util::ascii_lower(u.host_str().value_or(""));
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
    const auto p = u.port_or_default();
    return p && (*p == bridge_port || *p == sidecar::port());
}

}  // namespace

namespace detail {

// Takes no ticket of the task tracker, because it works on g.state alone and never touches g.app.
// Code added here that needs the App must enter g.tasks first, as add_clip does.
void check_clip(const Guarded& g, const httplib::Request& req, httplib::Response& res) {
    const std::string address = req.has_param("url") ? req.get_param_value("url") : "";
    if (util::trim_white_space(address).empty()) {
        refuse(res, 400, "url is required");
        return;
    }
    auto found = clips::crud::check_clip_exists_internal(g.state, std::string(util::trim_white_space(address)));
    // Two layers: the outer result says whether the lookup worked, the optional inside it whether
    // a clip was found. "Not found" is a normal 200 with a null id.
    if (!found.ok()) {
        logging::error(kTarget, "Clip check failed", {logging::str("error", found.error())});
        refuse(res, 500, "Failed to check clip");
        return;
    }
    reply(res, 200, json{{"exists", found->has_value()}, {"id", found->has_value() ? json(**found) : json(nullptr)}});
}

// Checks the request, takes a ticket, then looks up the address, moves an old clip if asked,
// saves, and starts the follow-up work. Up to the save a database failure is answered with 500.
// After it the clip is stored, so a failed embedding or highlight no longer changes the 200.
void add_clip(const Guarded& g, const httplib::Request& req, httplib::Response& res) {
    AddRequest r;
    try {
        // Whatever read_request throws is the client's mistake, so its text becomes the 400
        // answer.
        r = read_request(req.body);
    } catch (const std::exception& e) {
        refuse(res, 400, e.what());
        return;
    }
    const std::string title(util::trim_white_space(r.title));
    if (title.empty()) {
        refuse(res, 400, "title is required");
        return;
    }
    auto address = web_address(r.url);
    if (!address) {
        refuse(res, 400, "url must be an absolute http(s) address");
        return;
    }
    if (is_own_service(*address, *g.bound)) {
        refuse(res, 403, "This address cannot be saved");
        return;
    }
    // The caller's own text, trimmed, and not a form rebuilt from the parsed address. The lookup,
    // the move and the save all use this one string, so they speak of the same address.
    const std::string url(util::trim_white_space(r.url));
    // The App is reached only while the exit has not closed its tracker.
    auto ticket = g.tasks.enter();
    // The ticket is a local of the whole function, so it covers each later use of the App, down to
    // the profile mark. A refusal here comes before any database work.
    if (!ticket) {
        refuse(res, 503, "The application is exiting");
        return;
    }
    lib::App& app = *g.app;

    // The new address is checked first: a refused save (409) changes nothing,
    // not even the address of the clip at `oldUrl`.
    auto existing = clips::db::run_db_op_retry(g.state, "http_check_exists", [&](clips::db::Connection& conn) {
        return clips::crud::check_clip_exists_internal_core(conn, url);
    });
    if (!existing.ok()) {
        logging::error(kTarget, "Clip check failed", {logging::str("error", existing.error())});
        refuse(res, 500, "Failed to save clip");
        return;
    }
    // Tests whether an id is present, not its value. With force set, an existing clip does not
    // stop the request and is refreshed by the save further down.
    if (*existing && !r.force) {
        reply(res, 409, json{{"id", **existing}});
        return;
    }

    // A page that moved: its clip takes the new address before the save, so
    // the save refreshes it. Only onto a free address: a clip already there
    // (forced) is the one refreshed, and the old one stays where it is.
    if (r.old_url && !util::trim_white_space(*r.old_url).empty()) {
        const std::string old(util::trim_white_space(*r.old_url));
        // The clip found at the new address by now, if any (nothing moved then).
        auto moved = clips::db::run_db_op_retry(g.state, "http_update_old_url", [&](clips::db::Connection& conn)
                                                    -> util::Result<std::optional<int64_t>> {
            // Looked up again although it was checked above: another request may have saved the
            // address since. Doing it in the same database operation as the UPDATE keeps the test
            // next to the change that relies on it.
            TRY_ASSIGN(auto taken, clips::crud::check_clip_exists_internal_core(conn, url));
            // Leaves before the UPDATE. Say clip 7 sits at the old address and clip 9 at the new
            // one: 9 is returned and 7 keeps its address. Were the new address free, 7 would take
            // it and the save would then find 7 there.
            if (taken) return taken;
            TRY_ASSIGN(auto old_id, clips::crud::check_clip_exists_internal_core(conn, old));
            if (old_id)
                TRY_STATUS(conn.execute("UPDATE clips SET url = ?1, updated_at = ?2 WHERE id = ?3", sanitizer::sanitize_url(url),
                                        clips::db::now_unix_secs(), *old_id));
            // Empty means that the new address was free, whether or not a clip was found at the
            // old one. If none was, the save simply goes on with the new address.
            return std::optional<int64_t>();
        });
        if (!moved.ok()) {
            logging::error(kTarget, "Failed to move the clip of the old address", {logging::str("error", moved.error())});
            refuse(res, 500, "Failed to save clip");
            return;
        }
        // Saved meanwhile by another request: refused as above.
        if (*moved && !r.force) {
            reply(res, 409, json{{"id", **moved}});
            return;
        }
    }

    clips::crud::AddClipParams params;
    params.url = url;
    params.title = title;
    params.markdown = r.content;
    params.og_image = r.og_image;
    params.published_at = r.published_at;
    params.read_later = r.read_later;
    auto saved = clips::db::run_db_op_retry(g.state, "http_add_clip",
                                            [&](clips::db::Connection& conn) { return clips::crud::add_clip_core(conn, params); });
    if (!saved.ok()) {
        logging::error(kTarget, "Failed to save clip", {logging::str("error", saved.error())});
        refuse(res, 500, "Failed to save clip");
        return;
    }
    // Done after the save's database operation has ended, as it may block this worker thread for a
    // while. The result is dropped on purpose, since the clip is already stored.
    if (saved->embedding_request) (void)runtime::block_on(clips::crud::complete_embedding_request(g.state, *saved->embedding_request));

    // Sent with the lock released: listeners may read the library.
    app.emit_quietly("clip-added", json{{"id", saved->clip_id}, {"isNew", saved->created}, {"title", title}});
    // Started before the profile mark, whose "user-signals-changed" starts
    // the vault export: that export waits for the clip's jobs to be planned.
    const config::AppConfig cfg = config::load_app_config(app);
    // Depends on the two settings only, not on saved->created, so a refreshed clip goes through
    // the pipeline again as well.
    if (cfg.enable_summary_feature || cfg.enable_perspectives_feature)
        clips::automation::spawn_auto_ai_pipeline(app, g.state, saved->clip_id, cfg.enable_summary_feature,
                                                  cfg.enable_perspectives_feature);
    score_persistence::mark_profile_dirty(app);

    if (r.selection && !util::trim_white_space(*r.selection).empty()) {
        const std::string text(util::trim_white_space(*r.selection));
        auto added = clips::db::run_db_op_retry(g.state, "http_add_highlight", [&](clips::db::Connection& conn) -> util::Status {
            TRY_ASSIGN(auto stored, clips::highlights::add_highlight_core(conn, saved->clip_id, text, 0, 0, clips::db::now_unix_secs()));
            (void)stored;
            return util::ok();
        });
        // Only a warning: the page itself was saved, and an error answer would tell the extension
        // otherwise.
        if (!added.ok()) logging::warn(kTarget, "Failed to store the selection as a highlight", {logging::str("error", added.error())});
    }
    reply(res, 200, json{{"id", saved->clip_id}, {"isNew", saved->created}});
}

}  // namespace detail
}  // namespace http_server
