#include "http/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <variant>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "runtime/runtime.h"

#include "url/url.h"

namespace http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Per-exchange state shared with the libcurl callbacks.
struct Exchange {
    CURL* easy = nullptr;
    size_t max_body = 0;
    bool read_error_body = false;
    bool follow = true;

    Headers block;          // headers of the response being received
    bool block_has_location = false;
    bool head_done = false;  // the final response's head has arrived
    long status = 0;
    Headers final_headers;
    std::string body;
    bool stopped_for_status = false;
    bool over_limit = false;
    bool public_only = false;
    // Through a proxy the connection check sees only the proxy, so the
    // target of each hop is resolved and checked first.
    bool proxied = false;
    bool refused_address = false;  // the guard stopped a connection or hop
    const std::function<bool(std::string_view)>* sink = nullptr;
    bool sink_stopped = false;  // the sink wanted no more
};

struct PublicAllowance {
    std::mutex mu;
    std::vector<std::string> addresses;
};

PublicAllowance& public_allowance() {
    static PublicAllowance a;
    return a;
}

bool allowed_as_public(const std::string& text) {
    PublicAllowance& a = public_allowance();
    std::lock_guard lk(a.mu);
    return std::find(a.addresses.begin(), a.addresses.end(), text) != a.addresses.end();
}

bool non_public_v4(const uint8_t* b) {
    return b[0] == 0 || b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

// The sockaddr's address as text and whether the guard refuses it.
bool refuses_sockaddr(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {0};
    bool non_public = true;  // anything but IPv4 and IPv6 is refused
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        non_public = non_public_v4(reinterpret_cast<const uint8_t*>(&in->sin_addr));
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const uint8_t* b = in6->sin6_addr.s6_addr;
        static const uint8_t zero[16] = {0};
        bool mapped = std::equal(b, b + 10, zero) && b[10] == 0xFF && b[11] == 0xFF;
        if (mapped) non_public = non_public_v4(b + 12);
        else
            non_public = std::equal(b, b + 15, zero) /* :: and ::1 */ || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||
                         (b[0] & 0xFE) == 0xFC;
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return non_public && !allowed_as_public(text);
}

// Every address the host resolves to is public (a numeric host included).
bool host_is_public(const std::string& host) {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return true;  // the connection will fail anyway
    bool ok = true;
    for (addrinfo* a = res; a; a = a->ai_next)
        if (refuses_sockaddr(a->ai_addr)) ok = false;
    freeaddrinfo(res);
    return ok;
}

bool url_host_is_public(std::string_view url_text) {
    auto u = url::parse(url_text);
    if (!u.ok() || !u->host()) return false;
    return host_is_public(*u->host());
}

// Whether the Location of the response head being received leads to public
// addresses only. libcurl offers the next address (CURLINFO_REDIRECT_URL)
// only while it does not follow redirects itself, so the header is resolved
// here against the address that answered.
bool redirect_target_is_public(const Exchange& ex) {
    std::string location;
    for (const auto& [name, value] : ex.block)
        if (name == "location") location = value;
    char* current = nullptr;
    curl_easy_getinfo(ex.easy, CURLINFO_EFFECTIVE_URL, &current);
    auto base = url::parse(current ? current : "");
    if (!base.ok()) return false;
    auto next = url::parse(location, &*base);
    return next.ok() && url_host_is_public(next->href());
}

// Whether libcurl may send through a proxy from the environment.
bool proxy_configured() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

// The stoppable socket of every transfer (below).
curl_socket_t open_socket(void*, curlsocktype purpose, curl_sockaddr* a);

curl_socket_t open_guarded_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->public_only && refuses_sockaddr(&address->addr)) {
        ex->refused_address = true;
        return CURL_SOCKET_BAD;
    }
    return open_socket(nullptr, purpose, address);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        ex->block.clear();
        ex->block_has_location = false;
        return size * n;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return size * n;  // interim (100 Continue)
        bool redirect = code >= 300 && code < 400 && ex->block_has_location && ex->follow;
        if (redirect && ex->proxied && !redirect_target_is_public(*ex)) {
            ex->refused_address = true;
            return 0;
        }
        if (!redirect) {
            ex->head_done = true;
            ex->status = code;
            ex->final_headers = ex->block;
            if (!(code >= 200 && code <= 299) && !ex->read_error_body) {
                // Refuse the body of an error answer before it is read.
                ex->stopped_for_status = true;
                return 0;
            }
            curl_off_t announced = -1;
            curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0 && static_cast<uint64_t>(announced) > ex->max_body) {
                ex->over_limit = true;
                return 0;
            }
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name = lower(std::string(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "location") ex->block_has_location = true;
        ex->block.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * n;
    if (!ex->head_done) {
        // A body without a finished head (HTTP/0.9-like); count it as final.
        ex->head_done = true;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &ex->status);
    }
    if (ex->sink && *ex->sink && ex->status >= 200 && ex->status <= 299) {
        if (!(*ex->sink)(std::string_view(data, len))) {
            ex->sink_stopped = true;
            return 0;
        }
        return len;
    }
    if (ex->body.size() + len > ex->max_body) {
        ex->over_limit = true;
        return 0;
    }
    ex->body.append(data, len);
    return len;
}

