// The objects a host serves.
#include "platform/ipc/host/ObjectTable.h"

#include <unistd.h>

namespace kelvo {

ObjectTable::ObjectTable(std::string socketName, uint64_t token)
    : socketName_(std::move(socketName)), token_(token) {}

StatusCode ObjectTable::publish(const sp<LocalBinder>& object) {
    if (object == nullptr) return BAD_VALUE;
    std::lock_guard lock(lock_);
    if (object->isPublished()) return OK;
    objects_.push_back(object);
    object->setAddress(ObjectAddress{socketName_, token_, static_cast<uint32_t>(objects_.size()),
                                     ::getpid(), ::geteuid()});
    return OK;
}

size_t ObjectTable::size() {
    std::lock_guard lock(lock_);
    return objects_.size();
}

sp<LocalBinder> ObjectTable::find(const FrameHeader& request) {
    std::lock_guard lock(lock_);
    if (request.hostToken != token_ || request.target == 0 || request.target > objects_.size()) {
        return nullptr;
    }
    return objects_[request.target - 1];
}

}  // namespace kelvo
