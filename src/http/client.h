#pragma once
// The one HTTP client of the process, on libcurl. Every subsystem that talks
// to the network sends through a Client: http and https only (also across
// redirects), at most 10 redirects, no cookie store, TLS verification always
// on, a connect and a total time limit, and a cap on the body that fails the
// request instead of growing without bound. The status line is checked before
// the body is read, so an error page is never downloaded.
//
// A Client is a cheap, copyable handle; copies share one configuration. send()
// blocks (run it on the blocking pool, or use send_async); any number of
// threads may send at once.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/redact.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace http {

inline constexpr size_t kPageBodyLimit = 32u * 1024 * 1024;  // feeds and pages
inline constexpr size_t kJsonBodyLimit = 4u * 1024 * 1024;   // JSON APIs

// The user agent of the shared client of the application state.
inline constexpr std::string_view kDefaultUserAgent =
    "Farrowlune/1.0 (compatible; +https://farrowlune.app)";
// The user agent of discovery, preview and the video-site resolver.
inline constexpr std::string_view kReaderUserAgent = "Farrowlune/1.0 (RSS Reader)";

struct ClientOptions {
    std::string user_agent = std::string(kDefaultUserAgent);
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{15000};  // the whole exchange, body included
    size_t max_body = kPageBodyLimit;
    long max_redirects = 10;
    // Extra CA bundle (PEM) trusted besides the system store's default; tests
    // point it at a CA made at test time. Verification itself stays on.
    std::optional<std::string> ca_file;
    // "host:port:connect-host:connect-port" routes (tests send a public host
    // name to a loopback server).
    std::vector<std::string> connect_to;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // Per-request overrides of the client's limits.
    std::optional<size_t> max_body;
    std::optional<std::chrono::milliseconds> total_timeout;
    // When false (default) a final status outside 200-299 ends the exchange
    // right after the head: the response carries the status, no body.
    bool read_error_body = false;
    // Refuse to connect to a non-public address (loopback, private,
    // link-local, unique-local, unspecified): for requests whose address
    // comes from outside content, so that it cannot aim the application at
    // local services. Checked on every connection, redirects included; with
    // a proxy from the environment (then the connection check sees only the
    // proxy) the target's resolved addresses are checked before each hop.
    bool public_addresses_only = false;
    // When false, a 3xx ends the exchange as its own response (requests that
    // carry a credential the next host must not see).
    bool follow_redirects = true;
    // Streaming: each piece of a 2xx body goes here as it arrives, on the
    // transfer's own thread (decode and hand on; never block), instead of
    // into Response::body. Returning false ends the transfer; the exchange
    // then fails with FailureKind::Stopped. The body cap does not apply:
    // the sink keeps its own. Error bodies (read_error_body) still collect.
    std::function<bool(std::string_view)> body_sink;
    // The caller's own stop (a time limit abandoning its work): once it is
    // requested the exchange fails at once with FailureKind::Stopped and
    // kCallerStoppedText, and an exchange that has not started never does.
    // The default token never stops.
    std::stop_token stop;
};

struct Response {
    long status = 0;
    std::string effective_url;  // after redirects
    Headers headers;            // of the final response, names lower-cased
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
    std::string content_type() const { return header("content-type").value_or(""); }
};

// Where an exchange failed: before a final response head arrived (connect,
// TLS, time-out, redirects, refused protocol) or while its body was read
// (time-out, size cap, broken connection).
enum class FailedAt { Send, Body };

// What went wrong, for callers that classify failures (the language-model
// errors tell connection failures and time-outs from the rest).
enum class FailureKind {
    Connect,     // refused, unreachable, reset before a response
    Dns,         // the host name did not resolve
    Timeout,     // the connect or the total time limit ran out
    Tls,         // handshake or certificate
    Redirect,    // too many, or to a refused protocol
    Refused,     // refused by us before sending (scheme, header, address guard)
    TooLarge,    // the body cap
    Stopped,     // the exit, or a body sink that wanted no more
    Other,
};

struct Failure {
    FailedAt at = FailedAt::Send;
    // For the user as much as for logs: the URL in it as display_url()
    // shows it; the log pipeline redacts it (redact_urls_in_text).
    std::string message;
    // The final response's status when its head had arrived (FailedAt::Body).
    std::optional<long> status;
    FailureKind kind = FailureKind::Other;
};

class Client {
public:
    explicit Client(ClientOptions options = {});

    const ClientOptions& options() const { return *m_options; }

    // Performs the exchange. A non-2xx status is a Response, not a Failure.
    [[nodiscard]] std::pair<std::optional<Response>, std::optional<Failure>> exchange(const Request& req) const;

    // exchange() folded into a Result: failures as their message text.
    [[nodiscard]] util::Result<Response> send(const Request& req) const;
    [[nodiscard]] util::Result<Response> get(std::string url) const;

    // send() on the blocking pool.
    runtime::Task<util::Result<Response>> send_async(Request req) const;
    // exchange() on the blocking pool.
    runtime::Task<std::pair<std::optional<Response>, std::optional<Failure>>> exchange_async(Request req) const;

private:
    std::shared_ptr<const ClientOptions> m_options;
};

// Test programs only (the driver, test fixtures): routes and a CA file added
// to the options of every Client constructed afterwards, so that public host
// names reach loopback servers with URL, Host and SNI unchanged. Nothing in
// the application calls it.
void set_test_routing(std::vector<std::string> connect_to, std::optional<std::string> ca_file);

// Test programs only: these literal addresses (such as "127.0.0.2") count as
// public for public_addresses_only, so a loopback server can stand for a
// public host. Nothing in the application calls it.
void set_test_public_addresses(std::vector<std::string> addresses);

// Whether an address (numeric IPv4 or IPv6 text) is one that
// public_addresses_only refuses.
bool is_non_public_address(std::string_view address);
// Whether every address the host name (or literal) resolves to is public; a
// name that does not resolve counts as public (nothing is reached).
bool host_resolves_to_public_addresses(std::string_view host);

// The exit's stop (lib::stop_background_work calls it): every transfer in
// progress fails now and every later one before it starts, with
// kStoppedText as its failure; for the rest of the process. Thread-safe.
void stop_transfers();
bool transfers_stopped();
inline constexpr std::string_view kStoppedText = "the transfer was stopped because the application is exiting";
inline constexpr std::string_view kCallerStoppedText = "the transfer was stopped by its caller";
// Makes a libcurl easy handle built outside Client (the updater, the model
// download) end with stop_transfers too; call before curl_easy_perform.
void stop_with_transfers(void* curl_easy);

// "404 Not Found"; "599 <unknown status code>" for codes without a phrase.
std::string status_text(long code);
// The canonical reason phrase, or nullopt.
std::optional<std::string_view> reason_phrase(long code);


}  // namespace http