// The sockets of every transfer in progress, so that the exit can end them
// at once: libcurl waits up to a second between looks at a progress
// callback while a server is silent, but a shut-down socket wakes its poll
// now. Sockets are opened and closed under the lock, so a number is never
// shut down after it was closed and handed to someone else.
struct LiveSockets {
    std::mutex mu;
    std::unordered_set<curl_socket_t> fds;
    std::atomic<bool> stopped{false};
};

LiveSockets& live_sockets() {
    static auto* l = new LiveSockets();  // used until the process ends
    return *l;
}

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
    auto& l = live_sockets();
    std::lock_guard lk(l.mu);
    if (l.stopped) return CURL_SOCKET_BAD;
    curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) l.fds.insert(fd);
    return fd;
}

int close_socket(void*, curl_socket_t fd) {
    auto& l = live_sockets();
    std::lock_guard lk(l.mu);
    l.fds.erase(fd);
    return close(fd);
}

// A socket opened just before the stop may connect after its shutdown; this
// ends such a transfer at libcurl's next look. `data` is the transfer's own
// stop flag (a caller's stop), or null.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (transfers_stopped()) return 1;
    auto* caller_stop = static_cast<const std::atomic<bool>*>(data);
    return caller_stop && caller_stop->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void stop_with_transfers(void* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
}

void stop_transfers() {
    auto& l = live_sockets();
    std::lock_guard lk(l.mu);
    l.stopped = true;
    for (curl_socket_t fd : l.fds) shutdown(fd, SHUT_RDWR);
}

bool transfers_stopped() { return live_sockets().stopped.load(); }

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

namespace {

struct TestRouting {
    std::mutex mu;
    std::vector<std::string> connect_to;
    std::optional<std::string> ca_file;
};

TestRouting& test_routing() {
    static TestRouting r;
    return r;
}

ClientOptions with_test_routing(ClientOptions o) {
    TestRouting& r = test_routing();
    std::lock_guard lk(r.mu);
    o.connect_to.insert(o.connect_to.end(), r.connect_to.begin(), r.connect_to.end());
    if (!o.ca_file && r.ca_file) o.ca_file = r.ca_file;
    return o;
}

}  // namespace

void set_test_public_addresses(std::vector<std::string> addresses) {
    PublicAllowance& a = public_allowance();
    std::lock_guard lk(a.mu);
    a.addresses = std::move(addresses);
}

bool is_non_public_address(std::string_view address) {
    std::string text(address);
    sockaddr_in in{};
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        return refuses_sockaddr(reinterpret_cast<const sockaddr*>(&in));
    }
    if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        return refuses_sockaddr(reinterpret_cast<const sockaddr*>(&in6));
    }
    return false;
}

bool host_resolves_to_public_addresses(std::string_view host) { return host_is_public(std::string(host)); }

void set_test_routing(std::vector<std::string> connect_to, std::optional<std::string> ca_file) {
    TestRouting& r = test_routing();
    std::lock_guard lk(r.mu);
    r.connect_to = std::move(connect_to);
    r.ca_file = std::move(ca_file);
}

Client::Client(ClientOptions options)
    : m_options(std::make_shared<const ClientOptions>(with_test_routing(std::move(options)))) {
    global_init();
}

