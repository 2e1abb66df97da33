// One connection to a host on which many transactions travel at once, each under a number of
// its own, their replies read by the library's reply thread in whatever order they come.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"

namespace kelvo {

// How a numbered call ends: status is OK when the host answered, with its own status in
// answered and the reply; otherwise why no answer came (TIMED_OUT at the deadline, DEAD_OBJECT
// when the connection was lost, BAD_MESSAGE when the host broke the framing).
using NumberedDone = std::function<void(StatusCode status, StatusCode answered, Parcel& reply)>;

// Threads: send() from any thread, several at once; readSome() and expire() from the reply
// thread alone. Every call's done runs once, on the reply thread, or on the thread that
// closes the connection.
class NumberedConnection {
  public:
    // Opens one to the host at fd's other end, whose identity the caller has checked, and
    // makes sure that it speaks numbered frames: a numbered descriptor query of no object,
    // answered with its number, within deadline. Null otherwise (*old is then set when the
    // host closed the connection on the frame, as one from before numbers does).
    static std::shared_ptr<NumberedConnection> open(UniqueFd fd, uint64_t hostToken,
                                                    Deadline deadline, bool* old);

    // Sends request, numbered, and calls done when it ends. The frame goes whole or not at
    // all: it waits, within deadline, for room in the socket, and returns HOST_BUSY with
    // nothing sent when none comes (TIMED_OUT when the deadline has passed), DEAD_OBJECT when
    // the connection is lost. done is not called then.
    StatusCode send(FrameHeader request, const Parcel& data, Deadline deadline, NumberedDone done);
    // Reads what has come without waiting, and ends the calls it answers. False once the
    // connection is lost; its calls have ended then.
    bool readSome();
    // Ends the calls whose deadline has passed; the earliest deadline left, or
    // Clock::time_point::max().
    Deadline expire(Clock::time_point now);
    // Ends every call in flight with why, and every later send fails.
    void close(StatusCode why);
    bool lost() const;
    int fd() const { return fd_.get(); }

    explicit NumberedConnection(UniqueFd fd);

  private:
    struct Call {
        Deadline deadline;
        NumberedDone done;
    };
    bool hasRoomFor(size_t size) const;

    const UniqueFd fd_;
    size_t sendBuffer_ = 0;
    std::mutex writeLock_;  // one frame at a time
    mutable std::mutex lock_;
    std::unordered_map<uint64_t, Call> calls_;
    uint64_t nextCall_ = 1;
    bool lost_ = false;
    FrameAssembler input_;  // the reply thread's
};

// The library's reply thread: it reads every numbered connection of the process and ends
// their calls at their deadlines. Made on first need, through a weak reference to the thread
// code, and never stopped.
class ReplyThread {
  public:
    // The process's one, or null when it has no thread and cannot make one.
    static ReplyThread* get();
    // Reads connection from now on, until it is lost.
    bool add(const std::shared_ptr<NumberedConnection>& connection);
    // A call with this deadline was sent: the thread is woken when it sleeps past it.
    void sooner(Deadline deadline) {
        if (deadline < next_.load(std::memory_order_acquire)) wake();
    }

  private:
    ReplyThread();
    void wake();
    static void* trampoline(void* thread);
    void loop();

    UniqueFd epoll_;
    UniqueFd wake_;
    // What the thread sleeps until; the latest time there is while it looks at the calls, so
    // that a call sent meanwhile wakes it.
    std::atomic<Deadline> next_{Clock::time_point::max()};
    std::mutex lock_;
    std::unordered_map<int, std::shared_ptr<NumberedConnection>> connections_;
    bool running_ = false;
};

}  // namespace kelvo
