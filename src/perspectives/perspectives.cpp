#include "perspectives/perspectives.h"

#include "config/app_config.h"
#include "lib/app.h"
#include "logging/logging.h"

namespace perspectives {
namespace {

constexpr std::string_view kTarget = "farrowlune::perspectives";

}  // namespace

runtime::Task<util::Status> generate_perspectives_if_empty(lib::App& app, clips::db::ClipsState state,
                                                            std::optional<uint64_t>& queued_job, int64_t clip_id) {
    (void)queued_job;  // left to the caller: no work starts here yet
    const config::AppConfig cfg = config::load_app_config(app);
    if (!cfg.enable_perspectives_feature) {
        logging::debug(kTarget, "Skipping auto-perspectives: disabled in settings", {logging::num("clip_id", clip_id)});
        co_return util::ok();
    }
    auto count = [state, clip_id] {
        auto db = state.lock();
        return db->query_scalar<int64_t>("SELECT COUNT(*) FROM article_perspectives WHERE clip_id = ?1", clip_id);
    };
    auto count_task = runtime::spawn_blocking(count);
    util::Result<int64_t> stored = co_await std::move(count_task);
    if (stored.ok() && *stored > 0) {
        logging::debug(kTarget, "Skipping auto-perspectives: already exists", {logging::num("clip_id", clip_id)});
        co_return util::ok();
    }
    co_return util::err("Perspectives generation is not available yet");
}

}  // namespace perspectives
