/*
 * Gives tests a throwaway home folder and a runner for child processes. run_driver turns requests
 * into JSON lines, hands them to run_process and strips start-up noise from the result.
 * run_process merges the environment, forks, then polls the child's pipes until output ends or
 * time runs out. ProcessResult keeps raw text and parses it on each call, so the callbacks given
 * to run_process can query a result that is still growing. ScopedHome::env and run_process share
 * the "\x01" removal mark.
 */
#include "support/test_env.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string; afterwards tmpl
    // holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "farrowlune-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The iterator enters a folder only on increment, so permissions granted in the loop body come
    // in time for the walk to read it. Error codes are used because a destructor must not throw.
    for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Changing permissions through a symlink would alter its target, which may lie outside
        // this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

namespace {
const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
}

ScopedHome::ScopedHome() {
    for (const char* v : kVars) {
        const char* old = std::getenv(v);
        // nullopt records "was unset", which the destructor must tell apart from "was set to an
        // empty string".
        m_saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv("HOME", home().c_str(), 1);
    // With the XDG variables unset, the standard's defaults below HOME apply, such as
    // .local/share, which data_dir() relies on.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// The variables are restored before m_dir, a member, is destroyed, so HOME does not name a deleted
// folder in between.
ScopedHome::~ScopedHome() {
    for (auto& [k, v] : m_saved) {
        if (v) setenv(k.c_str(), v->c_str(), 1);
        else unsetenv(k.c_str());
    }
}

// The marks keep out XDG values that this process may have set again since construction.
std::map<std::string, std::string> ScopedHome::env() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", "\x01"},
            {"XDG_STATE_HOME", "\x01"},
            {"XDG_CACHE_HOME", "\x01"},
            {"XDG_CONFIG_HOME", "\x01"},
            {"NO_COLOR", "1"}};
}

namespace {

// Parsed JSON lines of the output. Output still coming in (see InputCloser)
// may end mid-line: a last line that does not parse is left out.
template <class Json>
std::vector<Json> parse_lines(const std::string& text) {
    std::vector<Json> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            // With exceptions off, a half-written line yields a discarded value instead of
            // throwing: `{"ok":1}` plus newline plus `{"ev` gives one element. Complete lines
            // below are parsed strictly, so a non-JSON line throws.
            auto last = Json::parse(text.substr(start), nullptr, false);
            if (!last.is_discarded()) out.push_back(std::move(last));
            break;
        }
        std::string line = text.substr(start, nl - start);
        if (!line.empty()) out.push_back(Json::parse(line));
        start = nl + 1;
    }
    return out;
}

}  // namespace

std::vector<nlohmann::json> ProcessResult::lines() const { return parse_lines<nlohmann::json>(out); }

std::vector<nlohmann::ordered_json> ProcessResult::ordered_replies() const {
    std::vector<nlohmann::ordered_json> replies;
    for (auto& l : parse_lines<nlohmann::ordered_json>(out))
        if (l.contains("ok") || l.contains("err")) replies.push_back(std::move(l));
    return replies;
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        // For "a\n\nb" the starts are 0, 2 and 3: "a" is kept, the empty line at 2 is dropped, "b"
        // ends at the text size, and start becomes 5, which ends the loop.
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
    std::vector<std::string> found;
    for (std::string& line : text_lines(text))
        if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
    return found;
}

std::vector<nlohmann::json> ProcessResult::replies() const {
    std::vector<nlohmann::json> out;
    for (auto& l : lines())
        if (l.contains("ok") || l.contains("err")) out.push_back(l);
    return out;
}

