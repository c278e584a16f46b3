// The two commands with which the front end's start-up gate waits for the
// embedding model.

#include "embeddings/embedding_model.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "runtime/runtime.h"

namespace embeddings {
namespace {

constexpr std::string_view kTarget = "farrowlune::embeddings";

runtime::Task<lib::Reply> initialize_command(std::shared_ptr<lib::Invocation>) {
    logging::info(kTarget, "Pre-initializing embedding model for startup UX");
    auto job = []() -> util::Status {
        auto r = get_or_initialize_embedding_model(true);
        if (!r.ok()) return util::err(r.error());
        return util::ok();
    };
    util::Status status;
    std::optional<std::string> thrown;
    try {
        status = co_await runtime::spawn_blocking(job);
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    if (thrown) co_return lib::err_reply("Task join error: " + *thrown);
    co_return lib::from_status(status);
}

runtime::Task<lib::Reply> check_ready_command(std::shared_ptr<lib::Invocation>) {
    if (embedding_model_is_loaded()) co_return lib::ok_reply(true);
    std::filesystem::path cache_dir = get_model_cache_dir();
    auto job = [cache_dir] {
        // Only a complete cache is loaded here: this never downloads.
        if (!model_cache_is_available(cache_dir)) return false;
        return get_or_initialize_embedding_model(false).ok();
    };
    bool ready = false;
    try {
        ready = co_await runtime::spawn_blocking(job);
    } catch (const std::exception&) {
        // A loader that throws leaves the model not ready.
    }
    logging::info(kTarget, "Checking embedding model readiness",
                  {logging::boolean("ready", ready), logging::path("cache_dir", cache_dir)});
    co_return lib::ok_reply(ready);
}

}  // namespace

FARROWLUNE_COMMANDS(register_embedding_commands) {
    table.attach_async("initialize_embedding_model", initialize_command);
    table.attach_async("check_embedding_model_ready", check_ready_command);
}

}  // namespace embeddings
