#include "rss/seams.h"

#include <mutex>

#include "config/app_config.h"

namespace rss {

namespace {

// Built on first use, so that a neighbour's static initialiser may install
// its function whatever the order of initialisation across files.
struct Installed {
    std::mutex mu;
    OfflineUrlResolver resolver;
    EmbeddingPass pass;
};

Installed& installed() {
    static Installed s;
    return s;
}

}  // namespace

void set_offline_url_resolver(OfflineUrlResolver fn) {
    std::lock_guard lk(installed().mu);
    installed().resolver = std::move(fn);
}
void set_embedding_pass(EmbeddingPass fn) {
    std::lock_guard lk(installed().mu);
    installed().pass = std::move(fn);
}

std::optional<std::string> try_resolve_url_offline(std::string_view link) {
    OfflineUrlResolver fn;
    {
        std::lock_guard lk(installed().mu);
        fn = installed().resolver;
    }
    return fn ? fn(link) : std::nullopt;
}

runtime::Task<void> run_embedding_pass(lib::App& app, clips::db::ClipsState state) {
    EmbeddingPass fn;
    {
        std::lock_guard lk(installed().mu);
        fn = installed().pass;
    }
    if (!fn) co_return;
    auto task = fn(app, std::move(state));
    co_await std::move(task);
}

int32_t max_items_per_refresh(lib::App& app) { return config::load_app_config(app).max_items_per_refresh; }

}  // namespace rss
