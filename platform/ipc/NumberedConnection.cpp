// Numbered calls on one connection, and the thread that reads their replies.
#include "platform/ipc/NumberedConnection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/ipc/IBinder.h"

#pragma weak pthread_create

namespace kelvo {

NumberedConnection::NumberedConnection(UniqueFd fd)
    : fd_(std::move(fd)), sendBuffer_(sendBufferOf(fd_.get())) {}

std::shared_ptr<NumberedConnection> NumberedConnection::open(UniqueFd fd, uint64_t hostToken,
                                                             Deadline deadline, bool* old) {
    *old = false;
    FrameHeader probe;
    probe.kind = FrameKind::Transaction;
    probe.codeOrStatus = DESCRIPTOR_QUERY_CODE;
    probe.hostToken = hostToken;
    probe.target = 0;  // no object: the host's loop answers at once
    probe.numbered = true;
    probe.call = 0;
    FrameHeader answer;
    Parcel reply;
    StatusCode status = writeFrame(fd.get(), probe, Parcel(), deadline);
    if (status == OK) status = readFrame(fd.get(), &answer, &reply, deadline, true);
    if (status == DEAD_OBJECT) *old = true;
    if (status != OK || answer.kind != FrameKind::Reply || !answer.numbered || answer.call != 0) {
        return nullptr;
    }
    return std::make_shared<NumberedConnection>(std::move(fd));
}

bool NumberedConnection::hasRoomFor(size_t size) const {
    // A frame larger than the socket's room is sent as it goes; the host reads requests
    // whatever it serves, so it takes all of it soon.
    return size * 2 + 4096 > sendBuffer_ || kelvo::hasRoomFor(fd_.get(), sendBuffer_, size);
}

StatusCode NumberedConnection::send(FrameHeader request, const Parcel& data, Deadline deadline,
                                    NumberedDone done) {
    if (data.error() != OK) return data.error();
    if (data.dataSize() > kMaxParcelBytes) return TOO_LARGE;
    request.numbered = true;
    std::lock_guard writing(writeLock_);
    {
        std::lock_guard lock(lock_);
        if (lost_) return DEAD_OBJECT;
        request.call = nextCall_++;
    }
    const std::vector<uint8_t> frame = encodeFrame(request, data);
    while (!hasRoomFor(frame.size())) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return HOST_BUSY;
        pollfd entry{fd_.get(), POLLOUT, 0};
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 10)));
        if ((entry.revents & (POLLHUP | POLLERR)) != 0) return DEAD_OBJECT;
    }
    {
        // Listed before the frame goes: its reply may come before send() returns.
        std::lock_guard lock(lock_);
        if (lost_) return DEAD_OBJECT;
        calls_.emplace(request.call, Call{deadline, std::move(done)});
    }
    // Once begun the frame is finished whatever the caller's deadline says, as far as the
    // host lets it: a frame cut short would break the connection for every call on it.
    const Deadline finishBy = std::max(deadline, deadlineAfter(kConnectTimeout));
    StatusCode status = sendFrameBytes(fd_.get(), frame, data, finishBy);
    if (status == OK) {
        if (ReplyThread* thread = ReplyThread::get()) thread->sooner(deadline);
        return OK;
    }
    const StatusCode why = status;
    NumberedDone unsent;
    {
        std::lock_guard lock(lock_);
        auto found = calls_.find(request.call);
        if (found != calls_.end()) {
            unsent = std::move(found->second.done);
            calls_.erase(found);
        }
    }
    close(why);
    // Ended by the reply thread meanwhile, or not sent: either way done runs once.
    return unsent != nullptr ? why : OK;
}

