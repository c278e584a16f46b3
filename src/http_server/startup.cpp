// The bridge's start-up step and the port command.
#include "http_server/server.h"
#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/services.h"
#include "logging/logging.h"

namespace http_server {
namespace {

constexpr std::string_view kTarget = "farrowlune::http_server";

// The state and the receiver are taken by value, so the coroutine owns them across its suspension;
// app is only a reference and has to outlive the task.
runtime::Task<void> server_task(lib::App& app, clips::db::ClipsState state, runtime::OneshotReceiver<bool> shutdown) {
    logging::info(kTarget, "Starting HTTP server thread...");
    auto serve = start_http_server(app, std::move(state), std::move(shutdown));
    util::Status ended = co_await std::move(serve);
    if (!ended.ok())
        logging::error(kTarget, "HTTP server task exited with error", {logging::str("error", ended.error())});
    else
        logging::info(kTarget, "HTTP server task exited gracefully");
}

void start(lib::App& app) {
    auto state = app.state().get<clips::db::ClipsState>();
    auto shutdown_slot = app.state().get<lib::HttpServerShutdown>();
    auto handle_slot = app.state().get<lib::HttpServerHandle>();
    // If one of the three managed values is missing, the function returns without a log line and
    // no server is started.
    if (!state || !shutdown_slot || !handle_slot) return;
    auto [sender, receiver] = runtime::oneshot<bool>();
    {
        // The sender goes into its slot before the task is spawned, so the slot is already filled
        // when the server begins to run. The block drops this lock before the spawn.
        std::lock_guard lk(shutdown_slot->mu);
        shutdown_slot->sender.reset();
        shutdown_slot->sender.emplace(std::move(sender));
    }
    auto handle = runtime::spawn(server_task(app, *state, std::move(receiver)));
    std::lock_guard lk(handle_slot->mu);
    handle_slot->handle = std::move(handle);
}

[[maybe_unused]] const bool kInstalled = [] {
    lib::startup_services().start_http_server = start;
    return true;
}();

}  // namespace

FARROWLUNE_COMMANDS(register_http_server_commands) {
    table.attach_async("get_local_proxy_port", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        auto state = inv->state<clips::db::ClipsState>();
        // A missing port holder and a holder without a value both end as a null reply, not as an
        // error.
        auto port = state->local_proxy_port ? state->local_proxy_port->get() : std::nullopt;
        co_return port ? lib::ok_reply(*port) : lib::ok_reply(nullptr);
    });
}

}  // namespace http_server
