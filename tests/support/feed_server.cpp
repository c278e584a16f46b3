/*
 * Runs a local HTTP or HTTPS server on its own thread whose replies are set by path or scripted
 * per method and path. A request is logged under m_mu, its reply is copied out under the same
 * lock, and the body is then sent whole, in chunks, slowly, endlessly or cut short. The
 * constructors return once the server is running, so url() can be used at once. The rest supports
 * such tests: a port where connections hang, a throwaway certificate authority with a server
 * certificate, and a guard that clears the proxy variables.
 */
#include "support/feed_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testing_support {

namespace {

// cpp-httplib listens with a backlog of 5, so a burst of parallel connects
// has SYNs dropped and retried a second later. Listening again on the bound
// socket raises the backlog; the library does not expose the socket, so it
// is found among the process's descriptors by its port.
void raise_listen_backlog(int port) {
    // With an error code a /proc that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        // Descriptors that are not sockets fail getsockname and are passed over here.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        // Accepted connections have the same local port as the listener, so the port alone would
        // not be enough to find it.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
        if (ntohs(addr.sin_port) == port) ::listen(fd, 1024);
    }
}

}  // namespace

FeedServer::FeedServer() : FeedServer(size_t{0}) {}

FeedServer::FeedServer(size_t workers) : m_server(std::make_unique<httplib::Server>()) { start(workers); }

FeedServer::FeedServer(std::string bind_address, size_t workers)
    : m_server(std::make_unique<httplib::Server>()), m_address(std::move(bind_address)) {
    start(workers);
}

FeedServer::FeedServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : m_server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), m_tls(true) {
    start(0);
}

