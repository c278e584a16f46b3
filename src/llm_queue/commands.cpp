// The queue's three commands: its snapshot, the reader's focus, and the
// cancellation of one clip's waiting jobs. None replies with an error.
#include "lib/commands.h"
#include "llm_queue/llm_queue.h"

namespace llm_queue {
namespace {

using lib::Reply;

runtime::Task<Reply> get_ai_queue_snapshot(std::shared_ptr<lib::Invocation>) {
    co_return lib::ok_ordered(snapshot_json(current_snapshot()));
}

runtime::Task<Reply> set_ai_queue_focus_clip(std::shared_ptr<lib::Invocation> inv) {
    const std::optional<int64_t> clip = inv->opt<int64_t>("clipId");
    const uint64_t sequence = inv->get<uint64_t>("focusSequence");
    auto applied = set_focus_clip(clip, sequence);
    if (applied) {
        emit_snapshot(inv->app(), *applied);
        wake_waiters();
    }
    co_return lib::ok_reply();
}

runtime::Task<Reply> cancel_ai_queue_clip_jobs(std::shared_ptr<lib::Invocation> inv) {
    auto task = cancel_clip_jobs(inv->app(), inv->get<int64_t>("clipId"));
    const uint64_t removed = co_await std::move(task);
    co_return lib::ok_reply(removed);
}

}  // namespace

FARROWLUNE_COMMANDS(register_ai_queue_commands) {
    table.attach_async("get_ai_queue_snapshot", get_ai_queue_snapshot);
    table.attach_async("set_ai_queue_focus_clip", set_ai_queue_focus_clip);
    table.attach_async("cancel_ai_queue_clip_jobs", cancel_ai_queue_clip_jobs);
}

}  // namespace llm_queue
