// What the runtime's in-process tests share: a service manager on a thread of the test, and
// waits that poll.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/Socket.h"
#include "servicemanager/ManagerServer.h"

namespace kelvo {

class ManagerThread {
  public:
    ManagerThread() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        stopRead_.reset(fds[0]);
        stopWrite_.reset(fds[1]);
        EXPECT_EQ(server_.listen(kServiceManagerSocket), OK);
        thread_ = std::thread([this] { server_.run(stopRead_.get()); });
    }
    ~ManagerThread() {
        char byte = 0;
        EXPECT_EQ(::write(stopWrite_.get(), &byte, 1), 1);
        thread_.join();
    }
    ManagerThread(const ManagerThread&) = delete;
    ManagerThread& operator=(const ManagerThread&) = delete;

  private:
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    ManagerServer server_;
    std::thread thread_;
};

template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The entries of a folder of /proc/self: what a test counts before and after, to tell that it
// left none behind.
inline size_t entriesOf(const char* folder) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++count;
    }
    return count;
}
inline size_t threadCount() { return entriesOf("/proc/self/task"); }
inline size_t openDescriptors() { return entriesOf("/proc/self/fd"); }

}  // namespace kelvo
