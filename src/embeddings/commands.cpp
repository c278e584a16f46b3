// The two commands with which the front end's start-up gate waits for the
// embedding model.

#include "embeddings/blocking.h"
#include "embeddings/embedding_model.h"
#include "lib/commands.h"
#include "logging/logging.h"

namespace embeddings {
namespace {

constexpr std::string_view kTarget = "farrowlune::embeddings";

runtime::Task<lib::Reply> initialize_command(std::shared_ptr<lib::Invocation>) {
    logging::info(kTarget, "Pre-initializing embedding model for startup UX");
    std::function<util::Status()> job = []() -> util::Status {
        auto r = get_or_initialize_embedding_model(true);
        if (!r.ok()) return util::err(r.error());
        return util::ok();
    };
    auto task = detail::run_blocking<util::Status>(std::move(job));
    detail::JobOutcome<util::Status> outcome = co_await std::move(task);
    if (!outcome.value) co_return lib::err_reply("Task join error: " + outcome.error);
    co_return lib::from_status(*outcome.value);
}

runtime::Task<lib::Reply> check_ready_command(std::shared_ptr<lib::Invocation>) {
    if (embedding_model_is_loaded()) co_return lib::ok_reply(true);
    std::filesystem::path cache_dir = get_model_cache_dir();
    std::function<bool()> job = [cache_dir] {
        // Only a complete cache is loaded here: this never downloads.
        if (!model_cache_is_available(cache_dir)) return false;
        return get_or_initialize_embedding_model(false).ok();
    };
    auto task = detail::run_blocking<bool>(std::move(job));
    detail::JobOutcome<bool> outcome = co_await std::move(task);
    bool ready = outcome.value.value_or(false);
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
