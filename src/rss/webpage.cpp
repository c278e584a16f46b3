/*
 * Fetches an article page for the front end and returns it as text with its final address and
 * oEmbed endpoint. The command handler takes the URL from the invocation and hands it to
 * fetch_webpage, which resolves it, offers it to the X and video page builders, checks for
 * restricted hosts and only then makes the plain request. The body goes through decode_page_body
 * before page_oembed_url searches it, since that search works on decoded text. Failures travel
 * back as error results, which the handler turns into an error reply.
 */
#include "rss/webpage.h"

#include "clips/db/clips_state.h"
#include "encoding/encoding.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "oembed/extract.h"
#include "url/url.h"
#include "url_resolver/url_resolver.h"
#include "x_post/x_post.h"
#include "youtube_video/youtube_video.h"

namespace rss {

namespace {

constexpr std::string_view kTarget = "farrowlune::rss";

// The Content-Type lower-cased when it is plain visible ASCII (with spaces
// and tabs); otherwise none at all.
std::string page_content_type(std::optional<std::string_view> value) {
    // An empty result has no "charset=" in it, so the caller goes on to judge the body by its
    // bytes.
    if (!value) return {};
    std::string out(*value);
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        // One byte outside this range discards the whole header, including a charset label that
        // stood before it.
        if (!(b == ' ' || b == '\t' || (b >= 0x21 && b <= 0x7E))) return {};
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Holds the invocation by shared pointer, so it outlives the suspension while the page is fetched.
runtime::Task<lib::Reply> fetch_webpage_command(std::shared_ptr<lib::Invocation> inv) {
    std::string url = inv->get<std::string>("url");
    auto state = inv->state<clips::db::ClipsState>();
    auto task = fetch_webpage(*state->http_client, std::move(url));
    util::Result<WebpageContent> page = co_await std::move(task);
    if (!page.ok()) co_return lib::err_reply(page.error());
    co_return lib::ok_ordered(to_json(*page));
}

}  // namespace

std::string decode_page_body(std::optional<std::string_view> header, std::string_view body) {
    using encoding::Encoding;
    std::string content_type = page_content_type(header);
    // The 8 is the length of "charset=". From "text/html; charset=Shift_JIS; x=1" the lower-cased
    // rest is "shift_jis; x=1", and the cut at ";" leaves "shift_jis" for the label lookup. An
    // unknown label falls through to the checks on the body.
    if (size_t at = content_type.find("charset="); at != std::string::npos) {
        std::string_view rest = std::string_view(content_type).substr(at + 8);
        if (auto known = encoding::for_label(trim_blanks(rest.substr(0, rest.find(';')))))
            return encoding::decode(body, *known).text;
    }
    if (encoding::is_valid_utf8(body)) return std::string(body);
    // Tried after UTF-8 has been ruled out. The result is kept even when malformed, because it is
    // also the last resort when EUC-JP fails as well.
    encoding::Decoded sjis = encoding::decode(body, Encoding::ShiftJis);
    if (!sjis.malformed) return std::move(sjis.text);
    encoding::Decoded eucjp = encoding::decode(body, Encoding::EucJp);
    if (!eucjp.malformed) return std::move(eucjp.text);
    return std::move(sjis.text);
}

std::optional<std::string> page_oembed_url(std::string_view html, std::string_view page_url) {
    auto link = oembed::extract::extract_oembed_link(html);
    if (!link) return std::nullopt;
    // A relative link such as "/oembed?id=1" fails to parse alone and goes on to the base. The
    // page address is parsed only then, so a bad one does not cost the page an absolute link.
    if (auto absolute = url::parse(*link); absolute.ok()) return absolute->href();
    auto base = url::parse(page_url);
    if (!base.ok()) return std::nullopt;
    auto joined = url::parse(*link, &*base);
    if (!joined.ok()) return std::nullopt;
    return joined->href();
}

// Takes the client and the URL by value: the coroutine suspends several times, and references to a
// caller's objects could dangle by then.
runtime::Task<util::Result<WebpageContent>> fetch_webpage(http::Client client, std::string url) {
    // Resolving comes first so that the checks below see the publisher's address. An aggregator
    // link that leads to an X post is then answered as that post.
    auto resolve_task = url_resolver::resolve_url(client, url);
    std::string resolved = co_await std::move(resolve_task);

    // Pages built from a service's own data answer before the refusal below:
    // a page or an error ends the command, nothing goes on to the plain fetch.
    auto x_task = x_post::fetch_x_post_as_webpage(client, resolved);
    std::optional<util::Result<WebpageContent>> x_page = co_await std::move(x_task);
    if (x_page) co_return std::move(*x_page);
    auto video_task = youtube_video::fetch_youtube_video_as_webpage(client, resolved);
    std::optional<util::Result<WebpageContent>> video_page = co_await std::move(video_task);
    if (video_page) co_return std::move(*video_page);

    // A URL that does not parse is logged and still goes on to the request; only a parsed host can
    // lead to the refusal.
    auto parsed = url::parse(resolved);
    if (!parsed.ok()) {
        logging::warn(kTarget, "Failed to parse URL for domain restriction check",
                      {logging::str("error", parsed.error())});
    } else if (parsed->host() && x_post::is_fetch_restricted_host(*parsed->host())) {
        co_return util::err(std::string(x_post::kContentFetchRestrictedError));
    }

    http::Request req;
    req.url = resolved;
    // A 3xx that is not followed (no Location, or redirects off) is still a
    // page: its body is the html.
    req.read_error_body = true;
    auto task = client.exchange_async(std::move(req));
    // The failure must be looked at before resp is dereferenced.
    auto [resp, failure] = co_await std::move(task);
    if (failure) co_return util::err(failure->message);
    // A 404 is worded as a "client" error and a 503 as a "server" error. The message reads
    // effective_url, so this has to stay ahead of the move below.
    if (resp->status >= 400 && resp->status <= 599) {
        const char* kind = resp->status < 500 ? "client" : "server";
        co_return util::err("HTTP status " + std::string(kind) + " error (" + http::status_text(resp->status) +
                            ") for url (" + http::display_url(resp->effective_url) + ")");
    }
    WebpageContent page;
    // Kept in a named variable because decode_page_body receives a view into this string.
    std::optional<std::string> content_type = resp->header("content-type");
    page.html = decode_page_body(content_type ? std::optional<std::string_view>(*content_type) : std::nullopt, resp->body);
    // Relative links of a redirected page belong to the address it came from.
    page.final_url = std::move(resp->effective_url);
    // Needs both fields set above: the decoded html to search and the address after redirects as
    // the base.
    page.oembed_url = page_oembed_url(page.html, page.final_url);
    co_return page;
}

FARROWLUNE_COMMANDS(register_webpage_commands) { table.attach_async("fetch_webpage", fetch_webpage_command); }

}  // namespace rss
