// The farrowlune executable. Until the desktop shell is linked in, it runs
// the core headless: start-up, then wait for SIGINT/SIGTERM and exit in order.

#include <csignal>
#include <iostream>
#include <thread>

#include "lib/startup.h"
#include "logging/logging.h"
#include "platform/headless_platform.h"

int main() {
    // Blocked before any thread starts, so only the waiting thread takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    lib::fix_path_env();
    logging::init_logging();
    lib::ipc_builder();
    platform::HeadlessPlatform platform([](const nlohmann::json&) {});
    lib::App app(platform);
    std::string error;
    if (auto code = lib::run_setup(app, lib::ShellSteps{}, &error)) {
        if (!error.empty()) std::cerr << error << std::endl;
        return *code;
    }
    std::thread([&] {
        int sig = 0;
        sigwait(&set, &sig);
        platform.request_exit(0);
    }).detach();
    int code = platform.run_main_loop();
    lib::on_exit_requested(app);
    lib::on_exit(app);
    if (!lib::stop_background_work(app)) lib::end_process_now(code);
    return code;
}
