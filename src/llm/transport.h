#pragma once
// How every language-model request leaves the process: the one shared HTTP
// client, and a POST that keeps the API key safe. A key is refused over
// plain http to anything but loopback, a keyed request never follows a
// redirect (libcurl would hand the key headers to the next host), and the
// key is scrubbed from every failure text and error body before anyone
// sees them. Any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/client.h"
#include "runtime/runtime.h"

namespace llm {

// "Farrowlune/1.0", 10 s to connect, 30 s for a request without its own
// limit, JSON-sized bodies. Built on first use; shared by every request.
const http::Client& http_client();

// The limit of a streamed request (120 s); tests shorten it.
std::chrono::milliseconds stream_timeout();
void set_stream_timeout_for_tests(std::chrono::milliseconds limit);

// The text with the key (as stored and trimmed) and "Bearer {key}" replaced
// by "[REDACTED]". An empty key changes nothing.
std::string scrub_key(std::string text, std::string_view key);

// The refusal of a key sent over plain http to a host that is not loopback
// (127.0.0.0/8, ::1, localhost), or nothing.
std::optional<std::string> plain_http_key_refusal(std::string_view url, std::string_view key);

struct Post {
    std::string method = "POST";  // "GET" for the model lists
    std::string url;
    http::Headers headers;
    std::string body;
    std::string key;  // the credential inside the headers or URL; "" for none
    std::optional<std::chrono::milliseconds> timeout;
    std::function<bool(std::string_view)> body_sink;
    std::stop_token stop;  // a caller's stop (http::Request::stop)
};

struct Exchanged {
    std::optional<http::Response> response;
    std::optional<http::Failure> failure;
};

// Sends through http_client(); an error status's body is read (and
// scrubbed), a 2xx body streams to the sink when one is given.
runtime::Task<Exchanged> post(Post p);

// "API Error 401 Unauthorized: {body}"-style status text of a response.
inline std::string status_text(const http::Response& r) { return http::status_text(r.status); }

}  // namespace llm
