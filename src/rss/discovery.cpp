// The commands discover_feed and preview_feed.
#include "rss/discovery.h"

#include <map>
#include <optional>

#include "clips/db/clips_state.h"
#include "encoding/encoding.h"
#include "feed_url_resolver/mod.h"
#include "http/client.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "oembed/extract.h"
#include "rss/feed_parser.h"
#include "rss/text.h"
#include "runtime/runtime.h"
#include "url/url.h"
#include "util/json_util.h"
#include "util/text.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using lib::Reply;
using nlohmann::ordered_json;

// Every log line of both commands goes out under this target.
constexpr std::string_view kTarget = "farrowlune::rss";

// One confirmed feed: a value exists only after the address was fetched and its body parsed. The
// url is the address that was probed, not the one redirects led to.
struct DiscoveredFeed {
    std::string url;
    std::optional<std::string> title;
    bool atom = false;
};

ordered_json to_json(const DiscoveredFeed& f) {
    ordered_json j;
    j["url"] = f.url;
    j["title"] = util::json_or_null(f.title);
    j["feedType"] = f.atom ? "atom" : "rss";
    return j;
}

// Changes only A to Z, whatever the locale. Bytes of multi-byte characters pass through, so
// positions found in the text stay valid for the original page.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The next position of `needle` (lower-case ASCII) in `text` from `from`,
// ASCII case ignored.
size_t find_ci(std::string_view text, std::string_view needle, size_t from) {
    // The size test answers early for a text shorter than the needle. The loop bound then keeps
    // text[i + k] inside the text, and a `from` beyond the end simply gives npos.
    if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (lower_ascii(text[i]) != needle[0]) continue;
        size_t k = 1;
        while (k < needle.size() && lower_ascii(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// Tells a complete tag name from a longer one: "<base href" and "<base>" pass, while "<basefont"
// fails on the "f".
bool is_tag_name_end(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The page's first <base href>, resolved against its own address.
std::optional<url::Url> page_base(std::string_view page, const url::Url& page_url) {
    // The step of 5 is the length of "<base", so a rejected match is not found again.
    for (size_t at = find_ci(page, "<base", 0); at != std::string_view::npos; at = find_ci(page, "<base", at + 5)) {
        if (at + 5 >= page.size() || !is_tag_name_end(page[at + 5])) continue;
        size_t end = page.find('>', at);
        // The first real base tag decides. If it is unclosed, has no href or does not parse, the
        // answer is empty and later base tags are not tried; parse_feed_links then falls back to
        // the page's own address.
        if (end == std::string_view::npos) return std::nullopt;
        auto href = oembed::extract::extract_href(page.substr(at, end - at + 1));
        if (!href) return std::nullopt;
        auto joined = url::parse(*href, &page_url);
        if (!joined.ok()) return std::nullopt;
        return *joined;
    }
    return std::nullopt;
}

// The callers test failure first and then read response, so a result without a failure has to
// carry a response.
struct Fetched {
    std::optional<http::Response> response;
    std::optional<http::Failure> failure;
};

// The arguments are taken by value because the coroutine can suspend: references to a caller's
// temporaries could be gone when it resumes.
runtime::Task<Fetched> reader_get(http::Client client, std::string address, bool public_only) {
    http::Request req;
    req.url = std::move(address);
    req.headers.emplace_back("User-Agent", std::string(http::kReaderUserAgent));
    req.public_addresses_only = public_only;
    auto task = client.exchange_async(std::move(req));
    auto [resp, failure] = co_await std::move(task);
    co_return Fetched{std::move(resp), std::move(failure)};
}

// Nothing for every failure: transport, status, body, parse.
runtime::Task<std::optional<DiscoveredFeed>> try_parse_as_feed(http::Client client, std::string address,
                                                               bool public_only) {
    auto task = reader_get(client, address, public_only);
    Fetched got = co_await std::move(task);
    if (got.failure || !got.response || !got.response->success()) co_return std::nullopt;
    // The parser gets the address after redirects along with the body, while the result below
    // keeps the address that was asked for.
    auto parsed = parse_feed(got.response->body, got.response->effective_url);
    if (!parsed.ok()) co_return std::nullopt;
    co_return DiscoveredFeed{address, parsed->title, parsed->format == FeedFormat::Atom};
}

// A failure while reading the body shows its own message alone. Any other gets the prefix: "Failed
// to fetch page: " with "timed out" becomes "Failed to fetch page: timed out".
std::string fetch_failure_text(const http::Failure& f, std::string_view prefix) {
    return f.at == http::FailedAt::Body ? f.message : std::string(prefix) + f.message;
}

// Whether a page at this address may announce feeds on non-public hosts:
// only when it is itself on one.
bool page_is_on_non_public_host(const std::string& address) {
    auto u = url::parse(address);
    // An address that does not parse or has no host counts as public, which makes discover_feed
    // restrict the probes, the stricter of the two outcomes.
    if (!u.ok() || !u->host()) return false;
    return !http::host_resolves_to_public_addresses(*u->host());
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Reply> discover_feed(std::shared_ptr<lib::Invocation> inv) {
    // Trimming comes before the empty check, so an address of spaces alone gets the "cannot be
    // empty" message and not a parse error.
    std::string address(util::trim_white_space(inv->get<std::string>("url")));
    auto state = inv->state<ClipsState>();
    http::Client client = *state->http_client;
    if (address.empty()) co_return lib::err_reply("URL cannot be empty");
    auto parsed = url::parse(address);
    if (!parsed.ok()) co_return lib::err_reply("Invalid URL: " + parsed.error());

    // This probe swallows every failure, since an ordinary web page is expected to fail as a feed.
    // The same address is then fetched again as a page, and that second request is the one whose
    // errors reach the caller.
    auto self_probe = try_parse_as_feed(client, address, false);
    std::optional<DiscoveredFeed> itself = co_await std::move(self_probe);
    if (itself) {
        logging::info(kTarget, "URL is already a valid feed", {logging::str("url", address)});
        ordered_json list = ordered_json::array();
        list.push_back(to_json(*itself));
        co_return lib::ok_ordered(std::move(list));
    }

    auto page_task = reader_get(client, address, false);
    Fetched page = co_await std::move(page_task);
    if (page.failure) co_return lib::err_reply(fetch_failure_text(*page.failure, "Failed to fetch page: "));
    if (!page.response->success()) co_return lib::err_reply("HTTP error: " + http::status_text(page.response->status));
    std::string text = encoding::decode_body_text(page.response->content_type(), page.response->body);
    // Relative links resolve against the address after redirects. The parsed input stands in when
    // the response names none.
    std::string page_url = page.response->effective_url.empty() ? parsed->href() : page.response->effective_url;

    std::vector<std::string> candidates = parse_feed_links(text, page_url);
    // The check resolves a host name, which can block, so it runs through spawn_blocking. The
    // lambda owns a copy of the address for that other thread.
    auto locality = [page_url] { return page_is_on_non_public_host(page_url); };
    auto locality_task = runtime::spawn_blocking(locality);
    // A page on a public host must not steer requests to private ones, so its candidates are
    // fetched with public addresses only. A page that is itself on a non-public host may announce
    // neighbours there.
    bool guarded = !co_await std::move(locality_task);
    // Keeps failed probes too, as empty values. A repeated candidate therefore costs no second
    // request, and a failure uses up one of the allowed probes.
    std::map<std::string, std::optional<DiscoveredFeed>> probed;
    std::vector<DiscoveredFeed> found;
    for (const std::string& candidate : candidates) {
        auto it = probed.find(candidate);
        if (it == probed.end()) {
            // Skips instead of stopping: with 20 distinct candidates probed, a 21st new one is
            // passed over, but a later repeat of the first is still answered from the map.
            if (probed.size() >= kMaxDiscoveryProbes) continue;
            auto probe = try_parse_as_feed(client, candidate, guarded);
            std::optional<DiscoveredFeed> feed = co_await std::move(probe);
            it = probed.emplace(candidate, std::move(feed)).first;
        }
        // Follows candidate order and copies from the map, so a feed announced twice is listed
        // twice.
        if (it->second) found.push_back(*it->second);
    }

    // The resolver is asked only when the page yielded nothing, and it gets the address the user
    // gave. Its answer must still parse as a feed to be listed; if it doesn't, the reply is a
    // successful empty list.
    if (found.empty()) {
        auto resolve_task = feed_url_resolver::try_resolve(address);
        std::optional<std::string> resolved = co_await std::move(resolve_task);
        if (resolved) {
            logging::debug(kTarget, "Trying Feed URL Resolver fallback", {logging::str("url", *resolved)});
            auto probe = try_parse_as_feed(client, *resolved, false);
            std::optional<DiscoveredFeed> feed = co_await std::move(probe);
            if (feed) {
                found.push_back(std::move(*feed));
                logging::info(kTarget, "Feed discovered via Feed URL Resolver", {logging::str("url", *resolved)});
            }
        }
    }
    logging::info(kTarget, "Feed discovery completed (web standard mode)",
                  {logging::num("found", static_cast<uint64_t>(found.size()))});
    ordered_json list = ordered_json::array();
    for (const auto& f : found) list.push_back(to_json(f));
    co_return lib::ok_ordered(std::move(list));
}

runtime::Task<Reply> preview_feed(std::shared_ptr<lib::Invocation> inv) {
    std::string address(util::trim_white_space(inv->get<std::string>("url")));
    auto state = inv->state<ClipsState>();
    http::Client client = *state->http_client;
    if (address.empty()) co_return lib::err_reply("URL cannot be empty");

    auto task = reader_get(client, address, false);
    Fetched got = co_await std::move(task);
    if (got.failure) co_return lib::err_reply(fetch_failure_text(*got.failure, "Failed to fetch feed: "));
    if (!got.response->success()) co_return lib::err_reply("HTTP error: " + http::status_text(got.response->status));
    auto feed = parse_feed(got.response->body, got.response->effective_url);
    if (!feed.ok()) co_return lib::err_reply("Failed to parse feed: " + feed.error());

    // Strict decoding may refuse a text. The undecoded text is then shown, so a title is never
    // lost to a malformed entity, and an absent value stays absent.
    auto decoded = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        auto d = decode_html_entities_strict(*text);
        return d ? *d : *text;
    };
    ordered_json reply;
    reply["title"] = util::json_or_null(decoded(feed->title));
    reply["description"] = util::json_or_null(decoded(feed->description));
    reply["siteUrl"] = feed->links.empty() ? ordered_json(nullptr) : ordered_json(feed->links.front().href);
    reply["iconUrl"] = util::json_or_null(feed->icon);
    ordered_json items = ordered_json::array();
    // Stops at five entries or the end of the feed: 12 entries give 5 items, 3 give 3.
    for (size_t i = 0; i < feed->entries.size() && i < 5; ++i) {
        const FeedEntry& e = feed->entries[i];
        ordered_json item;
        // The dereference relies on decoded returning a value whenever its input has one.
        item["title"] = e.title ? *decoded(e.title) : std::string("(Untitled)");
        item["url"] = e.links.empty() ? ordered_json(nullptr) : ordered_json(e.links.front().href);
        // The publication time wins, the update time stands in, and with neither the field is
        // null.
        std::optional<int64_t> at = e.published ? e.published : e.updated;
        item["publishedAt"] = util::json_or_null(at);
        items.push_back(std::move(item));
    }
    // Counted before the move, which leaves items without its entries for the log line below.
    size_t count = items.size();
    reply["items"] = std::move(items);
    logging::info(kTarget, "Previewed feed",
                  {logging::boolean("has_title", feed->title.has_value()), logging::num("item_count", static_cast<uint64_t>(count))});
    co_return lib::ok_ordered(std::move(reply));
}
#pragma GCC diagnostic pop

}  // namespace

std::vector<std::string> parse_feed_links(std::string_view page, std::string_view base_text) {
    std::vector<std::string> out;
    auto page_url = url::parse(base_text);
    std::optional<url::Url> base;
    // The base is chosen in steps: the page's base tag, then the page's address, and if that
    // address does not parse, only its raw text for the plain joining further down.
    if (page_url.ok()) base = page_base(page, *page_url);
    if (!base && page_url.ok()) base = *page_url;
    std::string base_str = base ? base->href() : std::string(base_text);

    size_t pos = 0;
    for (;;) {
        size_t start = find_ci(page, "<link", pos);
        if (start == std::string_view::npos) break;
        size_t end = page.find('>', start);
        if (end == std::string_view::npos) break;
        std::string_view tag = page.substr(start, end - start + 1);
        // The search resumes after the closing bracket, so no tag is read twice. An unclosed last
        // tag ends the scan.
        pos = end + 1;
        bool typed = tag.find("application/rss+xml") != std::string_view::npos ||
                     tag.find("application/atom+xml") != std::string_view::npos;
        if (!typed || tag.find("alternate") == std::string_view::npos) continue;
        auto href = oembed::extract::extract_href(tag);
        if (!href) continue;
        // An absolute address is kept exactly as written, without the normalisation that href()
        // applies to joined ones.
        if (url::parse(*href).ok()) {
            out.push_back(*href);
            continue;
        }
        std::optional<std::string> joined;
        if (base)
            if (auto j = url::parse(*href, &*base); j.ok()) joined = j->href();
        // Plain text joining for when no URL join worked. With the base text "page", both "/a.xml"
        // and "a.xml" become "page/a.xml". The empty check has to come before front().
        if (!joined) joined = !href->empty() && href->front() == '/' ? base_str + *href : base_str + "/" + *href;
        out.push_back(std::move(*joined));
    }
    return out;
}

// Both handlers are coroutines that wait on the network, hence attach_async.
FARROWLUNE_COMMANDS(register_discovery_commands) {
    table.attach_async("discover_feed", discover_feed);
    table.attach_async("preview_feed", preview_feed);
}

}  // namespace rss
