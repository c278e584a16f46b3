/*
 * Passes a second launch's arguments to the running instance over a Unix socket. The sender writes
 * one line holding a JSON array of strings and counts the hand-over as done only when the line
 * "ok" comes back. The listener owns the socket file from a successful listen() until close(), and
 * accept_one() serves one connection per call. Both ends check that the peer runs under the same
 * user id.
 */
#include "platform/instance_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "logging/logging.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "farrowlune::single_instance";
constexpr size_t kMaxMessage = 1 << 20;

bool fill_address(const std::filesystem::path& p, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    auto s = p.string();
    // Equal length is refused too, which leaves a zero byte from the memset as terminator: with a
    // 108-byte sun_path, 107 bytes is the longest path.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size());
    return true;
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

void set_timeouts(int fd) {
    // Two seconds for each blocking send or receive, not for the whole exchange, so a silent peer
    // cannot hold the caller forever.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> read_line(int fd) {
    std::string out;
    char buf[4096];
    while (out.size() < kMaxMessage) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
        // Bytes after the first newline are dropped. End of stream or a timeout before a newline
        // gives nullopt, even when part of a line has arrived.
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

// The folder must be ours and private; one left with wider rights is
// tightened, one of another user refused.
util::Status private_dir(const std::filesystem::path& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::err(std::strerror(errno));
    struct stat st{};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test.
    if (lstat(dir.c_str(), &st) != 0) return util::err(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return util::err(dir.string() + " is not a folder");
    if (st.st_uid != getuid()) return util::err(dir.string() + " belongs to another user");
    if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) return util::err(std::strerror(errno));
    return util::ok();
}

}  // namespace

std::optional<std::filesystem::path> instance_socket_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir) / "farrowlune" / "instance.sock";
}

bool forward_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args) {
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    set_timeouts(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_is_us(fd)) {
        // dump() escapes newlines inside strings, so the added one is the only line end the reader
        // can meet.
        if (write_all(fd, nlohmann::json(args).dump() + "\n")) {
            auto answer = read_line(fd);
            ok = answer && *answer == "ok";
        }
    }
    ::close(fd);
    return ok;
}

InstanceListener::~InstanceListener() { close(); }

util::Status InstanceListener::listen(const std::filesystem::path& socket) {
    close();
    TRY_STATUS(private_dir(socket.parent_path()));
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return util::err("socket path too long");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return util::err(std::strerror(errno));
    // Only reached when no instance answered: whatever is there is stale.
    ::unlink(socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        // Saved before close(), which may change errno.
        std::string e = std::strerror(errno);
        ::close(fd);
        return util::err(e);
    }
    chmod(socket.c_str(), 0600);
    // Set only after bind and listen succeed, so after a failure close() has nothing to undo.
    m_fd = fd;
    m_path = socket;
    return util::ok();
}

std::optional<std::vector<std::string>> InstanceListener::accept_one() {
    if (m_fd < 0) return std::nullopt;
    // The listening socket is non-blocking, so this returns at once when nobody waits. On Linux
    // the accepted socket does not inherit that flag, and its reads block up to the timeout.
    int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    std::optional<std::vector<std::string>> out;
    set_timeouts(c);
    if (!peer_is_us(c)) {
        logging::warn(kTarget, "Refused a single-instance connection from another user");
    } else if (auto line = read_line(c)) {
        try {
            auto j = nlohmann::json::parse(*line);
            out = j.get<std::vector<std::string>>();
            // Sent only after the line has parsed as an array of strings; otherwise the sender
            // sees the connection close without "ok" and reports failure.
            write_all(c, "ok\n");
        } catch (const std::exception&) {
            out.reset();
        }
    }
    ::close(c);
    return out;
}

void InstanceListener::close() {
    // Without an open socket the path is left alone; repeated calls are harmless.
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_path.c_str());
}

}  // namespace platform
