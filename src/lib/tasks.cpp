#include "lib/tasks.h"

namespace lib {

namespace detail {
runtime::Task<void> tracked(runtime::Task<void> task, TaskTracker::Ticket ticket) {
    // The ticket lives in this frame: it is handed back when the task ends,
    // throws or is destroyed unfinished.
    (void)ticket;
    co_await std::move(task);
}
}  // namespace detail

bool spawn_detached(App& app, runtime::Task<void> task) {
    auto ticket = app.tasks().enter();
    if (!ticket) return false;
    runtime::spawn(detail::tracked(std::move(task), std::move(*ticket)));
    return true;
}

}  // namespace lib
