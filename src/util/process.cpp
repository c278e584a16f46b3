#include "util/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace util {

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return err("no program given");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The grandchild reports a failed exec through a close-on-exec pipe; a
    // successful exec closes the pipe with nothing written.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return err(std::strerror(errno));
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        return err(std::strerror(e));
    }
    if (child == 0) {
        close(fds[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp(args[0], args.data());
        int e = errno;
        ssize_t n = write(fds[1], &e, sizeof e);
        (void)n;
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    int exec_errno = 0;
    ssize_t n;
    do { n = read(fds[0], &exec_errno, sizeof exec_errno); } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) return err(std::strerror(exec_errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return err("failed to start process");
    return ok();
}

}  // namespace util
