// A bounded pool of worker threads.
#include "platform/ipc/host/WorkerPool.h"

namespace kelvo {

void* WorkerPool::trampoline(void* pool) {
    static_cast<WorkerPool*>(pool)->work();
    return nullptr;
}

bool WorkerPool::addWorkerLocked() {
    if (threads_.size() >= maxWorkers_) return false;
    pthread_t thread;
    // pthread_create says no (EAGAIN, under a limit on processes) instead of throwing as
    // std::thread would, so a refused thread costs one transaction, not the process.
    if (pthread_create(&thread, nullptr, &WorkerPool::trampoline, this) != 0) return false;
    threads_.push_back(thread);
    return true;
}

StatusCode WorkerPool::start() {
    std::lock_guard lock(lock_);
    if (!threads_.empty()) return OK;
    return addWorkerLocked() ? OK : HOST_BUSY;
}

bool WorkerPool::submit(std::function<void()> job) {
    std::lock_guard lock(lock_);
    if (stopping_) return false;
    if (idle_ <= jobs_.size() && !addWorkerLocked()) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
}

void WorkerPool::work() {
    std::unique_lock lock(lock_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (jobs_.empty()) return;  // stopping, and nothing left to run
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // whatever the job held goes before the worker waits again
        lock.lock();
    }
}

void WorkerPool::stop() {
    std::vector<pthread_t> threads;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

}  // namespace kelvo
