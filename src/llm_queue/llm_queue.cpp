#include "llm_queue/llm_queue.h"

#include <mutex>

namespace llm_queue {
namespace {

std::mutex RECORD_MU;
std::vector<int64_t> RECORDED;

}  // namespace

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<uint64_t> cancel_clip_jobs_for_clips(lib::App&, std::vector<int64_t> clip_ids) {
    if (!clip_ids.empty()) {
        std::lock_guard lk(RECORD_MU);
        RECORDED.insert(RECORDED.end(), clip_ids.begin(), clip_ids.end());
    }
    co_return 0;
}

runtime::Task<uint64_t> cancel_clip_jobs(lib::App& app, int64_t clip_id) {
    auto task = cancel_clip_jobs_for_clips(app, {clip_id});
    co_return co_await std::move(task);
}
#pragma GCC diagnostic pop

std::vector<int64_t> recorded_clip_cancellations() {
    std::lock_guard lk(RECORD_MU);
    return RECORDED;
}

}  // namespace llm_queue
