#include "clustering/naming.h"

#include "llm_queue/llm_queue.h"

namespace clustering {

runtime::Task<util::Result<NamingOutcome>> call_llm_for_batch_naming(lib::App& app, std::optional<uint64_t>,
                                                                      std::optional<uint64_t> naming_job_id,
                                                                      std::vector<ClusterToName>) {
    if (naming_job_id) {
        auto cancel = llm_queue::cancel_ai_job(app, *naming_job_id);
        co_await std::move(cancel);
    }
    co_return NamingOutcome{};
}

}  // namespace clustering
