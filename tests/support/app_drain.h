#pragma once
// The end of a test's App: detached work it started (a saved clip's AI
// pipeline, a deletion timer's follow-up) must be over before the App and
// its platform go, as the exit sequence ensures in the application.

#include <chrono>

#include "lib/app.h"
#include "llm_queue/llm_queue.h"

namespace testing_support {

// A failed job stays visible for 10 s in the application: a test's App would
// wait that long for the clean-up task at its end. Tests of the linger set
// their own.
inline const bool kShortFailedJobLinger = [] {
    llm_queue::set_failed_job_linger_for_tests(std::chrono::milliseconds(200));
    return true;
}();

inline void drain_detached_tasks(lib::App& app) {
    app.tasks().close();
    if (app.tasks().wait_idle(std::chrono::milliseconds(300))) return;
    // Jobs waiting for a turn that never comes here (no profile session runs
    // in these tests) are dropped, so their tasks end.
    llm_queue::reset_queue_for_tests();
    llm_queue::end_lingering_for_tests();
    llm_queue::wake_waiters();
    app.tasks().wait_idle(std::chrono::seconds(30));
}

}  // namespace testing_support
