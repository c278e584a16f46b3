#pragma once
// What the automatic step and the manual command share inside the module.

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include "clips/automation/automation.h"

namespace clips::automation::detail {

// Holds a clip's in-progress mark (taken by the caller) until every way out.
class SummaryMark {
public:
    explicit SummaryMark(int64_t clip_id) : m_clip_id(clip_id) {}
    ~SummaryMark();
    SummaryMark(const SummaryMark&) = delete;
    SummaryMark& operator=(const SummaryMark&) = delete;

private:
    int64_t m_clip_id;
};

// The job of a summary: the time-limited run, then the store inside the job
// (so a job completes only with its summary stored or knowingly dropped).
// A failed store is a "db_error" and sets `store_failed`.
runtime::Task<std::variant<StoredSummary, SummaryError>> summary_job_body(lib::App& app, db::ClipsState state,
                                                                         llm::LlmProvider provider,
                                                                         summary_pipeline::SummaryInput input,
                                                                         int64_t clip_id, bool overwrite,
                                                                         std::shared_ptr<std::atomic<bool>> store_failed);

}  // namespace clips::automation::detail
