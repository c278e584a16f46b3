#include "x_post/x_post.h"

#include <algorithm>
#include <array>

#include "content_hosts/content_hosts.h"
#include "logging/logging.h"
#include "url/url.h"
#include "util/text.h"

namespace x_post {

namespace {

constexpr std::string_view kTarget = "farrowlune::x_post";

constexpr std::string_view kContentFetchIncompleteError =
    "CONTENT_FETCH_RESTRICTED: X post content could not be fetched completely. Open the original post and try again "
    "later.";

constexpr size_t kTitleLimit = 90;
constexpr size_t kTitleKept = 87;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The parsed host in lower case, or nothing (unparsable, or no host).
std::optional<std::string> lower_host(const util::Result<url::Url>& parsed) {
    if (!parsed.ok() || !parsed->host()) return std::nullopt;
    return ascii_lower(*parsed->host());
}

bool is_post_host(std::string_view host) {
    return content_hosts::is_on_domain(host, content_hosts::kXWeb) ||
           content_hosts::is_on_domain(host, content_hosts::kXFormer);
}

}  // namespace

std::optional<std::string> extract_status_id(std::string_view path) {
    std::array<std::string_view, 3> seg;
    size_t found = 0;
    size_t pos = 0;
    while (found < seg.size() && pos <= path.size()) {
        size_t slash = path.find('/', pos);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > pos) seg[found++] = path.substr(pos, end - pos);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    if (found < 3 || seg[1] != "status") return std::nullopt;
    if (!std::all_of(seg[2].begin(), seg[2].end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::string(seg[2]);
}

bool is_x_post_url(std::string_view text) {
    auto parsed = url::parse(text);
    auto host = lower_host(parsed);
    return host && is_post_host(*host) && extract_status_id(parsed->path()).has_value();
}

bool is_x_oembed_url(std::string_view text) {
    auto parsed = url::parse(text);
    auto host = lower_host(parsed);
    if (!host || parsed->scheme() != "https" || parsed->path() != "/oembed") return false;
    return *host == content_hosts::kXPublishWeb || *host == content_hosts::kXPublishFormer;
}

bool is_fetch_restricted_host(std::string_view host) {
    std::string h = ascii_lower(host);
    return is_post_host(h) || content_hosts::is_on_domain(h, content_hosts::kXShortener);
}

std::optional<std::string> status_id_from_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed.ok()) return std::nullopt;
    return extract_status_id(parsed->path());
}

std::optional<std::string> canonical_x_post_url(std::string_view text) {
    auto parsed = url::parse(text);
    auto host = lower_host(parsed);
    if (!host) return std::nullopt;
    std::string path = parsed->path();
    auto id = extract_status_id(path);
    if (!id) return std::nullopt;
    // The handle exactly as written: the first non-empty segment.
    size_t begin = path.find_first_not_of('/');
    std::string handle = path.substr(begin, path.find('/', begin) - begin);
    std::string_view canonical_host =
        host->find(content_hosts::kXFormer) != std::string::npos ? content_hosts::kXFormer : content_hosts::kXWeb;
    return "https://" + std::string(canonical_host) + "/" + handle + "/status/" + *id;
}

std::string x_content_fetch_restricted_error() { return std::string(kContentFetchIncompleteError); }

std::string build_media_html(const XPreloadedMedia& media) {
    std::string alt = util::escape_html(media.ext_alt_text  ? *media.ext_alt_text
                                        : media.display_url ? *media.display_url
                                                            : std::string("X post media"));
    std::string img = "<img src=\"" + util::escape_html(media.media_url_https) + "\" alt=\"" + alt + "\"";
    if (media.width) img += " width=\"" + std::to_string(*media.width) + "\"";
    if (media.height) img += " height=\"" + std::to_string(*media.height) + "\"";
    img += ">";
    if (media.expanded_url)
        return "<figure class=\"tweet-media\"><a href=\"" + util::escape_html(*media.expanded_url) + "\">" + img +
               "</a></figure>";
    return "<figure class=\"tweet-media\">" + img + "</figure>";
}

std::string build_x_preloaded_state_document(const XPreloadedTweet& tweet, std::string_view canonical_url) {
    // Title: counted in Unicode scalar values, so a cut never splits one.
    std::string title = clean_tweet_text(tweet.text);
    if (title.empty()) {
        title = "X Post";
    } else {
        size_t count = 0, cut = 0;
        for (size_t i = 0; i < title.size(); ++count) {
            if (count == kTitleKept) cut = i;
            size_t len = util::utf8_len(title, i);
            i += len ? len : 1;
        }
        if (count > kTitleLimit) title = title.substr(0, cut) + "...";
    }

    std::string author;
    if (tweet.author_name && tweet.screen_name)
        author = "&mdash; " + util::escape_html(*tweet.author_name) + " (@" + util::escape_html(*tweet.screen_name) + ")";
    else if (tweet.author_name)
        author = "&mdash; " + util::escape_html(*tweet.author_name);
    else if (tweet.screen_name)
        author = "&mdash; @" + util::escape_html(*tweet.screen_name);

    std::string text;
    for (char c : util::escape_html(tweet.text)) {
        if (c == '\n') text += "<br>\n";
        else text += c;
    }
    std::string created = tweet.created_at ? util::escape_html(*tweet.created_at) : std::string();
    std::string media;
    for (const auto& m : tweet.media) {
        if (!media.empty()) media += '\n';
        media += build_media_html(m);
    }
    std::string canonical = util::escape_html(canonical_url);

    std::string out;
    out += "<!doctype html>\n";
    out += "<html>\n";
    out += "<head>\n";
    out += "  <meta charset=\"utf-8\">\n";
    out += "  <title>" + util::escape_html(title) + "</title>\n";
    out += "  <link rel=\"canonical\" href=\"" + canonical + "\">\n";
    out += "</head>\n";
    out += "<body>\n";
    out += "  <article data-farrowlune-x-post=\"true\" data-x-post-source=\"graphql\" data-x-post-id=\"" +
           util::escape_html(tweet.id) + "\">\n";
    out += "    <blockquote class=\"twitter-tweet\">\n";
    out += "      <p>" + text + "</p>\n";
    out += "      " + author + "\n";
    out += "      <a href=\"" + canonical + "\">" + created + "</a>\n";
    out += "    </blockquote>\n";
    out += "    " + media + "\n";
    out += "  </article>\n";
    out += "</body>\n";
    out += "</html>";
    return out;
}

runtime::Task<std::optional<util::Result<rss::WebpageContent>>> fetch_x_post_as_webpage(http::Client client,
                                                                                         std::string url) {
    // canonical_x_post_url ignores the host: without this check any site's
    // /{name}/status/{digits} page would be replaced by an X post.
    if (!is_x_post_url(url)) co_return std::nullopt;
    auto canonical = canonical_x_post_url(url);
    if (!canonical) co_return std::nullopt;
    auto status_id = status_id_from_url(*canonical);
    if (!status_id) co_return std::nullopt;
    auto task = fetch_x_graphql_tweet(client, *status_id, *canonical);
    util::Result<XPreloadedTweet> tweet = co_await std::move(task);
    if (!tweet.ok()) {
        // Message only: the attempts' texts mean nothing to the user.
        logging::debug(kTarget, "X post fetch failed before any complete content was saved");
        co_return util::Result<rss::WebpageContent>(util::err(x_content_fetch_restricted_error()));
    }
    rss::WebpageContent page;
    page.html = build_x_preloaded_state_document(*tweet, *canonical);
    page.final_url = *canonical;
    co_return util::Result<rss::WebpageContent>(std::move(page));
}

}  // namespace x_post