std::vector<nlohmann::json> ProcessResult::events() const {
    std::vector<nlohmann::json> out;
    for (auto& l : lines())
        if (l.contains("event")) out.push_back(l);
    return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input, int timeout_seconds, const InputCloser& close_input_when,
                          const InputCloser& kill_when) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec leaves the child only its dup2 copies, which lose the flag. If it inherited
    // the write end of its own input pipe, it would never see end of input.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        std::string key = kv.substr(0, kv.find('='));
        if (!env.count(key)) env_strings.push_back(kv);
    }
    for (auto& [k, v] : env)
        if (v != "\x01") env_strings.push_back(k + "=" + v);
    // These are raw pointers into env_strings and argv_copy, so they are taken once the strings
    // are complete; growing a vector later would leave them dangling. All of it is built before
    // fork, as the child should not allocate.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // execve does not search PATH, so argv[0] must be a usable path. If it fails, the child
        // leaves with 127 through _exit, which skips the parent's exit handlers and buffered
        // output.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends; with a write end still open here,
    // reading the output would never reach its end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Writing to a child that has already quit then fails with an error instead of killing the
    // test process. The setting is process-wide and stays after the call.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int in_fd = in_pipe[1];
    // Input written in full, but held open until close_input_when says so.
    bool holding = false;
    if (input.empty()) {
        if (close_input_when) {
            holding = true;
        } else {
            close(in_fd);
            in_fd = -1;
        }
    }
    ProcessResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int open_fds = 2;
    while (open_fds > 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        // An index of -1 means the pipe is not polled in this round.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_pipe[0] >= 0) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
        if (err_pipe[0] >= 0) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
        if (in_fd >= 0 && !holding) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
        if (holding && close_input_when(r)) {
            close(in_fd);
            in_fd = -1;
            holding = false;
        }
        // Asked again each round until the pipes end, so it must tolerate repeated calls. The pid
        // stays valid because the child is reaped only after the loop, and the loop goes on to
        // collect output left in the pipes.
        if (kill_when && kill_when(r)) {
            kill(pid, SIGKILL);
            if (in_fd >= 0) close(in_fd);
            in_fd = -1;
            holding = false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On timeout the loop ends at once, without reading what is still in the pipes; the exit
        // code is then normally 137.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        int wait_ms = static_cast<int>(left.count());
        // The short wait gets the callbacks asked even while the child writes nothing, for
        // conditions that do not depend on its output.
        if (holding || kill_when) wait_ms = std::min(wait_ms, 5);
        int pr = poll(fds, n, wait_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        auto drain = [&](int idx, int& fd, std::string& sink) {
            // A hang-up can arrive with data still buffered, so it is read like input; only a read
            // of 0 or a real error closes the pipe and counts it off.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            char buf[65536];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) sink.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
                --open_fds;
            }
        };
        drain(out_i, out_pipe[0], r.out);
        drain(err_i, err_pipe[0], r.err);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 || written == input.size()) {
                // A failed write closes the input even with close_input_when set, since the child
                // no longer reads.
                if (w >= 0 && close_input_when) {
                    holding = true;
                } else {
                    close(in_fd);
                    in_fd = -1;
                }
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its own code; death by a signal gives 128 plus its number, so SIGKILL
    // (9) gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

ProcessResult run_driver(const std::vector<nlohmann::json>& requests, const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& extra_args, const InputCloser& close_input_when,
                         const InputCloser& kill_when) {
    std::string input;
    // dump() escapes newlines inside strings, so each request stays on one line.
    for (const auto& r : requests) input += r.dump() + "\n";
    std::vector<std::string> argv{FARROWLUNE_DRIVER};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    ProcessResult r = run_process(argv, env, input, 120, close_input_when, kill_when);
    // Every start shows the restored AI queue; an empty one says nothing of
    // the commands under test.
    const std::string empty_queue = R"({"event":"ai-queue-updated","payload":{"jobs":[]}})" "\n";
    // Erased only if no reply stands before it. After a reply, the same line may be the effect of
    // a command and is kept. The callbacks have seen the unfiltered output, as this runs after the
    // process ended.
    if (size_t at = r.out.find(empty_queue); at != std::string::npos && r.out.rfind("{\"ok\"", at) == std::string::npos &&
                                             r.out.rfind("{\"err\"", at) == std::string::npos)
        r.out.erase(at, empty_queue.size());
    // Every start binds the loopback bridge, whenever its task gets there.
    const std::string bound = R"({"event":"local-proxy-port","payload":)";
    if (size_t at = r.out.find(bound); at != std::string::npos) {
        size_t end = r.out.find('\n', at);
        r.out.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    return r;
}

nlohmann::json call(const std::string& name, nlohmann::json args) { return {{"cmd", name}, {"args", args}}; }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A last check catches a condition that came true during the final sleep, and gives a zero
    // limit one try.
    return cond();
}

}  // namespace testing_support
