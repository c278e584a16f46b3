/*
 * Writes shell scripts that stand in for real programs and reads back what they recorded. Every
 * script appends one JSON line to a shared calls file, and calls(), pids() and running() read that
 * file afresh each time, so no state is kept in memory. A sleeping script carries the path of the
 * calls file in its environment, which is how running() recognises it and kill_running() ends it.
 * The environment guard at the top is separate and restores its variable when it goes out of
 * scope.
 */
#include "support/fake_programs.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace testing_support {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // The old value is copied before the change, because the pointer from getenv may not survive
    // setenv. A variable that was not set leaves m_saved empty, which the destructor turns back
    // into unsetenv.
    if (const char* old = std::getenv(m_name.c_str())) m_saved = old;
    if (value) ::setenv(m_name.c_str(), value->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_saved) ::setenv(m_name.c_str(), m_saved->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

FakePrograms::FakePrograms(const fs::path& dir) : m_bin(dir / "bin"), m_calls(dir / "calls.jsonl") {
    fs::create_directories(m_bin);
}

FakePrograms::~FakePrograms() { kill_running(); }

fs::path FakePrograms::add(const std::string& name, Behaviour b) { return add_in(m_bin, name, b); }

fs::path FakePrograms::add_in(const fs::path& folder, const std::string& name, Behaviour b) {
    fs::create_directories(folder);
    fs::path p = folder / name;
    // A script of the same name is replaced. In the recorded line every argument is followed by a
    // comma and the pid object closes the array: bin/foo called with a"b gives
    // ["bin/foo","a\"b",{"pid":123}]. esc() doubles backslashes before it escapes quotes, or the
    // backslashes it adds would be doubled too.
    std::ofstream out(p, std::ios::trunc);
    // The fakes find their own tools whatever PATH the program under test
    // hands them.
    out << "#!/bin/sh\n"
           "PATH=/usr/bin:/bin\n"
           "esc() { printf '%s' \"$1\" | sed 's/\\\\/\\\\\\\\/g; s/\"/\\\\\"/g'; }\n"
           "line='['\n"
           "for a in \"$0\" \"$@\"; do line=\"$line\\\"$(esc \"$a\")\\\",\"; done\n"
           "printf '%s{\"pid\":%s}]\\n' \"$line\" \"$$\" >> '"
        << m_calls.string() << "'\n";
    // The marker lets kill_running() tell our sleeper from a process that
    // later got the same pid.
    if (b.run_seconds > 0)
        out << "FAKE_PROGRAMS_MARK='" << m_calls.string() << "' exec sleep " << b.run_seconds << "\n";
    // exec replaces the shell, so this line is reached only when run_seconds is 0 and exit_code
    // has no effect on a sleeping fake.
    out << "exit " << b.exit_code << "\n";
    // Closing flushes the text and gives up the write handle; Linux refuses to execute a file that
    // is still open for writing.
    out.close();
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p;
}

namespace {
// A file that does not exist yet, as before the first call, gives an empty list.
std::vector<nlohmann::json> read_lines(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        // A line still being written is skipped until it is whole.
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}
}  // namespace

std::vector<nlohmann::json> FakePrograms::calls() const {
    auto lines = read_lines(m_calls);
    for (auto& l : lines)
        if (!l.empty() && l.back().is_object()) l.erase(l.size() - 1);
    return lines;
}

std::vector<int> FakePrograms::pids() const {
    std::vector<int> out;
    for (const auto& l : read_lines(m_calls))
        if (!l.empty() && l.back().is_object()) out.push_back(l.back()["pid"].get<int>());
    return out;
}

// At the deadline it returns what is there, which can be fewer than `count`, so callers need to
// check the size. The file is read at least once even with a zero limit.
std::vector<nlohmann::json> FakePrograms::wait_for_calls(size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = calls();
        if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<int> FakePrograms::running() const {
    std::string mark = "FAKE_PROGRAMS_MARK=" + m_calls.string();
    // Entries in /proc/<pid>/environ end with a NUL. Including it in the mark stops a path such as
    // calls.jsonl from matching a longer one that begins the same way.
    mark.push_back('\0');
    std::vector<int> out;
    for (int pid : pids()) {
        if (pid <= 0) continue;
        // For a process that has ended the file cannot be opened, the text stays empty and the pid
        // is dropped.
        std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::stringstream ss;
        ss << env.rdbuf();
        if (ss.str().find(mark) != std::string::npos) out.push_back(pid);
    }
    return out;
}

void FakePrograms::kill_running() const {
    for (int pid : running()) ::kill(pid, SIGKILL);
}

}  // namespace testing_support
