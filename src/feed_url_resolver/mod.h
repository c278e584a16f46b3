#pragma once
// Turns the address of a page a user knows (a video channel, a forum
// community, a blog writer's page) into the address of its feed. Sites are
// recognised by the parsed host (the site or a subdomain) and a path prefix
// only, never by text elsewhere in the address. The offline stage needs no
// network; only a video-site handle address (/@name) fetches its page.
// Stateless apart from the video resolver's HTTP client; safe from any task.

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "runtime/runtime.h"
#include "url/url.h"
#include "util/result.h"

namespace feed_url_resolver {

inline constexpr std::string_view kVideoHost = "youtube.com";
inline constexpr std::string_view kVideoFeedHost = "www.youtube.com";
inline constexpr std::string_view kForumHost = "reddit.com";
inline constexpr std::string_view kBlogHost = "note.com";

// The feed address, or nothing; never fails. The input is trimmed first.
runtime::Task<std::optional<std::string>> try_resolve(std::string address);
// The offline stage alone.
std::optional<std::string> try_resolve_offline(std::string_view address);

// The text after the first `marker` up to "/" or "?" (or the end); nothing
// when that is empty.
std::optional<std::string> extract_path_segment(std::string_view text, std::string_view marker);

namespace detail {
// The address parsed when it is http(s) on `site` or one of its subdomains.
std::optional<url::Url> site_url(std::string_view address, std::string_view site);
// Letters, digits (Unicode) and "_" only.
bool is_valid_name(std::string_view name);
}  // namespace detail

struct YoutubeResolver {
    static bool can_resolve(std::string_view address);
    static std::optional<std::string> try_resolve_offline(std::string_view address);
    static runtime::Task<util::Result<std::string>> resolve(std::string address);
};

struct RedditResolver {
    static bool can_resolve(std::string_view address);
    static std::optional<std::string> try_resolve_offline(std::string_view address);
    static runtime::Task<util::Result<std::string>> resolve(std::string address);
};

struct NoteResolver {
    static bool can_resolve(std::string_view address);
    static std::optional<std::string> get_valid_username(std::string_view address);
    static runtime::Task<util::Result<std::string>> resolve(std::string address);
};

namespace youtube {
// Channel ids as the feed endpoint takes them: [A-Za-z0-9_-]{1,64}.
bool is_valid_channel_id(std::string_view id);
std::optional<std::string> extract_channel_id_from_html(std::string_view html);
std::optional<std::string> extract_json_value(std::string_view html, std::string_view key);
std::string channel_feed_url(std::string_view channel_id);
// The resolver's own client (user agent "Farrowlune/1.0 (RSS Reader)").
const http::Client& http_client();
// Tests route the video site to a loopback server through this.
void set_http_client_for_testing(std::optional<http::Client> client);
}  // namespace youtube

namespace reddit {
std::optional<std::string> extract_subreddit_name(std::string_view path);
}

}  // namespace feed_url_resolver
