/*
 * Holds the two installed scorer loaders behind one mutex; loading calls the installed one on the
 * caller's connection, or yields no scorer when none is set.
 */
#include "clips/interest.h"

#include <mutex>
#include <utility>

namespace clips::interest {
namespace {

std::mutex LOADER_MU;

// A function-local static is built on first use, so a static initialiser elsewhere can install a
// loader whatever the initialisation order.
ScorerLoader& loader_cell() {
    static ScorerLoader loader;
    return loader;
}

ItemScorerLoader& item_loader_cell() {
    static ItemScorerLoader loader;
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
        // The loader is copied under the mutex and called after its release, so a loader may
        // itself install another without deadlock.
        std::lock_guard lk(LOADER_MU);
        loader = loader_cell();
    }
    if (!loader) return std::optional<ClipScorer>();
    return loader(conn);
}

ItemScorerLoader set_item_scorer_loader(ItemScorerLoader loader) {
    std::lock_guard lk(LOADER_MU);
    return std::exchange(item_loader_cell(), std::move(loader));
}

util::Result<std::optional<ItemScorer>> load_item_scorer(db::Connection& conn) {
    ItemScorerLoader loader;
    {
        std::lock_guard lk(LOADER_MU);
        loader = item_loader_cell();
    }
    if (!loader) return std::optional<ItemScorer>();
    return loader(conn);
}

}  // namespace clips::interest
