// The objects a host serves, by number, and the dispatch of a transaction to one of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/Wire.h"
#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServingContext.h"

namespace kelvo {

class ObjectTable : public ObjectPublisher {
  public:
    // Objects published here are reached at socketName; every reference carries token, the
    // host's lifetime, and this process's identity.
    ObjectTable(std::string socketName, uint64_t token);

    // Gives object its address and keeps it alive as long as the table. An object already
    // published (here or by another host) keeps the address it has.
    StatusCode publish(const sp<LocalBinder>& object) override;

    // The object that request is for; null when it names another host's token or no object
    // of ours.
    sp<LocalBinder> find(const FrameHeader& request);

    const std::string& socketName() const { return socketName_; }
    // How many objects are published here.
    size_t size();
    uint64_t token() const { return token_; }

  private:
    const std::string socketName_;
    const uint64_t token_;
    std::mutex lock_;
    std::vector<sp<LocalBinder>> objects_;  // object number n is objects_[n - 1]
};

}  // namespace kelvo
