/*
 * Turns requests on the application's own scheme into embedded files and the headers that go with
 * them. A request URI is reduced to its path, the path is matched to a file through the caller's
 * `exists` test, and that file's name then decides the content type. The functions share no
 * mutable state and can be used in any order, but response_headers needs the resolved path: a
 * route such as "/settings" has no extension to judge by.
 */
#include "platform/assets.h"

#include <cctype>

#include <brotli/decode.h>

namespace platform {

std::string app_url(std::string_view route) {
    std::string r(route);
    if (r.empty() || r[0] != '/') r.insert(r.begin(), '/');
    return std::string(kAppOrigin) + r;
}

bool is_app_origin(std::string_view uri) {
    std::string_view origin = kAppOrigin;
    if (uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

std::string request_path(std::string_view uri) {
    auto scheme_end = uri.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
    auto slash = rest.find('/');
    if (scheme_end != std::string_view::npos) rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    auto cut = rest.find_first_of("?#");
    rest = rest.substr(0, cut);
    if (rest.empty()) return "/";
    return std::string(rest);
}

std::optional<std::string> resolve_asset(std::string_view path, const std::function<bool(std::string_view)>& exists) {
    std::string p = path.empty() ? "/" : std::string(path);
    if (p == "/") p = "/index.html";
    if (p.find("/../") != std::string::npos || p.find("\\") != std::string::npos) return std::nullopt;
    if (exists(p)) return p;
    auto last = p.substr(p.rfind('/') + 1);
    // "/settings" falls back to the index page, while a missing "/assets/x.js" gives nothing, so a
    // script request is not answered with HTML.
    if (last.find('.') == std::string::npos && exists("/index.html")) return std::string("/index.html");
    return std::nullopt;
}

std::string content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, const char*> types[] = {
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
        {"json", "application/json"}, {"map", "application/json"}, {"svg", "image/svg+xml"},
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"wasm", "application/wasm"}, {"txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [e, t] : types)
        if (ext == e) return t;
    // With the nosniff header browsers do not guess, so a script type missing from the table would
    // not run.
    return "application/octet-stream";
}

// A directive named here replaces default-src for its kind instead of adding to it, which is why
// each repeats 'self'. script-src allows no inline scripts.
std::string content_security_policy() {
    std::string self_and_app = std::string("'self' ") + kAssetScheme + ":";
    return "default-src " + self_and_app +
           "; connect-src " + self_and_app + " http: https: ws: wss:" +
           "; font-src 'self' data:" +
           "; frame-src 'self' http://127.0.0.1:8765 http://localhost:8765 https:" +
           "; img-src " + self_and_app + " data: blob: http: https:" +
           "; media-src 'self' data: blob: http: https:" +
           "; object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; base-uri 'self'";
}

std::vector<std::pair<std::string, std::string>> response_headers(std::string_view path) {
    return {{"Content-Type", content_type_for(path)},
            {"Content-Security-Policy", content_security_policy()},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-cache"}};
}

util::Result<std::string> brotli_decompress(const unsigned char* data, size_t size, size_t expected_size) {
    std::string out(expected_size, '\0');
    size_t out_size = expected_size;
    auto r = BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
    // out_size goes in as the capacity and comes back as the bytes written. With 100 expected, a
    // 120-byte result fails in the decoder and a 90-byte one fails the comparison.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size)
        return util::err("embedded asset is not valid brotli data");
    return out;
}

}  // namespace platform
