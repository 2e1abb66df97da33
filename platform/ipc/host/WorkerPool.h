// The threads on which a host runs service code: started as needed up to a bound, owned by the
// pool and joined when it stops.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/ipc/Status.h"

namespace kelvo {

class WorkerPool {
  public:
    explicit WorkerPool(size_t maxWorkers) : maxWorkers_(maxWorkers) {}
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts the first worker, so that the pool serves at once. HOST_BUSY when no thread can
    // be made.
    StatusCode start();
    // Runs job on an idle worker, or on a new one while there are fewer than the bound.
    // False when neither can be had, say because the system refuses another thread: the job
    // is then not run, and the caller refuses the work it stood for.
    bool submit(std::function<void()> job);
    // Takes no more jobs, lets the running ones finish and joins every worker.
    void stop();

  private:
    static void* trampoline(void* pool);
    void work();
    bool addWorkerLocked();

    const size_t maxWorkers_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<pthread_t> threads_;
};

}  // namespace kelvo
