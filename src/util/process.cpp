#include "util/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace util {
namespace {

// What travels on the report pipe: an exec failure of the program (its
// errno) or, from the waiter, the program's wait status.
struct Report {
    int kind;  // kExecFailed or kEnded
    int value;
};
constexpr int kExecFailed = 0;
constexpr int kEnded = 1;

void close_from(int first, int last) {
    if (first > last) return;
    if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    // Kernels before 5.9: close one by one up to the descriptor limit.
    rlimit lim{};
    int top = last;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        top = std::min<long long>(top, static_cast<long long>(lim.rlim_cur) - 1);
    top = std::min(top, 65535);
    for (int fd = first; fd <= top; ++fd) close(fd);
}

// In a forked child (async-signal-safe calls only): standard input, output
// and error become /dev/null and every other descriptor but `keep` is
// closed, so nothing the started program outlives us with holds a pipe or
// file of ours (a caller's output pipe would otherwise never see its end).
// Returns where `keep` ended up (it is moved above 2 first).
int isolate_descriptors(int keep) {
    if (keep >= 0 && keep <= 2) {
        int moved = fcntl(keep, F_DUPFD_CLOEXEC, 3);
        if (moved >= 0) keep = moved;
    }
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            if (devnull != fd) dup2(devnull, fd);
    }
    if (keep < 0) {
        close_from(3, ~0U >> 1);
    } else {
        close_from(3, keep - 1);
        close_from(keep + 1, ~0U >> 1);
    }
    return keep;
}

void write_report(int fd, int kind, int value) {
    Report r{kind, value};
    ssize_t n;
    do { n = write(fd, &r, sizeof r); } while (n < 0 && errno == EINTR);
}

// Replaces the calling child with the program; on failure reports errno.
[[noreturn]] void exec_or_report(std::vector<char*>& args, int report_fd) {
    execvp(args[0], args.data());
    write_report(report_fd, kExecFailed, errno);
    _exit(127);
}

std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

void wait_child(pid_t pid, int* status) {
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return err("no program given");
    std::vector<char*> args = c_args(argv);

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
        int report = isolate_descriptors(fds[1]);
        exec_or_report(args, report);
    }
    close(fds[1]);
    int status = 0;
    wait_child(child, &status);
    Report r{};
    ssize_t n;
    do { n = read(fds[0], &r, sizeof r); } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof r) && r.kind == kExecFailed) return err(std::strerror(r.value));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return err("failed to start process");
    return ok();
}

Result<SpawnWait> spawn_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty()) return err("no program given");
    std::vector<char*> args = c_args(argv);

    // caller -> starter (reaped at once) -> waiter (orphaned, reaped by init)
    // -> program. The waiter reaps the program and reports how it ended, so
    // neither ever lingers as a zombie of ours, however long the program runs.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return err(std::strerror(errno));
    pid_t starter = fork();
    if (starter < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        return err(std::strerror(e));
    }
    if (starter == 0) {
        close(fds[0]);
        setsid();
        int report = isolate_descriptors(fds[1]);
        pid_t waiter = fork();
        if (waiter != 0) _exit(waiter < 0 ? 1 : 0);
        // The caller may have stopped listening by the time the program ends.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, nullptr);
        pid_t program = fork();
        if (program == 0) exec_or_report(args, report);
        if (program < 0) {
            write_report(report, kExecFailed, errno);
            _exit(1);
        }
        int status = 0;
        wait_child(program, &status);
        write_report(report, kEnded, status);
        _exit(0);
    }
    close(fds[1]);
    int starter_status = 0;
    wait_child(starter, &starter_status);
    if (!WIFEXITED(starter_status) || WEXITSTATUS(starter_status) != 0) {
        close(fds[0]);
        return err("failed to start process");
    }

    auto deadline = std::chrono::steady_clock::now() + timeout;
    Report r{};
    size_t got = 0;
    bool eof = false;
    while (got < sizeof r) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        ssize_t n = read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    if (got == sizeof r) {
        if (r.kind == kExecFailed) return err(std::strerror(r.value));
        if (WIFEXITED(r.value)) return SpawnWait{SpawnWait::Kind::Exited, WEXITSTATUS(r.value)};
        if (WIFSIGNALED(r.value)) return SpawnWait{SpawnWait::Kind::Signalled, WTERMSIG(r.value)};
        return err("failed to start process");
    }
    // The waiter ended without a word: it could not start the program.
    if (eof) return err("failed to start process");
    return SpawnWait{SpawnWait::Kind::StillRunning, 0};
}

}  // namespace util