// The handler captures `this`, so the object has to stay at its address while the server runs.
void FeedServer::start(size_t workers) {
    // Closes a connection after one reply, so a client has to connect again for its next request.
    m_server->set_keep_alive_max_count(1);
    // The number of workers limits how many requests are handled at once; 0 keeps the library's
    // default pool. The server takes ownership of the returned pool.
    if (workers > 0) m_server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        int now = ++m_in_flight;
        int prev = m_max_in_flight.load();
        // Raises the maximum without a lock. A failed exchange reloads prev: if threads with 3 and
        // 4 race and 4 is stored first, the other sees 3 > 4 fail and stops.
        while (now > prev && !m_max_in_flight.compare_exchange_weak(prev, now)) {}
        Route r;
        bool found = false;
        size_t index = 0;
        // Works by index because m_log may move its elements when it grows; entries are only
        // appended, so the index stays right.
        auto ended = [this, &index] {
            std::lock_guard lk(m_mu);
            m_log[index].ended = std::chrono::steady_clock::now();
        };
        {
            // Logging comes before the delay, so a test can see a request that is still waiting
            // for its reply. The route is copied, so route() and script() may replace it
            // meanwhile.
            std::lock_guard lk(m_mu);
            index = m_log.size();
            LoggedRequest logged{req.method, req.path, {}, {}, req.body, std::chrono::steady_clock::now(), std::nullopt};
            auto q = req.target.find('?');
            if (q != std::string::npos) logged.query = req.target.substr(q + 1);
            for (const auto& [k, v] : req.headers) logged.headers[k] = v;
            m_log.push_back(std::move(logged));
            auto key = std::make_pair(req.method, req.path);
            // A script for this method and path goes before a plain route, which matches any
            // method. An empty script counts as none.
            if (auto sc = m_scripts.find(key); sc != m_scripts.end() && !sc->second.empty()) {
                size_t& next = m_script_next[key];
                // The last reply repeats: with replies A and B, three requests get A, B and B.
                r = sc->second[std::min(next, sc->second.size() - 1)];
                ++next;
                found = true;
            } else if (auto it = m_routes.find(req.path); it != m_routes.end()) {
                r = it->second;
                found = true;
            }
        }
        if (!found) {
            res.status = 404;
            res.set_content("no route", "text/plain");
            ended();
            --m_in_flight;
            return;
        }
        // The wait releases m_mu, so other requests go on during the delay. The destructor sets
        // m_stopping to end it early.
        if (r.delay.count() > 0) {
            std::unique_lock lk(m_mu);
            m_stopping_cv.wait_for(lk, r.delay, [this] { return m_stopping; });
        }
        res.status = r.status;
        if (r.location) res.set_header("Location", *r.location);
        for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v);
        if (!r.chunks.empty()) {
            // The provider runs after this handler has returned, so its data lives in shared
            // pointers. `next` has to keep its place between calls, also when the function object
            // is copied.
            auto pieces = std::make_shared<std::vector<std::string>>(r.chunks);
            auto next = std::make_shared<size_t>(0);
            res.set_chunked_content_provider(r.content_type, [pieces, next, r](size_t, httplib::DataSink& sink) {
                if (*next >= pieces->size()) {
                    if (r.break_off) return false;  // drops the connection mid-body
                    sink.done();
                    return true;
                }
                if (r.chunk_pause.count() > 0) std::this_thread::sleep_for(r.chunk_pause);
                const std::string& piece = (*pieces)[(*next)++];
                return sink.write(piece.data(), piece.size());
            });
        } else if (r.announced_length || r.break_off) {
            auto body = std::make_shared<std::string>(r.body);
            // A 10-byte body with break_off sends 5 bytes while 10 are announced. With
            // announced_length 100 and no break_off all 10 are sent, and the connection ends 90
            // bytes short.
            size_t sent_whole = r.break_off ? body->size() / 2 : body->size();
            size_t length = r.announced_length.value_or(body->size());
            res.set_content_provider(
                length, r.content_type, [body, sent_whole](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset >= sent_whole) return false;  // closes before the announced end
                    return sink.write(body->data() + offset, sent_whole - offset);
                });
        } else if (r.drip_every || r.endless) {
            auto body = std::make_shared<std::string>(r.body);
            res.set_content_provider(
                r.content_type, [this, body, r](size_t offset, httplib::DataSink& sink) {
                    // The same body is written again and again until a write fails, as when the
                    // client has gone.
                    if (r.endless) {
                        if (!sink.write(body->data(), body->size())) return false;
                        if (r.drip_every) std::this_thread::sleep_for(*r.drip_every);
                        return true;
                    }
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    // A 10-byte body with drip_bytes 4 goes out as 4, 4 and 2 bytes with a pause
                    // before each, then done() ends it. drip_every is set here, since without
                    // `endless` this branch is not taken otherwise.
                    size_t n = std::min(r.drip_bytes, body->size() - offset);
                    std::this_thread::sleep_for(*r.drip_every);
                    return sink.write(body->data() + offset, n);
                },
                [](bool) {});
        } else {
            res.set_content(r.body, r.content_type.c_str());
        }
        // For streamed replies this point comes before the body is sent, so the end time and the
        // in-flight count cover the handler and its delay, not the transfer.
        ended();
        --m_in_flight;
    };
    // The library also passes HEAD requests to Get handlers; they are logged under their own
    // method name.
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_port = m_server->bind_to_any_port(m_address);
    if (m_port <= 0) throw std::runtime_error("feed server: cannot bind");
    // Binding has already put the socket into listening state, so it can be found by its port.
    // Doing this before the accept loop starts means the larger backlog holds from the first
    // client on.
    raise_listen_backlog(m_port);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: delayed handlers are woken first, then the accept loop is stopped and its
// thread joined. Without the wake-up the join could last as long as the longest delay.
FeedServer::~FeedServer() {
    {
        std::lock_guard lk(m_mu);
        m_stopping = true;
    }
    m_stopping_cv.notify_all();
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

void FeedServer::route(const std::string& path, Route r) {
    std::lock_guard lk(m_mu);
    m_routes[path] = std::move(r);
}

void FeedServer::script(const std::string& method, const std::string& path, std::vector<Route> replies) {
    std::lock_guard lk(m_mu);
    auto key = std::make_pair(method, path);
    m_scripts[key] = std::move(replies);
    // Starts the new list at its first reply, even if an earlier script for this key was partly
    // used.
    m_script_next[key] = 0;
}

std::string FeedServer::url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://" + m_address + ":" + std::to_string(m_port) + path;
}

