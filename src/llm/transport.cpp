/*
 * Sends requests to language models through one lazily built client and guards the key on the way.
 * A post first asks whether the key may travel to that URL at all, then copies the caller's
 * settings into a request, awaits the exchange and scrubs what comes back. Scrubbing and the
 * refusal both treat a key of white space as no key.
 */
#include "llm/transport.h"

#include <atomic>

#include "url/url.h"
#include "util/text.h"

namespace llm {

namespace {

std::atomic<int64_t> g_stream_timeout_ms{120000};

// The search resumes behind the inserted text, so a replacement is never scanned again. An empty
// search text would match everywhere and the loop would not end, hence the early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}


// Accepts an IPv6 host with or without brackets, so "[::1]" matches as "::1". The digits-and-dots
// test keeps out names that merely start like an address: "127.example.com" is not loopback.
bool loopback_host(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

const http::Client& http_client() {
    static const http::Client client([] {
        http::ClientOptions o;
        o.user_agent = "Farrowlune/1.0";
        o.connect_timeout = std::chrono::seconds(10);
        o.total_timeout = std::chrono::seconds(30);
        o.max_body = http::kJsonBodyLimit;
        return o;
    }());
    return client;
}

std::chrono::milliseconds stream_timeout() { return std::chrono::milliseconds(g_stream_timeout_ms.load()); }
void set_stream_timeout_for_tests(std::chrono::milliseconds limit) { g_stream_timeout_ms = limit.count(); }

std::string scrub_key(std::string text, std::string_view key) {
    std::string_view trimmed = util::trim_white_space(key);
    if (trimmed.empty()) return text;
    // Longest first, so that the key inside "Bearer {key}" goes with it.
    replace_all(text, "Bearer " + std::string(trimmed), "[REDACTED]");
    // The stored form goes before the trimmed one; otherwise the white space around the key would
    // stay in the text beside the mark.
    if (key != trimmed) replace_all(text, key, "[REDACTED]");
    replace_all(text, trimmed, "[REDACTED]");
    return text;
}

std::optional<std::string> plain_http_key_refusal(std::string_view url_text, std::string_view key) {
    if (util::trim_white_space(key).empty()) return std::nullopt;
    auto u = url::parse(url_text);
    if (!u.ok() || u->scheme() != "http") return std::nullopt;
    std::string host = u->host().value_or("");
    if (loopback_host(host)) return std::nullopt;
    return "Refusing to send an API key over plain http to " + host + "; use https";
}

runtime::Task<Exchanged> post(Post p) {
    // Decided before a request exists, so a refused key never reaches the client. The caller sees
    // an ordinary failure of kind Refused.
    if (auto refusal = plain_http_key_refusal(p.url, p.key)) {
        http::Failure f;
        f.message = *refusal;
        f.kind = http::FailureKind::Refused;
        co_return Exchanged{std::nullopt, std::move(f)};
    }
    http::Request req;
    req.method = p.method;
    req.url = p.url;
    req.headers = std::move(p.headers);
    if (p.method != "GET") req.body = std::move(p.body);
    req.read_error_body = true;
    req.follow_redirects = util::trim_white_space(p.key).empty();
    req.total_timeout = p.timeout;
    req.body_sink = std::move(p.body_sink);
    req.stop = p.stop;
    auto task = http_client().exchange_async(std::move(req));
    auto [resp, failure] = co_await std::move(task);
    if (failure) failure->message = scrub_key(std::move(failure->message), p.key);
    // Only error bodies are scrubbed; the body of a success stays exactly as received.
    if (resp && !resp->success()) resp->body = scrub_key(std::move(resp->body), p.key);
    co_return Exchanged{std::move(resp), std::move(failure)};
}

}  // namespace llm
