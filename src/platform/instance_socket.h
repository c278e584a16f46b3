#pragma once
// Single instance without a session bus: a Unix socket in a 0700 folder of
// XDG_RUNTIME_DIR. Both ends check that the peer runs as the same user
// (SO_PEERCRED), so no other account can feed arguments to the running
// instance or pose as it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

// $XDG_RUNTIME_DIR/farrowlune/instance.sock, or nothing without a runtime dir.
std::optional<std::filesystem::path> instance_socket_path();

// Hands the arguments to a running instance; true when it took them.
bool forward_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args);

class InstanceListener {
public:
    InstanceListener() = default;
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Creates the folder (0700, owned by us) and listens; a stale socket
    // left by a dead instance is replaced.
    util::Status listen(const std::filesystem::path& socket);
    int fd() const { return m_fd; }
    // Accepts one connection and reads its argument list; nothing for a peer
    // of another user or a malformed message.
    std::optional<std::vector<std::string>> accept_one();
    // Stops listening and removes the socket file.
    void close();

private:
    int m_fd = -1;
    std::filesystem::path m_path;
};

}  // namespace platform