// Returns a copy, so the caller can go through it while more requests arrive.
std::vector<LoggedRequest> FeedServer::requests() const {
    std::lock_guard lk(m_mu);
    return m_log;
}

// Counts requests of any method, answered or 404. The query is not part of the compared path.
size_t FeedServer::hits(const std::string& path) const {
    std::lock_guard lk(m_mu);
    size_t n = 0;
    for (const auto& r : m_log) n += r.path == path;
    return n;
}

// Listens but does not call accept, so once the queue is full a client's connect hangs instead of
// being refused.
NeverAcceptingPort::NeverAcceptingPort() {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 0) != 0)
        throw std::runtime_error("never-accepting port: cannot listen");
    // The port was left at 0 for the kernel to choose, so it is read back here. The fillers below
    // connect to the same filled-in address.
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Fill the accept queue; later SYNs are dropped by the kernel.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect that finds the queue full would otherwise hang here too.
        // On Linux a backlog of 0 still holds one connection, so four attempts fill it.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The sockets stay open until the destructor so that they keep their places in the queue.
        m_fillers.push_back(fd);
    }
    // Gives the non-blocking handshakes time to finish before a test relies on the full queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

NeverAcceptingPort::~NeverAcceptingPort() {
    for (int fd : m_fillers) ::close(fd);
    ::close(m_listen);
}

namespace {

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* make_key() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) throw std::runtime_error("pki: key generation failed");
    return key;
}

// Without an issuer the certificate names itself as issuer, and signer_key should then be its own
// key. The caller frees the result.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer_key, X509* issuer, const char* cn, bool ca, long serial,
               const std::string& alt_names = {}) {
    X509* x = X509_new();
    // The stored value counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour ago, which tolerates small clock differences, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the certificates from which "hash" and "keyid" are worked out. The
    // public key must therefore be set before the extensions are added, and the issuer needs its
    // own key identifier for "keyid" to copy.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so the extension made here is freed afterwards.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
        add(NID_subject_key_identifier, "hash");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_subject_alt_name, alt_names.c_str());
        add(NID_ext_key_usage, "serverAuth");
        add(NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(x, signer_key, EVP_sha256());
    return x;
}

// Either pointer may be null, and that part is then left out. The key is written without
// encryption, as no cipher is given.
void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& extra_dns_names) {
    std::string alt_names = "DNS:localhost,IP:127.0.0.1";
    for (const auto& name : extra_dns_names) alt_names += ",DNS:" + name;
    EVP_PKEY* ca_key = make_key();
    X509* ca = make_cert(ca_key, ca_key, nullptr, "Farrowlune Test CA", true, 1);
    EVP_PKEY* srv_key = make_key();
    X509* srv = make_cert(srv_key, ca_key, ca, "localhost", false, 2, alt_names);
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_pem(pki.ca_cert, ca, nullptr);
    write_pem(pki.server_cert, srv, nullptr);
    write_pem(pki.server_key, nullptr, srv_key);
    X509_free(ca);
    X509_free(srv);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(srv_key);
    return pki;
}

std::string route_to(const std::string& host, int port, int server_port) {
    return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(server_port);
}

// Both spellings are cleared, since programs differ in which one they read. Values are copied
// before removal, and an unset variable is kept as nullopt so that the destructor leaves it unset.
ScopedNoProxy::ScopedNoProxy() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        m_saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        ::unsetenv(name);
    }
}

ScopedNoProxy::~ScopedNoProxy() {
    for (const auto& [k, v] : m_saved) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
    }
}

}  // namespace testing_support
