// farrowlune-driver: runs the real core with the headless platform and
// speaks JSON lines. Input: {"cmd": name, "args": {...}, "window": label,
// "id": any, "nowait": bool}; output: {"ok": value} / {"err": value} per
// reply (with the request's "id" when given), {"event": name, "payload": ...}
// per broadcast. HOME and the XDG variables decide where data lives; the
// loopback bridge binds an ephemeral port unless FARROWLUNE_HTTP_PORT names one.
// `--catalogue` lists the command table; `--no-setup` skips the set-up hook;
// `--connect-to host:port:addr:port` (repeatable) and `--ca-file pem` route
// every HTTP client the core builds to the tests' loopback servers;
// `--exit-probes` adds two commands of the tests' own that leave work
// running for the exit to stop: test_detached_sleep {ms} starts a detached
// task that sleeps, then emits "test-sleep-ended"; test_async_sleep {ms}
// sleeps, then replies.
// Closing standard input is the quit: the application's exit sequence runs
// at once, so a "nowait" call still running then gets its reply only if it
// ends within the exit's drain.

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "platform/headless_platform.h"

using nlohmann::json;

namespace {

std::mutex g_out_mu;
FILE* g_proto = stdout;

template <class J>
void print_line(const J& j) {
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
    s += '\n';
    std::lock_guard lk(g_out_mu);
    std::fwrite(s.data(), 1, s.size(), g_proto);
    std::fflush(g_proto);
}

const std::vector<lib::CommandSpec>& probe_catalogue() {
    static const std::vector<lib::CommandSpec> c = {
        {"test_detached_sleep", "test", lib::Exec::Sync, lib::CanFail::No, lib::NeedsState::None,
         {{"ms", "i64"}}, "boolean"},
        {"test_async_sleep", "test", lib::Exec::Async, lib::CanFail::Yes, lib::NeedsState::None,
         {{"ms", "i64"}}, "string"},
    };
    return c;
}

std::unique_ptr<lib::CommandTable> exit_probes() {
    auto table = std::make_unique<lib::CommandTable>(probe_catalogue());
    table->attach_sync("test_detached_sleep", [](lib::Invocation& inv) {
        lib::App& app = inv.app();
        std::chrono::milliseconds ms(inv.get<int64_t>("ms"));
        bool started = lib::spawn_detached_fn(app, [&app, ms]() -> runtime::Task<void> {
            co_await runtime::sleep_for(ms);
            app.emit("test-sleep-ended");
        });
        return lib::ok_reply(started);
    });
    table->attach_async("test_async_sleep", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        co_await runtime::sleep_for(std::chrono::milliseconds(inv->get<int64_t>("ms")));
        co_return lib::ok_reply("slept");
    });
    return table;
}

int print_catalogue() {
    lib::ipc_builder();
    auto& table = lib::CommandTable::instance();
    for (const auto& c : lib::command_catalogue()) {
        std::cout << c.name << '\t' << c.subsystem << '\t' << (c.exec == lib::Exec::Sync ? "sync" : "async") << '\t'
                  << (table.has_handler(c.name) ? "handler" : "no-handler") << '\n';
    }
    for (const auto& e : table.attach_errors()) std::cerr << "wiring error: " << e << '\n';
    return table.attach_errors().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool setup = true;
    // Every run starts the loopback bridge: on a port of its own unless the
    // caller names one, so that runs side by side never collide.
    setenv("FARROWLUNE_HTTP_PORT", "0", 0);
    std::unique_ptr<lib::CommandTable> probes;
    std::vector<std::string> routes;
    std::optional<std::string> ca_file;
    std::vector<std::string> public_addresses;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--catalogue") == 0) return print_catalogue();
        if (std::strcmp(argv[i], "--no-setup") == 0) setup = false;
        if (std::strcmp(argv[i], "--exit-probes") == 0) probes = exit_probes();
        if (std::strcmp(argv[i], "--connect-to") == 0 && i + 1 < argc) routes.emplace_back(argv[++i]);
        if (std::strcmp(argv[i], "--ca-file") == 0 && i + 1 < argc) ca_file = argv[++i];
        if (std::strcmp(argv[i], "--public-address") == 0 && i + 1 < argc) public_addresses.emplace_back(argv[++i]);
    }
    if (!public_addresses.empty()) http::set_test_public_addresses(std::move(public_addresses));
    if (!routes.empty() || ca_file) http::set_test_routing(std::move(routes), std::move(ca_file));
    // Logs go to the files and to standard error, keeping standard output
    // for the JSON protocol. The protocol's copy is close-on-exec: a program
    // started from a command (a browser) must not hold our output open.
    int proto_fd = fcntl(1, F_DUPFD_CLOEXEC, 0);
    if (proto_fd < 0 || dup2(2, 1) < 0) return 2;
    g_proto = fdopen(proto_fd, "w");
    if (!g_proto) return 2;
    logging::init_logging();
    lib::ipc_builder();

    platform::HeadlessPlatform platform([](const nlohmann::ordered_json& j) { print_line(j); });
    lib::App app(platform);
    if (setup) {
        std::string error;
        if (auto code = lib::run_setup(app, lib::ShellSteps{}, &error)) {
            if (!error.empty()) std::cerr << error << std::endl;
            return *code;
        }
    }

    // stdin is read on its own thread; every call is dispatched on the main
    // loop, which plays the user-interface thread.
    std::thread reader([&] {
        // Lines are handled one by one; a call without "nowait" is answered
        // before the next line is read.
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            json req = json::parse(line, nullptr, false);
            if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
                print_line(json{{"err", "driver: malformed request line"}});
                continue;
            }
            auto replied = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
            auto flag = std::make_shared<bool>(false);
            bool nowait = req.value("nowait", false);
            platform.run_on_main_thread([&, req, replied, flag] {
                std::string name = req["cmd"].get<std::string>();
                json args = req.contains("args") ? req["args"] : json::object();
                std::string window = req.value("window", "main");
                json id = req.contains("id") ? req["id"] : json();
                auto respond = [replied, flag, id](lib::Reply r) {
                    nlohmann::ordered_json out;
                    out[r.ok ? "ok" : "err"] = std::move(r.value);
                    if (!id.is_null()) out["id"] = nlohmann::ordered_json(id);
                    print_line(out);
                    {
                        std::lock_guard lk(replied->first);
                        *flag = true;
                    }
                    replied->second.notify_all();
                };
                if (probes && probes->has_handler(name)) {
                    probes->dispatch(app, name, args, window, respond);
                } else if (!lib::CommandTable::instance().dispatch(app, name, args, window, respond)) {
                    respond(lib::err_reply(lib::command_not_found_text(name)));
                }
            });
            if (!nowait) {
                std::unique_lock lk(replied->first);
                replied->second.wait(lk, [&] { return *flag; });
            }
        }
        platform.request_exit(0);
    });
    int code = platform.run_main_loop();
    reader.join();
    lib::on_exit_requested(app);
    lib::on_exit(app);
    if (!lib::stop_background_work(app)) lib::end_process_now(code);
    return code;
}
