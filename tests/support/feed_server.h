#pragma once
// Loopback HTTP servers for network tests: a route table (body, status,
// content type, delay before the head, drip rate of the body, redirect
// target) served to GET and POST alike, a request log with headers, bodies,
// times and the in-flight count; a port that never accepts (for the connect
// timeout); a TLS variant with a certificate authority made at test time,
// whose certificate may also name public hosts that the tests map to it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_support {

struct Route {
    int status = 200;
    std::string content_type = "application/rss+xml";
    std::string body;
    std::chrono::milliseconds delay{0};  // before the response head; cut short when the server stops
    // When set, the body is sent `drip_bytes` at a time with this pause.
    std::optional<std::chrono::milliseconds> drip_every;
    size_t drip_bytes = 1;
    std::optional<std::string> location;  // sets the Location header
    std::map<std::string, std::string> headers;  // further response headers
    // Endless body: repeats `body` until the client goes away.
    bool endless = false;
    // Chunked body sent as exactly these pieces (each its own write), with
    // `chunk_pause` before each one; `body` is then unused.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_pause{0};
    // After the pieces (or half of `body`) the connection is dropped: the
    // body breaks off.
    bool break_off = false;
    // Content-Length announced larger than `body`, which is sent whole
    // before the connection closes: a body shorter than its length.
    std::optional<size_t> announced_length;
};

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw, without "?"
    std::map<std::string, std::string> headers;
    std::string body;
    std::chrono::steady_clock::time_point at;
    // When the handler was done (after the delay; the response is written
    // right after); unset while it runs.
    std::optional<std::chrono::steady_clock::time_point> ended;
};

class FeedServer {
public:
    // Plain HTTP on 127.0.0.1, or HTTPS when cert/key files are given.
    // `workers` bounds the requests served at once (0: the library's default,
    // about one per core); tests of many parallel transfers raise it.
    FeedServer();
    explicit FeedServer(size_t workers);
    // Plain HTTP on another loopback address, such as 127.0.0.2.
    explicit FeedServer(std::string bind_address, size_t workers = 0);
    FeedServer(const std::filesystem::path& cert, const std::filesystem::path& key);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;

    void route(const std::string& path, Route r);
    // Replies in sequence for one method and path: the n-th such request
    // gets the n-th route, the last one repeating. Takes precedence over
    // route() for that method.
    void script(const std::string& method, const std::string& path, std::vector<Route> replies);
    int port() const { return m_port; }
    std::string url(const std::string& path) const;

    std::vector<LoggedRequest> requests() const;
    size_t hits(const std::string& path) const;
    int in_flight() const { return m_in_flight.load(); }
    int max_in_flight() const { return m_max_in_flight.load(); }

private:
    void start(size_t workers);
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_tls = false;
    std::string m_address = "127.0.0.1";
    mutable std::mutex m_mu;
    std::condition_variable m_stopping_cv;
    bool m_stopping = false;
    std::map<std::string, Route> m_routes;
    std::map<std::pair<std::string, std::string>, std::vector<Route>> m_scripts;
    std::map<std::pair<std::string, std::string>, size_t> m_script_next;
    std::vector<LoggedRequest> m_log;
    std::atomic<int> m_in_flight{0};
    std::atomic<int> m_max_in_flight{0};
};

// A listening socket whose accept queue is full, so a new connection attempt
// is never answered (SYNs are dropped) until the client gives up.
class NeverAcceptingPort {
public:
    NeverAcceptingPort();
    ~NeverAcceptingPort();
    int port() const { return m_port; }

private:
    int m_listen = -1;
    std::vector<int> m_fillers;
    int m_port = 0;
};

// A CA and a server certificate for "localhost" / 127.0.0.1 (and the extra
// DNS names, such as public hosts routed to the server) signed by it,
// written as PEM files into `dir`.
struct TestPki {
    std::filesystem::path ca_cert, server_cert, server_key;
};
TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& extra_dns_names = {});

// "host:port:127.0.0.1:server-port": the route that sends a public host's
// requests to a loopback server (http::ClientOptions::connect_to).
std::string route_to(const std::string& host, int port, int server_port);

// Clears http_proxy, https_proxy, all_proxy, no_proxy (both cases) for the
// lifetime of the object.
class ScopedNoProxy {
public:
    ScopedNoProxy();
    ~ScopedNoProxy();

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace testing_support
