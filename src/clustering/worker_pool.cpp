/*
 * Runs batches of tasks on a fixed set of threads fed from one locked queue. run wraps each task
 * with completion bookkeeping that lives on the caller's stack, queues the whole batch and sleeps
 * until the batch's own counter reaches zero, so several callers can share the pool. A task must
 * not call run on its own pool, since its thread would block while the nested tasks wait for a
 * free one.
 */
#include "clustering/worker_pool.h"

#include <algorithm>
#include <exception>

namespace clustering {

WorkerPool::WorkerPool(size_t threads) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Checking the queue rather than stopping_ lets tasks queued before shutdown still
            // run.
            if (queue_.empty()) return;  // stopping, nothing left
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with mu_ released, so other workers can take tasks meanwhile.
        task();
    }
}

void WorkerPool::run(std::vector<std::function<void()>> tasks) {
    if (tasks.empty()) return;
    std::mutex done_mu;
    std::condition_variable done_cv;
    size_t left = tasks.size();
    std::exception_ptr first_error;
    {
        std::lock_guard lock(mu_);
        for (auto& t : tasks)
            queue_.emplace_back([&, t = std::move(t)] {
                std::exception_ptr error;
                try {
                    t();
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard done(done_mu);
                if (error && !first_error) first_error = error;
                // Notifying under done_mu keeps the caller from returning and destroying done_cv
                // during the call.
                if (--left == 0) done_cv.notify_all();
            });
    }
    ready_.notify_all();
    std::unique_lock wait(done_mu);
    done_cv.wait(wait, [&] { return left == 0; });
    if (first_error) std::rethrow_exception(first_error);
}

WorkerPool& shared_worker_pool() {
    static WorkerPool pool(std::max(1u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace clustering
