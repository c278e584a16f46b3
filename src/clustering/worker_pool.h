#pragma once
// The data-parallel pool of clustering: a fixed number of threads of its own
// that run independent CPU-bound tasks (the k-means candidates). Not the
// runtime's blocking pool: the search itself waits on that one, and tasks
// queued behind their own waiter could starve it. Any thread may submit;
// `run` blocks its caller until every task of that call has finished.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace clustering {

class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    size_t threads() const { return workers_.size(); }
    // Runs every task, at most threads() at once, and returns when all are
    // done. A task's exception is rethrown here (the first one) after the
    // rest have finished.
    void run(std::vector<std::function<void()>> tasks);

private:
    void work();

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The process's pool: one thread per core.
WorkerPool& shared_worker_pool();

}  // namespace clustering