namespace {

using Outcome = std::pair<std::optional<Response>, std::optional<Failure>>;

// One exchange made ready for libcurl: the easy handle and everything its
// options point at, kept at one address until the transfer is cleaned up.
// The blocking and the awaitable form both start from prepare() and end in
// finish(), so set-up, caps and failure texts cannot drift apart.
struct Transfer {
    std::shared_ptr<const ClientOptions> options;  // keeps the strings libcurl was given alive
    std::unique_ptr<CURL, EasyDeleter> easy;
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string target;
    std::string shown;
    std::optional<std::string> body;
    std::unique_ptr<curl_slist, SlistDeleter> routes;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::function<bool(std::string_view)> sink;  // Request::body_sink, kept for the transfer
    // Set by the caller's stop; shared with its callback, which may outlive
    // the transfer.
    std::shared_ptr<std::atomic<bool>> caller_stopped = std::make_shared<std::atomic<bool>>(false);
};

Outcome failure_outcome(const std::string& shown, FailedAt at, const std::string& text, std::optional<long> head_status,
                        FailureKind kind = FailureKind::Other) {
    // A failure after the head (a time-out, the body cap, a broken
    // connection) says so: callers and the classifiers of language-model
    // errors must not take a body cap for a failed connection.
    const char* what = at == FailedAt::Body ? "error reading response body for url (" : "error sending request for url (";
    return Outcome{std::nullopt, Failure{at, what + shown + "): " + text, head_status, kind}};
}

// The kind of a libcurl failure, and the words its text carries for the
// classifiers that read texts ("dns error", "timed out", "connection").
FailureKind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return FailureKind::Dns;
        case CURLE_OPERATION_TIMEDOUT: return FailureKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return FailureKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return FailureKind::Tls;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL: return FailureKind::Redirect;
        default: return FailureKind::Other;
    }
}

std::string detail_words(FailureKind kind, const std::string& text) {
    switch (kind) {
        case FailureKind::Dns: return "dns error: " + text;
        case FailureKind::Connect: return "connection error: " + text;
        default: return text;
    }
}

