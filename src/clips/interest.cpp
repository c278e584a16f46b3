#include "clips/interest.h"

#include <mutex>
#include <utility>

namespace clips::interest {
namespace {

std::mutex LOADER_MU;

ScorerLoader& loader_cell() {
    static ScorerLoader loader;
    return loader;
}

}  // namespace

ScorerLoader set_scorer_loader(ScorerLoader loader) {
    std::lock_guard lk(LOADER_MU);
    return std::exchange(loader_cell(), std::move(loader));
}

util::Result<std::optional<ClipScorer>> load_clip_scorer(db::Connection& conn) {
    ScorerLoader loader;
    {
        std::lock_guard lk(LOADER_MU);
        loader = loader_cell();
    }
    if (!loader) return std::optional<ClipScorer>();
    return loader(conn);
}

}  // namespace clips::interest