bool NumberedConnection::readSome() {
    uint8_t chunk[16 * 1024];
    for (;;) {
        std::vector<UniqueFd> descriptors;
        ssize_t n =
            receiveWithDescriptors(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT, &descriptors);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            // Descriptors beyond what a frame may bring are a malformed reply.
            close(n < 0 && errno == EBADMSG ? BAD_MESSAGE : DEAD_OBJECT);
            return false;
        }
        size_t used = 0;
        while (used < static_cast<size_t>(n)) {
            used += input_.feed(chunk + used, static_cast<size_t>(n) - used);
            // They belong to the frame that the read's last byte is part of.
            if (used == static_cast<size_t>(n) && !descriptors.empty()) {
                input_.attach(std::move(descriptors));
            }
            if (input_.error() != OK) {
                close(BAD_MESSAGE);
                return false;
            }
            if (!input_.complete()) continue;
            FrameHeader answer;
            Parcel reply;
            if (input_.take(&answer, &reply) != OK || answer.kind != FrameKind::Reply ||
                !answer.numbered) {
                close(BAD_MESSAGE);
                return false;
            }
            NumberedDone done;
            {
                std::lock_guard lock(lock_);
                auto found = calls_.find(answer.call);
                // A call that ended before its reply came (its deadline passed) is not
                // waited for any more.
                if (found == calls_.end()) continue;
                done = std::move(found->second.done);
                calls_.erase(found);
            }
            done(OK, static_cast<StatusCode>(answer.codeOrStatus), reply);
        }
    }
}

Deadline NumberedConnection::expire(Clock::time_point now) {
    std::vector<NumberedDone> late;
    Deadline earliest = Clock::time_point::max();
    {
        std::lock_guard lock(lock_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            if (it->second.deadline <= now) {
                late.push_back(std::move(it->second.done));
                it = calls_.erase(it);
            } else {
                earliest = std::min(earliest, it->second.deadline);
                ++it;
            }
        }
    }
    Parcel none;
    for (NumberedDone& done : late) done(TIMED_OUT, OK, none);
    return earliest;
}

void NumberedConnection::close(StatusCode why) {
    std::unordered_map<uint64_t, Call> ended;
    {
        std::lock_guard lock(lock_);
        if (!lost_) ::shutdown(fd_.get(), SHUT_RDWR);  // the descriptor stays until the last user
        lost_ = true;
        ended.swap(calls_);
    }
    Parcel none;
    for (auto& [number, call] : ended) call.done(why, OK, none);
}

bool NumberedConnection::lost() const {
    std::lock_guard lock(lock_);
    return lost_;
}

// The reply thread --------------------------------------------------------------------------

ReplyThread* ReplyThread::get() {
    static ReplyThread* thread = new ReplyThread();  // never destroyed, like its thread
    return thread->running_ ? thread : nullptr;
}

ReplyThread::ReplyThread()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_.get();
    if (!epoll_.valid() || !wake_.valid() ||
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
        return;
    }
    // A program that never starts an asynchronous call does not carry the code of threads
    // (kelvo, linked statically, stays small and one thread): the thread is made through a
    // weak reference.
    pthread_t thread{};
    running_ = pthread_create != nullptr &&
               pthread_create(&thread, nullptr, &ReplyThread::trampoline, this) == 0;
}

void* ReplyThread::trampoline(void* thread) {
    static_cast<ReplyThread*>(thread)->loop();
    return nullptr;
}

bool ReplyThread::add(const std::shared_ptr<NumberedConnection>& connection) {
    std::lock_guard lock(lock_);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = connection->fd();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->fd(), &event) != 0) return false;
    connections_[connection->fd()] = connection;
    return true;
}

void ReplyThread::wake() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void ReplyThread::loop() {
    epoll_event events[32];
    Deadline next = Clock::time_point::max();
    for (;;) {
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            // Rounded up, so that a deadline is never looked at just before it passes.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
        }
        int count = ::epoll_wait(epoll_.get(), events, 32, timeout);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd == wake_.get()) {
                uint64_t value = 0;
                (void)!::read(wake_.get(), &value, sizeof value);
                continue;
            }
            std::shared_ptr<NumberedConnection> connection;
            {
                std::lock_guard lock(lock_);
                auto found = connections_.find(events[i].data.fd);
                if (found != connections_.end()) connection = found->second;
            }
            if (connection != nullptr && !connection->readSome()) {
                std::lock_guard lock(lock_);
                ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->fd(), nullptr);
                connections_.erase(connection->fd());
            }
        }
        // The latest time first, so that a call sent from here on wakes the thread.
        next = Clock::time_point::max();
        next_.store(next, std::memory_order_release);
        std::vector<std::shared_ptr<NumberedConnection>> all;
        {
            std::lock_guard lock(lock_);
            for (auto& [fd, connection] : connections_) all.push_back(connection);
        }
        const Clock::time_point now = Clock::now();
        for (auto& connection : all) next = std::min(next, connection->expire(now));
        next_.store(next, std::memory_order_release);
    }
}

}  // namespace kelvo
