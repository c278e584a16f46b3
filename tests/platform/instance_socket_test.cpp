/*
 * Passes a list of launch arguments from one caller to a listening instance through a socket file
 * in a temporary folder. A forward fails before anyone listens and again after close(); in
 * between, a thread sends while the test polls and accepts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <poll.h>
#include <thread>
#include <sys/stat.h>

#include "platform/instance_socket.h"
#include "support/test_env.h"

using namespace platform;

namespace {

TEST(InstanceSocket, ForwardsArgumentsToTheListeningInstance) {
    testing_support::TempDir dir;
    auto sock = dir.path() / "farrowlune" / "instance.sock";
    EXPECT_FALSE(forward_to_running_instance(sock, {"x"})) << "nobody listens yet";

    // A stale socket file from a dead instance is replaced.
    std::filesystem::create_directories(sock.parent_path());
    // Starting at 0755 makes the later 0700 check prove that listen() tightens an existing folder.
    chmod(sock.parent_path().c_str(), 0755);
    std::ofstream(sock) << "stale";

    InstanceListener listener;
    ASSERT_TRUE(listener.listen(sock).ok());
    struct stat st {};
    ASSERT_EQ(stat(sock.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is made private";

    std::vector<std::string> args{"/usr/bin/farrowlune", "farrowlune://search?q=a b", "ü"};
    bool forwarded = false;
    // The sender's result is read only after join(), so the plain bool needs no atomic.
    std::thread sender([&] { forwarded = forward_to_running_instance(sock, args); });
    pollfd p{listener.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    auto got = listener.accept_one();
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, args);
    EXPECT_TRUE(forwarded);

    listener.close();
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_FALSE(forward_to_running_instance(sock, args));
}

TEST(InstanceSocket, RefusesAFolderOfAnotherKind) {
    testing_support::TempDir dir;
    auto not_a_dir = dir.path() / "farrowlune";
    std::ofstream(not_a_dir) << "file";
    InstanceListener listener;
    // A regular file stands where the socket's parent folder is needed.
    EXPECT_FALSE(listener.listen(not_a_dir / "instance.sock").ok());
}

}  // namespace