// The transfer ready to perform, or the outcome of a request refused before
// libcurl saw it.
std::variant<std::unique_ptr<Transfer>, Outcome> prepare(const std::shared_ptr<const ClientOptions>& options,
                                                         const Request& req) {
    const ClientOptions& o = *options;
    std::string shown = display_url(req.url);

    // A CR or LF would end the header line early and smuggle more header
    // lines (or a second request) onto the wire; libcurl would cut a NUL.
    for (const auto& [name, value] : req.headers) {
        auto bad = [](const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
        if (bad(name))
            return failure_outcome(shown, FailedAt::Send, "builder error: header name holds a CR, LF or NUL character",
                                   std::nullopt, FailureKind::Refused);
        if (bad(value))
            return failure_outcome(shown, FailedAt::Send,
                                   "builder error: value of header " + name + " holds a CR, LF or NUL character",
                                   std::nullopt, FailureKind::Refused);
    }

    // Refuse anything but http(s) before libcurl sees it; libcurl refuses the
    // same again, also for redirect targets.
    auto parsed = url::parse(req.url);
    if (!parsed.ok()) return failure_outcome(shown, FailedAt::Send, "builder error: " + parsed.error(), std::nullopt);
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return failure_outcome(shown, FailedAt::Send, "URL scheme is not allowed", std::nullopt, FailureKind::Refused);

    if (transfers_stopped())
        return failure_outcome(shown, FailedAt::Send, std::string(kStoppedText), std::nullopt, FailureKind::Stopped);
    if (req.stop.stop_requested())
        return failure_outcome(shown, FailedAt::Send, std::string(kCallerStoppedText), std::nullopt, FailureKind::Stopped);

    auto t = std::make_unique<Transfer>();
    t->options = options;
    t->shown = std::move(shown);
    t->easy.reset(curl_easy_init());
    if (!t->easy)
        return failure_outcome(t->shown, FailedAt::Send, "HTTP client initialization failed (TLS backend unavailable)",
                               std::nullopt);
    CURL* c = t->easy.get();

    Exchange& ex = t->ex;
    ex.easy = c;
    ex.max_body = req.max_body.value_or(o.max_body);
    ex.read_error_body = req.read_error_body;
    ex.follow = o.max_redirects > 0 && req.follow_redirects;
    t->sink = req.body_sink;
    ex.sink = t->sink ? &t->sink : nullptr;
    ex.public_only = req.public_addresses_only;
    ex.proxied = ex.public_only && proxy_configured();
    if (ex.public_only && ex.proxied && !host_is_public(parsed->host().value_or("")))
        return failure_outcome(t->shown, FailedAt::Send, "refused to connect to a non-public address", std::nullopt,
                               FailureKind::Refused);

    t->target = parsed->href();
    curl_easy_setopt(c, CURLOPT_URL, t->target.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, ex.follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(req.total_timeout.value_or(o.total_timeout).count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (o.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // decoded bytes count against the cap
    curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    stop_with_transfers(c);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, t->caller_stopped.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Through a proxy the socket reaches only the proxy, whose own address
    // says nothing of where the request goes: the target's addresses (above)
    // and each redirect's (on_header) are the check then.
    if (ex.public_only && !ex.proxied) {
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_guarded_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
    }

    for (const auto& r : o.connect_to) t->routes.reset(curl_slist_append(t->routes.release(), r.c_str()));
    if (t->routes) curl_easy_setopt(c, CURLOPT_CONNECT_TO, t->routes.get());

    for (const auto& [k, v] : req.headers) {
        // libcurl drops a header written "name: " with nothing but blanks
        // after it; "name;" is its way to send the header with an empty value,
        // which is what a value of blanks is on the wire (they are not part of
        // a header's value).
        bool blank = v.find_first_not_of(" \t") == std::string::npos;
        std::string line = blank ? k + ";" : k + ": " + v;
        t->headers.reset(curl_slist_append(t->headers.release(), line.c_str()));
    }
    if (t->headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());

    if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        // libcurl reads the bytes in place while the transfer runs.
        t->body = req.body;
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    }
    return t;
}

// The outcome of a performed transfer from libcurl's result code.
Outcome finish(Transfer& t, CURLcode rc) {
    Exchange& ex = t.ex;
    CURL* c = t.easy.get();
    auto response = [&] {
        Response r;
        r.status = ex.status;
        char* eff = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
        r.effective_url = eff ? eff : t.target;
        r.headers = std::move(ex.final_headers);
        r.body = std::move(ex.body);
        return r;
    };

    std::optional<long> head_status;
    if (ex.head_done) head_status = ex.status;
    if (ex.refused_address)
        return failure_outcome(t.shown, FailedAt::Send, "refused to connect to a non-public address", head_status,
                               FailureKind::Refused);
    if (ex.over_limit)
        return failure_outcome(t.shown, FailedAt::Body,
                               "response body exceeds the limit of " + std::to_string(ex.max_body) + " bytes",
                               head_status, FailureKind::TooLarge);
    if (ex.sink_stopped)
        return failure_outcome(t.shown, FailedAt::Body, "the reader of the body stopped it", head_status,
                               FailureKind::Stopped);
    if (rc == CURLE_WRITE_ERROR && ex.stopped_for_status) return {response(), std::nullopt};
    if (rc != CURLE_OK) {
        std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // libcurl names the redirect target in some texts; never show its query.
        if (rc == CURLE_UNSUPPORTED_PROTOCOL) text = "redirect or request to a refused protocol: " + text;
        if (rc == CURLE_TOO_MANY_REDIRECTS)
            text = "too many redirects (more than " + std::to_string(t.options->max_redirects) + ")";
        FailureKind kind = kind_of(rc);
        if (transfers_stopped()) {
            text = std::string(kStoppedText);
            kind = FailureKind::Stopped;
        } else if (t.caller_stopped->load()) {
            text = std::string(kCallerStoppedText);
            kind = FailureKind::Stopped;
        } else {
            text = detail_words(kind, text);
        }
        return failure_outcome(t.shown, ex.head_done ? FailedAt::Body : FailedAt::Send, text, head_status, kind);
    }
    return {response(), std::nullopt};
}

// The process-wide multi handle behind the awaitable exchange: one thread
// drives every transfer in flight, so a waiting exchange is a suspended
// coroutine, not a thread. Transfers handed over are added on that thread
// (a multi handle belongs to one thread); finished ones resume their
// coroutine on its own executor. Its connection and DNS caches are shared by
// all transfers. Never destroyed: transfers may still finish while static
// objects are torn down at exit.
class MultiDriver {
public:
    using Done = std::unique_ptr<runtime::detail::Waiter<Outcome>>;

    static MultiDriver& instance() {
        static MultiDriver* d = new MultiDriver();
        return *d;
    }

    void start(std::unique_ptr<Transfer> t, Done done) {
        {
            std::lock_guard lk(m_mu);
            m_incoming.push_back(Job{std::move(t), std::move(done)});
        }
        curl_multi_wakeup(m_multi);
    }

    // A look at every transfer now (a caller's stop was set).
    void wake() { curl_multi_wakeup(m_multi); }

private:
    struct Job {
        std::unique_ptr<Transfer> transfer;
        Done done;
    };

    MultiDriver() : m_multi(curl_multi_init()) {
        m_thread = std::thread([this] { loop(); });
        m_thread.detach();
    }

    void loop() {
        std::map<CURL*, Job> running;
        for (;;) {
            std::vector<Job> incoming;
            {
                std::lock_guard lk(m_mu);
                incoming.swap(m_incoming);
            }
            for (Job& job : incoming) {
                CURL* easy = job.transfer->easy.get();
                if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
                    job.done->complete(finish(*job.transfer, CURLE_FAILED_INIT));
                    continue;
                }
                running.emplace(easy, std::move(job));
            }
            int still = 0;
            curl_multi_perform(m_multi, &still);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                CURLcode rc = msg->data.result;
                curl_multi_remove_handle(m_multi, easy);
                auto it = running.find(easy);
                if (it == running.end()) continue;
                Job job = std::move(it->second);
                running.erase(it);
                Outcome outcome = finish(*job.transfer, rc);
                job.transfer.reset();  // the easy handle goes before the coroutine resumes
                job.done->complete(std::move(outcome));
            }
            curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* m_multi;
    std::mutex m_mu;
    std::vector<Job> m_incoming;
    std::thread m_thread;
};

}  // namespace

std::pair<std::optional<Response>, std::optional<Failure>> Client::exchange(const Request& req) const {
    auto prepared = prepare(m_options, req);
    if (auto* refused = std::get_if<Outcome>(&prepared)) return std::move(*refused);
    Transfer& t = *std::get<std::unique_ptr<Transfer>>(prepared);
    std::stop_callback on_stop(req.stop, [flag = t.caller_stopped] { flag->store(true); });
    CURLcode rc = curl_easy_perform(t.easy.get());
    return finish(t, rc);
}

util::Result<Response> Client::send(const Request& req) const {
    auto [resp, failure] = exchange(req);
    if (failure) return util::err(failure->message);
    return std::move(*resp);
}

util::Result<Response> Client::get(std::string url) const {
    Request r;
    r.url = std::move(url);
    return send(r);
}

runtime::Task<util::Result<Response>> Client::send_async(Request req) const {
    auto task = exchange_async(std::move(req));
    Outcome outcome = co_await std::move(task);
    if (outcome.second) co_return util::Result<Response>(util::err(outcome.second->message));
    co_return std::move(*outcome.first);
}

runtime::Task<std::pair<std::optional<Response>, std::optional<Failure>>> Client::exchange_async(Request req) const {
    auto prepared = prepare(m_options, req);
    if (auto* refused = std::get_if<Outcome>(&prepared)) co_return std::move(*refused);
    auto transfer = std::make_shared<std::unique_ptr<Transfer>>(std::move(std::get<std::unique_ptr<Transfer>>(prepared)));
    // Lives in this frame for the whole exchange; the driver's next look
    // ends the transfer (the flag outlives it).
    std::stop_callback on_stop(req.stop, [flag = (*transfer)->caller_stopped] {
        flag->store(true);
        MultiDriver::instance().wake();
    });
    auto start = [transfer](auto handler) {
        MultiDriver::instance().start(std::move(*transfer),
                                      runtime::detail::make_waiter<Outcome>(std::move(handler)));
    };
    auto done = asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(start, asio::use_awaitable);
    Outcome outcome = co_await std::move(done);
    co_return outcome;
}

std::optional<std::string_view> reason_phrase(long code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

std::string status_text(long code) {
    auto phrase = reason_phrase(code);
    return std::to_string(code) + " " + (phrase ? std::string(*phrase) : std::string("<unknown status code>"));
}

}  // namespace http
