// Registration of a host's names, and registering them again after a restart.
#include "platform/ipc/host/Registrar.h"

namespace kelvo {

void* Registrar::trampoline(void* registrar) {
    static_cast<Registrar*>(registrar)->watch();
    return nullptr;
}

StatusCode Registrar::start() {
    std::lock_guard lock(lock_);
    if (started_) return OK;
    if (pthread_create(&watcher_, nullptr, &Registrar::trampoline, this) != 0) return HOST_BUSY;
    started_ = true;
    return OK;
}

void Registrar::stop() {
    bool join = false;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        join = started_;
        started_ = false;
    }
    wake_.notify_all();
    if (join) pthread_join(watcher_, nullptr);
    std::lock_guard lock(lock_);
    manager_.clear();
}

void Registrar::setProblemReporter(ProblemReporter reporter) {
    std::lock_guard lock(lock_);
    reporter_ = std::move(reporter);
}

StatusCode Registrar::ensureManagerLocked() {
    if (manager_ != nullptr && manager_->isConnected()) return OK;
    manager_.clear();
    // Only a service manager that answers, as root or as this process's user, gets our names.
    sp<ServiceManagerClient> client = new ServiceManagerClient();
    if (client->connect() != OK || client->ping() != OK) return NO_SERVICE_MANAGER;
    manager_ = client;
    // A new connection holds no names yet: a restarted manager has forgotten them all.
    for (const auto& [name, object] : names_) {
        StatusCode status = manager_->registerService(name, object);
        if (status != OK && reporter_) reporter_(name, status);
    }
    return OK;
}

StatusCode Registrar::registerService(const String16& name, const sp<LocalBinder>& object) {
    if (!isValidServiceName(name) || object == nullptr) return BAD_VALUE;
    std::lock_guard lock(lock_);
    if (stopping_) return DEAD_OBJECT;
    if (StatusCode status = ensureManagerLocked(); status != OK) return status;
    StatusCode status = manager_->registerService(name, object);
    if (status == OK) names_.emplace_back(name, object);
    return status;
}

void Registrar::watch() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
        wake_.wait_for(lock, kReconnectInterval, [this] { return stopping_; });
        if (stopping_) break;
        if (!names_.empty()) ensureManagerLocked();
    }
}

}  // namespace kelvo
