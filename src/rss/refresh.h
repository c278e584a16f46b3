#pragma once
// The refresh of all feeds: every enabled feed fetched with at most 30
// transfers in flight, driven by the one coroutine of the command, then the
// embedding and scoring pass, the retention clean-up and the completion
// event. A process-wide coordinator lets one refresh of all feeds run at a
// time; later callers wait their turn in arrival order. Runs on the shared
// runtime; database work goes to the blocking pool.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "lib/app.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace rss {

// The most feeds fetched at the same moment.
inline constexpr size_t kRefreshConcurrency = 30;

struct FeedRefreshError {
    int64_t feed_id = 0;
    std::string error;
};

// The reply of refresh_all_feeds; errors and truncated feeds in the order in
// which their fetches ended.
struct RefreshReport {
    uint64_t total_inserted = 0;
    std::vector<FeedRefreshError> errors;
    std::vector<int64_t> truncated_feeds;
};

nlohmann::ordered_json to_json(const FeedRefreshError& e);
// {"totalInserted", "errors", "truncatedFeeds"}
nlohmann::ordered_json to_json(const RefreshReport& r);

// One permit, served first come first served, held for a whole refresh
// (network waits included) and given back when the work ends, fails or is
// abandoned. No time limit; never refuses or merges a caller.
class RefreshAllFeedsCoordinator {
public:
    using Work = std::function<runtime::Task<util::Result<RefreshReport>>()>;
    runtime::Task<util::Result<RefreshReport>> run(Work work);

private:
    runtime::AsyncMutex m_permit;
};

// REFRESH_ALL_FEEDS_COORDINATOR: created on first use, never destroyed.
RefreshAllFeedsCoordinator& refresh_all_feeds_coordinator();

// The whole refresh under the coordinator. Fails only when the enabled feeds
// cannot be read.
runtime::Task<util::Result<RefreshReport>> refresh_all_feeds_internal(lib::App& app, clips::db::ClipsState state);

}  // namespace rss
