#include "score_persistence/score_persistence.h"

#include <atomic>

namespace score_persistence {
namespace {

std::atomic<uint64_t> PROFILE_EPOCH{0};

}  // namespace

std::atomic<bool> PROFILE_DIRTY{false};
std::atomic<bool> RECALCULATING{false};

void mark_profile_dirty(lib::App&) { PROFILE_EPOCH.fetch_add(1, std::memory_order_acq_rel); }

uint64_t profile_epoch() { return PROFILE_EPOCH.load(std::memory_order_acquire); }

}  // namespace score_persistence
