/*
 * Finds the channel id behind a YouTube address and turns it into the feed address. A /channel/
 * address holds the id itself and is answered without network; for a /@ address, resolve fetches
 * the page on the blocking pool and searches its HTML for the id. Both ways check the id before
 * the feed address is built. The client override is shared state and is read and written under its
 * mutex.
 */
#include <mutex>

#include "feed_url_resolver/mod.h"
#include "logging/logging.h"
#include "runtime/runtime.h"
#include "util/recoverable_mutex.h"

namespace feed_url_resolver {

namespace {
constexpr std::string_view kTarget = "farrowlune::feed_url_resolver";

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::mutex g_override_mu;
std::optional<http::Client> g_override;

bool is_id_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }
}  // namespace

namespace youtube {

// channel_feed_url puts the id into the query unescaped, so characters such as & or % have to fail
// here.
bool is_valid_channel_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!(c < 0x80 && is_id_char(c))) return false;
    return true;
}

std::string channel_feed_url(std::string_view channel_id) {
    return "https://" + std::string(kVideoFeedHost) + "/feeds/videos.xml?channel_id=" + std::string(channel_id);
}

// A plain text search, not a JSON parser: only the first match counts, a space after the colon
// prevents a match, and the value ends at the next quote with escapes left as they are. With key
// channelId, "channelId":"UC12" gives UC12.
std::optional<std::string> extract_json_value(std::string_view html, std::string_view key) {
    std::string pattern = "\"" + std::string(key) + "\":\"";
    auto at = html.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    auto start = at + pattern.size();
    auto end = html.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(html.substr(start, end - start));
}

std::optional<std::string> extract_channel_id_from_html(std::string_view html) {
    // A probe whose value is not a well-formed channel id counts as no value.
    if (auto v = extract_json_value(html, "channelId"); v && is_valid_channel_id(*v)) return v;
    // Only the first "/channel/" is looked at; 9 is its length, so p is where the id starts and e
    // stops at the first byte that cannot belong to one. An empty run or one over 64 characters
    // falls through to externalId.
    if (auto at = html.find("/channel/"); at != std::string_view::npos) {
        size_t p = at + 9, e = p;
        while (e < html.size() && static_cast<unsigned char>(html[e]) < 0x80 && is_id_char(html[e])) ++e;
        std::string id(html.substr(p, e - p));
        if (is_valid_channel_id(id)) return id;
    }
    if (auto v = extract_json_value(html, "externalId"); v && is_valid_channel_id(*v)) return v;
    logging::warn(kTarget, "Could not find channel ID in YouTube HTML");
    return std::nullopt;
}

const http::Client& http_client() {
    static const http::Client client([] {
        http::ClientOptions o;
        o.user_agent = std::string(http::kReaderUserAgent);
        return o;
    }());
    return client;
}

void set_http_client_for_testing(std::optional<http::Client> client) {
    std::lock_guard lk(g_override_mu);
    g_override = std::move(client);
}

}  // namespace youtube

bool YoutubeResolver::can_resolve(std::string_view address) {
    auto u = detail::site_url(address, kVideoHost);
    if (!u) return false;
    std::string path = lower(u->path());
    return path.rfind("/channel/", 0) == 0 || path.rfind("/@", 0) == 0;
}

std::optional<std::string> YoutubeResolver::try_resolve_offline(std::string_view address) {
    auto u = detail::site_url(address, kVideoHost);
    if (!u) return std::nullopt;
    std::string path = u->path();
    if (path.rfind("/channel/", 0) != 0) return std::nullopt;
    auto id = extract_path_segment(path, "/channel/");
    if (!id || !youtube::is_valid_channel_id(*id)) return std::nullopt;
    return youtube::channel_feed_url(*id);
}

runtime::Task<util::Result<std::string>> YoutubeResolver::resolve(std::string address) {
    if (auto offline = try_resolve_offline(address)) co_return *offline;
    auto u = detail::site_url(address, kVideoHost);
    if (!u || lower(u->path()).rfind("/@", 0) != 0)
        co_return util::Result<std::string>(util::err("URL does not match YouTube channel pattern"));
    logging::debug(kTarget, "Fetching YouTube page to extract channel ID");
    http::Client client = youtube::http_client();
    {
        // The override is copied under the lock, and the lock is released before the co_await
        // below, so no mutex is held while the coroutine is suspended.
        std::lock_guard lk(g_override_mu);
        if (g_override) client = *g_override;
    }
    http::Request request;
    request.url = address;
    // The job stays a named local because spawn_blocking needs an lvalue, and it works on its own
    // copies of client and request.
    auto work = [client, request] { return client.exchange(request); };
    auto task = runtime::spawn_blocking(work);
    auto [resp, failure] = co_await std::move(task);
    if (failure) {
        if (failure->at == http::FailedAt::Send)
            co_return util::Result<std::string>(util::err("Failed to fetch YouTube page: " + failure->message));
        co_return util::Result<std::string>(util::err(failure->message));
    }
    // An error status comes back as a response, not as a failure, so it is tested before the body
    // is searched.
    if (!resp->success()) co_return util::Result<std::string>(util::err("HTTP error: " + http::status_text(resp->status)));
    auto id = youtube::extract_channel_id_from_html(resp->body);
    if (!id) co_return util::Result<std::string>(util::err("Could not extract channel ID from YouTube page"));
    co_return youtube::channel_feed_url(*id);
}

}  // namespace feed_url_resolver
