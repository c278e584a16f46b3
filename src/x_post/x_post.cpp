#include "x_post/x_post.h"

#include <algorithm>
#include <array>

#include "content_hosts/content_hosts.h"
#include "url/url.h"

namespace x_post {

namespace {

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

}  // namespace x_post
