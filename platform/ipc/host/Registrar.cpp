// Registration of a host's names, and registering them again after a restart.
#include "platform/ipc/host/Registrar.h"

#include <algorithm>

namespace kelvo {
namespace {

// Whether a registration failed for want of a service manager rather than being refused.
bool unanswered(StatusCode status) {
    // These statuses leave the name unregistered in names_, to be tried on the next service
    // manager. Any other failure, such as a refused name, drops the name and reports it.
    return status == NO_SERVICE_MANAGER || status == DEAD_OBJECT || status == TIMED_OUT ||
           status == BAD_MESSAGE;
}

}  // namespace

// This is the pthread entry for the watcher thread. It runs watch() until stop() sets stopping_.
void* Registrar::trampoline(void* registrar) {
    static_cast<Registrar*>(registrar)->watch();
    return nullptr;
}

StatusCode Registrar::start() {
    std::lock_guard lock(lock_);
    if (started_) return OK;
    if (pthread_create(&watcher_, nullptr, &Registrar::trampoline, this) != 0) return HOST_BUSY;
    // started_ is set only once the thread exists, so a failed pthread_create leaves a later
    // start() free to try again.
    started_ = true;
    return OK;
}

void Registrar::stop() {
    bool join = false;
    sp<ServiceManagerClient> talking;
    {
        std::lock_guard lock(lock_);
        // stopping_ is never cleared, so every later ask() and registerService() returns
        // DEAD_OBJECT.
        stopping_ = true;
        join = started_;
        started_ = false;
        talking = talking_;
    }
    // A service manager that does not answer must not hold the host up.
    if (talking != nullptr) talking->abort();
    wake_.notify_all();
    if (join) pthread_join(watcher_, nullptr);
    // talk_ is taken only after the join, and it waits for any registerService() still inside
    // catchUp() before the connection is dropped.
    std::lock_guard talk(talk_);
    manager_.clear();
}

void Registrar::setProblemReporter(ProblemReporter reporter) {
    std::lock_guard lock(lock_);
    reporter_ = std::move(reporter);
}

template <typename Request>
StatusCode Registrar::ask(const sp<ServiceManagerClient>& manager, Request request) {
    {
        std::lock_guard lock(lock_);
        // stopping_ is checked and talking_ is set in one critical section. Either stop() sees
        // this manager and aborts it, or this call sees stopping_ and never sends.
        if (stopping_) return DEAD_OBJECT;
        talking_ = manager;
    }
    StatusCode status = request();
    std::lock_guard lock(lock_);
    // talking_ is cleared so that stop() does not abort a manager that is no longer being asked.
    talking_.clear();
    return status;
}

void Registrar::catchUp(Problems* problems) {
    if (manager_ == nullptr || !manager_->isConnected()) {
        // Only a service manager that answers, as root or as this process's user, gets our
        // names; a new connection holds none of them yet.
        manager_.clear();
        {
            std::lock_guard lock(lock_);
            for (Name& entry : names_) entry.registered = false;
        }
        sp<ServiceManagerClient> client = new ServiceManagerClient();
        if (ask(client, [&client] {
                StatusCode status = client->connect();
                // A failed connect() or ping() leaves manager_ null and every name unregistered,
                // so the next round starts again from a new client.
                return status == OK ? client->ping() : status;
            }) != OK) {
            return;
        }
        manager_ = client;
    }
    for (;;) {
        Name next;
        {
            std::lock_guard lock(lock_);
            auto found = std::find_if(names_.begin(), names_.end(),
                                      [](const Name& entry) { return !entry.registered; });
            if (found == names_.end()) return;
            // The entry is copied because registerService() may grow names_ while the request runs
            // unlocked, which would invalidate an iterator.
            next = *found;
        }
        StatusCode status =
            ask(manager_, [&] { return manager_->registerService(next.name, next.object); });
        // The loop stops here rather than continuing, since the same unregistered name would be
        // found first again.
        if (unanswered(status)) return;  // kept, for the next service manager
        std::lock_guard lock(lock_);
        // The name is looked up again because names_ may have changed during the request. With
        // duplicates, such as "a" registered and "a" pending, the first pending one is updated.
        for (auto it = names_.begin(); it != names_.end(); ++it) {
            if (it->name != next.name || it->registered) continue;
            if (status == OK) {
                it->registered = true;
            } else {
                problems->emplace_back(next.name, status);
                names_.erase(it);
            }
            // The break is required: after erase(), it is invalid.
            break;
        }
    }
}

void Registrar::report(const Problems& problems) {
    if (problems.empty()) return;
    ProblemReporter reporter;
    {
        std::lock_guard lock(lock_);
        // The reporter is copied and then called with no lock held, so it may call back into
        // setProblemReporter() or registerService().
        reporter = reporter_;
    }
    if (!reporter) return;
    for (const auto& [name, status] : problems) reporter(name, status);
}

StatusCode Registrar::registerService(const String16& name, const sp<LocalBinder>& object) {
    if (!isValidServiceName(name) || object == nullptr) return BAD_VALUE;
    {
        std::lock_guard lock(lock_);
        if (stopping_) return DEAD_OBJECT;
        names_.push_back(Name{name, object, false});
    }
    Problems problems;
    {
        std::lock_guard talk(talk_);
        catchUp(&problems);
    }
    // This name's own outcome is the caller's to hear; the others' go to the reporter.
    StatusCode status = NO_SERVICE_MANAGER;
    for (auto it = problems.begin(); it != problems.end(); ++it) {
        if (it->first == name) {
            status = it->second;
            problems.erase(it);
            break;
        }
    }
    // The status stays NO_SERVICE_MANAGER only when the name was neither refused nor found
    // registered. Any registered entry with this name, including one from an earlier call, gives
    // OK.
    if (status == NO_SERVICE_MANAGER) {
        std::lock_guard lock(lock_);
        for (const Name& entry : names_) {
            if (entry.name == name && entry.registered) status = OK;
        }
    }
    report(problems);
    return status;
}

void Registrar::watch() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
        wake_.wait_for(lock, kReconnectInterval, [this] { return stopping_; });
        if (stopping_ || names_.empty()) continue;
        // lock_ is released before talk_ is taken, because catchUp() takes lock_ while holding
        // talk_. Holding both the other way round could deadlock with registerService().
        lock.unlock();
        Problems problems;
        {
            std::lock_guard talk(talk_);
            catchUp(&problems);
        }
        report(problems);
        lock.lock();
    }
}

}  // namespace kelvo
