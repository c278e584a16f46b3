#include "youtube_video/youtube_video.h"

#include <algorithm>
#include <vector>

#include "content_hosts/content_hosts.h"
#include "url/url.h"
#include "util/text.h"

namespace youtube_video {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string watch_url(std::string_view id) {
    return "https://" + std::string(content_hosts::kVideoWww) + "/watch?v=" + std::string(id);
}

// The non-empty pieces of a path split at "/".
std::vector<std::string_view> path_pieces(std::string_view path) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > pos) out.push_back(path.substr(pos, end - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

// A blank value (White_Space only, or absent) counts as none; a kept one
// is used untrimmed.
std::optional<std::string_view> non_blank(const std::optional<std::string>& v) {
    if (!v || util::trim_white_space(*v).empty()) return std::nullopt;
    return std::string_view(*v);
}

}  // namespace

bool is_valid_video_id(std::string_view text) {
    return text.size() == 11 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

std::optional<std::string> canonical_youtube_video_url(std::string_view text) {
    namespace hosts = content_hosts;
    auto parsed = url::parse(text);
    if (!parsed.ok() || !parsed->host()) return std::nullopt;
    std::string host = ascii_lower(*parsed->host());
    std::string path = parsed->path();

    if (host == hosts::kVideoShort) {
        std::string_view rest(path);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        std::string_view id = rest.substr(0, rest.find('/'));
        if (is_valid_video_id(id)) return watch_url(id);
        return std::nullopt;
    }
    if (host != hosts::kVideo && host != hosts::kVideoWww && host != hosts::kVideoMobile &&
        host != hosts::kVideoNoCookie && host != hosts::kVideoNoCookieWww)
        return std::nullopt;

    if (path == "/watch" && parsed->query()) {
        for (const auto& [key, value] : url::parse_form(*parsed->query()))
            if (key == "v" && is_valid_video_id(value)) return watch_url(value);
    }
    auto pieces = path_pieces(path);
    if (pieces.size() >= 2 && (pieces[0] == "shorts" || pieces[0] == "embed") && is_valid_video_id(pieces[1]))
        return watch_url(pieces[1]);
    return std::nullopt;
}

std::optional<std::string> build_youtube_oembed_url(std::string_view text) {
    auto canonical = canonical_youtube_video_url(text);
    if (!canonical) return std::nullopt;
    return "https://" + std::string(content_hosts::kVideoWww) + "/oembed?format=json&url=" + url::percent_encode(*canonical);
}

std::string build_youtube_oembed_document(const oembed::OEmbedResponse& response, std::string_view endpoint,
                                          std::string_view canonical) {
    std::string title = util::escape_html(non_blank(response.title).value_or("YouTube Video"));
    std::string author = util::escape_html(non_blank(response.author_name).value_or(""));
    std::string thumbnail = util::escape_html(non_blank(response.thumbnail_url).value_or(""));
    std::string out;
    out += "<!doctype html>\n";
    out += "<html>\n";
    out += "<head>\n";
    out += "  <meta charset=\"utf-8\">\n";
    out += "  <title>" + title + "</title>\n";
    out += "  <link rel=\"alternate\" type=\"application/json+oembed\" href=\"" + util::escape_html(endpoint) + "\">\n";
    out += "</head>\n";
    out += "<body>\n";
    out += "  <article\n";
    out += "    data-farrowlune-youtube-video=\"true\"\n";
    out += "    data-youtube-url=\"" + util::escape_html(canonical) + "\"\n";
    out += "    data-youtube-author=\"" + author + "\"\n";
    out += "    data-youtube-thumbnail=\"" + thumbnail + "\"\n";
    out += "  >\n";
    out += "    <h1>" + title + "</h1>\n";
    out += "  </article>\n";
    out += "</body>\n";
    out += "</html>";
    return out;
}

runtime::Task<std::optional<util::Result<rss::WebpageContent>>> fetch_youtube_video_as_webpage(http::Client client,
                                                                                                std::string url) {
    auto canonical = canonical_youtube_video_url(url);
    if (!canonical) co_return std::nullopt;
    auto endpoint = build_youtube_oembed_url(*canonical);
    if (!endpoint) co_return std::nullopt;
    // The provider allowlist is not consulted: the endpoint is built here.
    auto task = oembed::fetch_oembed(*endpoint, client);
    util::Result<oembed::OEmbedResponse> response = co_await std::move(task);
    if (!response.ok()) co_return util::Result<rss::WebpageContent>(util::err(response.error()));
    rss::WebpageContent page;
    page.html = build_youtube_oembed_document(*response, *endpoint, *canonical);
    page.final_url = *canonical;
    page.oembed_url = *endpoint;
    co_return util::Result<rss::WebpageContent>(std::move(page));
}

}  // namespace youtube_video
