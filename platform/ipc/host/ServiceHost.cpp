// A host: its loop, its workers, its objects and its names, put together.
#include "platform/ipc/host/ServiceHost.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/host/HostLimits.h"
#include "platform/ipc/host/NextRequest.h"
#include "platform/ipc/host/ObjectTable.h"
#include "platform/ipc/host/Registrar.h"
#include "platform/ipc/host/WorkShares.h"
#include "platform/ipc/host/WorkerPool.h"
#include "platform/ipc/server/FrameServer.h"
#include "platform/text/Unicode.h"

namespace kelvo {
namespace {

// Random but for the mark that tells callers this host reads type tables.
uint64_t randomToken() {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        random = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                 static_cast<uint64_t>(::getpid()) << 32;
    }
    return markedToken(random);
}

// Frames pass between threads: a request's bytes are allocated on the loop and freed on a
// worker, a reply's the other way. Once a large block has been freed, the allocator's own
// threshold would rise and serve later ones from the threads' arenas, which keep what is freed
// there: a host would hold for its peers far more than its budget counts. A fixed threshold
// keeps every block of 128 KiB or more mapped on its own, so it goes back when freed.
void giveLargeBlocksBack() {
#ifdef __GLIBC__
    static const bool set = ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 0;
    (void)set;
#endif
}

}  // namespace

class KELVO_HIDDEN ServiceHost::Impl : public FrameServer::Handler {
  public:
    // How long a worker waits for its connection's next request before handing it back.
    static constexpr std::chrono::milliseconds kLinger{2};

    Impl() : Impl(randomToken(), hostLimitsFor(currentProcessLimits())) {}
    Impl(uint64_t token, const HostLimits& limits)
        : objects_(hostSocketName(::getpid(), token), token),
          shares_(limits.work),
          server_(*this, limits.server),
          pool_(limits.workers) {}

    ~Impl() override { stop(); }

    // Stops serving for good; once it returns, no thread of the host is left.
    void stop() {
        stopping_ = true;
        registrar_.stop();
        if (looping_) {
            server_.stop();
            pthread_join(loop_, nullptr);
            looping_ = false;
        }
        waiting_.clear();  // their connections close
        waitingNumbered_.clear();
        pool_.stop();
    }

    StatusCode start() {
        std::lock_guard lock(startLock_);
        if (started_) return OK;
        if (stopping_) return BAD_VALUE;
        StatusCode status = server_.listen(objects_.socketName());
        if (status != OK) return status;
        giveLargeBlocksBack();
        // The threads made here, and the workers the loop makes, start with the stop signals
        // blocked: a signal meant to stop the program goes to a thread of its own.
        sigset_t stopSignals;
        sigset_t previous;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
        // The registrar's thread is started with the first name, so a host that registers
        // nothing (the one that serves a client's listeners) has no thread that wakes alone.
        if ((status = pool_.start()) == OK &&
            pthread_create(&loop_, nullptr, &Impl::runLoop, this) != 0) {
            status = HOST_BUSY;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (status != OK) return status;
        looping_ = true;
        started_ = true;
        return OK;
    }

    void onRequest(const RequestSource& source, const FrameHeader& header, Parcel& data) override {
        if (header.kind == FrameKind::Acquire) {
            return server_.reply(source, acquire(source, header), Parcel());
        }
        if (header.kind == FrameKind::Release) {
            if (header.hostToken == objects_.token()) {
                objects_.release(source.connection, header.target);
            }
            return server_.acknowledge(source);
        }
        if (header.numbered) return onNumbered(source, header, data);
        takeBackFromHolder(source);
        // What needs no service code is answered here on the loop, so it is answered whatever
        // the workers do: a request for no object of ours, and the descriptor and description
        // queries.
        sp<LocalBinder> object = objects_.find(header);
        const bool oneWay = (header.flags & FLAG_ONE_WAY) != 0;
        if (oneWay && (object == nullptr || header.codeOrStatus == DESCRIPTOR_QUERY_CODE)) {
            // Nobody waits for the answer: a one-way request to an object gone is lost, as
            // its death notice tells.
            return server_.acknowledge(source);
        }
        if (object == nullptr) return server_.reply(source, DEAD_OBJECT, Parcel());
        if (answeredOnLoop(source, header, *object)) return;
        placeWaiting();  // what came first has the places first
        WorkShares::Place place = shares_.placeFor(source.peer.uid, header.target);
        if (!place && !oneWay) return server_.reply(source, HOST_BUSY, Parcel());
        // The place goes with the request, and back whatever happens to it, a want of memory
        // included.
        auto request = std::make_shared<Request>(Request{ConnectionLease(server_, source), header,
                                                         std::move(data), std::move(object), OK,
                                                         std::move(place)});
        if (oneWay && !request->place) {
            waiting_.push_back(std::move(request));
            return countWaiting();
        }
        submit(std::move(request));
    }

    // The answer to the description query, as LocalBinder's dispatch makes it.
    static Parcel describe(const LocalBinder& object) {
        std::string description = object.interfaceDescription();
        Parcel reply;
        reply.writeUtf8String(description.empty() ? "none" : description);
        return reply;
    }

    // A numbered request on its way to a worker: its connection is the loop's meanwhile, so
    // the reply goes there to be sent.
    struct NumberedCall {
        RequestSource source;
        FrameHeader header;
        Parcel data;
        sp<LocalBinder> object;
        WorkShares::Place place;
        std::unique_ptr<ConnectionLease> lease;  // while it waits for a place
    };
    // A numbered request: the connection goes back to the loop at once, to read the next while
    // this one is served, and its reply is queued there when it is made. So one connection may
    // have as many requests in service as the shares grant its user, and no more: one without
    // a place waits for one, as a one-way request does, holding its connection unread
    // meanwhile, so that its sender's next requests wait in their socket. Their bytes stay
    // counted against the connection, as any request's do, until they are answered.
    void onNumbered(const RequestSource& source, const FrameHeader& header, Parcel& data) {
        if ((header.flags & FLAG_ONE_WAY) != 0) {
            // One-way requests travel unnumbered, in order, on a connection of their own.
            Completion malformed;
            malformed.failed = true;
            return ConnectionLease(server_, source).giveBack(std::move(malformed));
        }
        {
            std::lock_guard lock(holdersLock_);
            numbered_.insert(source.connection);
        }
        sp<LocalBinder> object = objects_.find(header);
        if (object == nullptr) return server_.reply(source, DEAD_OBJECT, Parcel());
        if (answeredOnLoop(source, header, *object)) return;
        placeWaiting();
        auto call = std::make_shared<NumberedCall>(
            NumberedCall{source, header, std::move(data), std::move(object),
                         shares_.placeFor(source.peer.uid, header.target),
                         std::make_unique<ConnectionLease>(server_, source)});
        if (!call->place) {
            waitingNumbered_.push_back(std::move(call));
            return countWaiting();
        }
        startNumbered(std::move(call));
    }

    // The connection back to the loop, and the call to a worker.
    void startNumbered(std::shared_ptr<NumberedCall> call) {
        Completion detached;
        detached.detached = true;
        std::exchange(call->lease, nullptr)->giveBack(std::move(detached));
        if (!pool_.submit([this, call] { serveNumbered(*call); })) {
            call->place.reset();
            server_.answer(call->source.connection,
                           encodeReply(HOST_BUSY, Parcel(), false, call->source),
                           call->header.bodySize());
        }
    }

    // What an object says of itself, its descriptor and its description, the loop answers at
    // once, whatever the workers do; true when it did.
    bool answeredOnLoop(const RequestSource& source, const FrameHeader& header,
                        LocalBinder& object) {
        if (!object.descriptorQueryAnsweredByHost()) return false;
        if (header.codeOrStatus == DESCRIPTOR_QUERY_CODE) {
            Parcel reply;
            reply.writeString16(object.descriptor());
            server_.reply(source, OK, reply, header.wantsTypes());
            return true;
        }
        if (header.codeOrStatus == DESCRIPTION_QUERY_CODE) {
            server_.reply(source, OK, describe(object), header.wantsTypes());
            return true;
        }
        return false;
    }

    void onClosed(ConnectionId connection) override {
        {
            // First, so that no worker hands anything out on it after what it held goes.
            std::lock_guard lock(holdersLock_);
            numbered_.erase(connection);
        }
        objects_.dropConnection(connection);
        std::lock_guard lock(holdersLock_);
        carried_.erase(connection);
        auto holder = holders_.find(connection);
        if (holder == holders_.end()) return;
        auto pid = holderPids_.find(holder->second);
        if (pid != holderPids_.end() && --pid->second == 0) holderPids_.erase(pid);
        holders_.erase(holder);
    }

    // The objects whose last holder let go are told so on a worker; published objects that
    // no parcel holds any more are let go of.
    void afterEvents() override {
        placeWaiting();
        objects_.sweep();
        for (sp<LocalBinder>& object : objects_.takeUnheld()) {
            sp<LocalBinder> told = std::move(object);
            if (!pool_.submit([told] { told->onPeersGone(); })) told->onPeersGone();
        }
    }

    // Takes object out at once and tells whoever held it.
    StatusCode unpublish(const LocalBinder& object) {
        std::vector<ConnectionId> holders;
        uint32_t id = 0;
        StatusCode status = objects_.unpublish(object, &holders, &id);
        if (status != OK) return status;
        FrameHeader gone;
        gone.kind = FrameKind::Gone;
        gone.codeOrStatus = static_cast<uint32_t>(DEAD_OBJECT);
        gone.hostToken = objects_.token();
        gone.target = id;
        auto frame = std::make_shared<const std::vector<uint8_t>>(encodeFrame(gone, Parcel()));
        for (ConnectionId holder : holders) server_.notify(holder, frame);
        return OK;
    }

    // Read by publish() on any thread while another starts or stops the host.
    std::atomic<bool> started_{false};
    std::mutex startLock_;
    ObjectTable objects_;
    Registrar registrar_;

  private:
    struct Request {
        ConnectionLease lease;
        FrameHeader header;
        Parcel data;
        sp<LocalBinder> object;   // null for a request refused
        StatusCode refusal;       // why, then
        WorkShares::Place place;  // the object's, while it serves the request
    };

    // A numbered request on a worker. The service cannot look at the socket, which is the
    // loop's (callerIsWaiting() tells only whether the host stops).
    void serveNumbered(NumberedCall& call) {
        const RequestSource& source = call.source;
        ServingContext context{Caller{source.peer.pid, source.peer.uid}, -1, &stopping_, &objects_};
        ScopedServing serving(context);
        try {
            call.data.holdReferences();
            Parcel reply;
            StatusCode status = callService(*call.object, call.header, call.data, reply);
            call.place.reset();
            call.object.clear();
            call.data = Parcel();
            if (status == OK) {
                // A connection closed meanwhile has nobody to hand anything to.
                std::lock_guard lock(holdersLock_);
                if (numbered_.count(source.connection) != 0) {
                    handOutLocked(source.connection, reply);
                }
            }
            if (reply.descriptorCount() > 0) {
                // Sent from the parcel, whose descriptors go with the frame's first byte.
                OutgoingFrame frame =
                    replyFrameFor(status, reply, call.header.wantsTypes(), &source);
                if (frame.sendsFrom(reply)) {
                    server_.answer(source.connection,
                                   std::make_unique<HeldReply>(std::move(reply), frame),
                                   call.header.bodySize());
                    return;
                }
            }
            server_.answer(source.connection,
                           encodeReply(status, reply, call.header.wantsTypes(), source),
                           call.header.bodySize());
        } catch (const std::bad_alloc&) {
            // No reply could be made: the caller's own deadline ends its wait.
            call.place.reset();
            server_.answer(source.connection, Frame(), call.header.bodySize());
        }
    }

    // To a worker. With no thread for it a transaction is refused, never the process; a
    // one-way one, which cannot be refused, waits for one.
    void submit(std::shared_ptr<Request> request) {
        if (pool_.submit([this, request] { serve(*request); })) return;
        request->place.reset();
        if ((request->header.flags & FLAG_ONE_WAY) != 0) {
            waiting_.push_back(request);
            return countWaiting();
        }
        request->lease.giveBack(sendReply(request->lease.fd(), replyFrameFor(HOST_BUSY, Parcel())));
    }

    // One-way requests that found no room wait, in the order they came, on the loop, each
    // holding its connection, which is not read meanwhile: a sender's frames wait in its
    // socket, and the sender, once that is full, waits for room. So a host holds at most one
    // waiting request for each connection. Each round of the loop gives them what room there
    // is.
    void countWaiting() {
        waitingForPlace_.store(waiting_.size() + waitingNumbered_.size(),
                               std::memory_order_relaxed);
    }
    void placeWaiting() {
        if (waiting_.empty() && waitingNumbered_.empty()) return;
        placeWaitingNow();
        countWaiting();
    }
    void placeWaitingNow() {
        std::deque<std::shared_ptr<NumberedCall>> numbered;
        numbered.swap(waitingNumbered_);
        for (std::shared_ptr<NumberedCall>& call : numbered) {
            call->place = shares_.placeFor(call->source.peer.uid, call->header.target);
            if (call->place) {
                startNumbered(std::move(call));
            } else {
                waitingNumbered_.push_back(std::move(call));
            }
        }
        if (waiting_.empty()) return;
        std::deque<std::shared_ptr<Request>> waiting;
        waiting.swap(waiting_);
        for (std::shared_ptr<Request>& request : waiting) {
            if (!request->place) {
                request->place =
                    shares_.placeFor(request->lease.source().peer.uid, request->header.target);
            }
            if (request->place) {
                submit(std::move(request));  // back among the waiting when no thread is free
            } else {
                waiting_.push_back(std::move(request));
            }
        }
    }

    // Serves a connection's requests on this worker for as long as the next one follows the
    // last reply closely. Whatever the service does, the connection goes back to the loop.
    void serve(Request& request) {
        const RequestSource& source = request.lease.source();
        ServingContext context{Caller{source.peer.pid, source.peer.uid}, source.fd, &stopping_,
                               &objects_};
        ScopedServing serving(context);
        const uid_t uid = source.peer.uid;
        bool followed = false;
        try {
            for (;;) {
                Parcel reply;
                StatusCode status = request.refusal;
                if (request.object != nullptr) {
                    // The references that came with the request are this process's before
                    // the caller, who holds them meanwhile, has its answer.
                    request.data.holdReferences();
                    status = callService(*request.object, request.header, request.data, reply);
                    request.place.reset();
                    request.object.clear();
                }
                const bool answer = (request.header.flags & FLAG_ONE_WAY) == 0;
                if (status == OK && answer) handOut(source.connection, reply);
                // The reply takes the place of the request's bytes, which the budget counted.
                request.data = Parcel();
                // A one-way request, which cannot be refused, is taken here only with a place
                // for it; otherwise the loop keeps it until one comes.
                // Nor is any while requests wait on the loop for a place: they have it first.
                auto mayTake = [&](const FrameHeader& next) {
                    if (waitingForPlace_.load(std::memory_order_relaxed) > 0) return false;
                    if ((next.flags & FLAG_ONE_WAY) == 0) return true;
                    request.place = shares_.placeFor(uid, next.target);
                    return static_cast<bool>(request.place);
                };
                auto charge = [&](const Parcel& data) {
                    return server_.chargeDescriptors(uid, data);
                };
                if (!replyAndTakeNext(request.lease, status, std::move(reply),
                                      request.header.wantsTypes(), kLinger, &request.header,
                                      &request.data, answer, mayTake, charge, &followed)) {
                    request.place.reset();
                    return;
                }
                // The next request, taken without the loop, gets its place as the loop would
                // give it. A one-way one to an object gone is dropped unanswered.
                takeBackFromHolder(source);
                request.object = objects_.find(request.header);
                request.refusal = DEAD_OBJECT;
                if (request.object == nullptr) request.place.reset();
                if (request.object != nullptr) {
                    if (!request.place)
                        request.place = shares_.placeFor(uid, request.header.target);
                    if (!request.place) {
                        request.object.clear();
                        request.refusal = HOST_BUSY;
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            // Sending the reply itself failed for want of memory: the lease, dropped, closes
            // the connection, and the host goes on.
            request.place.reset();
        }
    }

    // Runs service code: whatever it throws fails this transaction only.
    StatusCode callService(LocalBinder& object, const FrameHeader& header, const Parcel& data,
                           Parcel& reply) {
        StatusCode status = SERVICE_EXCEPTION;
        try {
            // The runtime's own bits are not the service's business.
            status = object.serveReceived(header.codeOrStatus, data, reply,
                                          header.flags & ~FrameHeader::kRuntimeFlags);
            // HOST_BUSY tells a caller that its transaction was not served, which a service
            // that ran cannot say.
            if (status == HOST_BUSY) return FAILED_TRANSACTION;
            if (status == SERVICE_ERROR) return errorFor(header, reply);
            return status;
        } catch (const std::bad_alloc&) {
            status = NO_MEMORY;
        } catch (const std::exception& failure) {
            reportException(object, failure.what());
        } catch (...) {
            reportException(object, "not a standard exception");
        }
        reply.clear();
        return status;
    }

    // A service's own error, as its caller reads it: the code and the message in the reply for
    // a caller that reads them, only the code as the status for one from before them.
    static StatusCode errorFor(const FrameHeader& header, Parcel& reply) {
        if (reply.serviceError() == nullptr) {  // an object that overrides sendTransaction
            reply.clear();
            return FAILED_TRANSACTION;
        }
        const ServiceError error = *reply.serviceError();
        reply.clear();
        if ((header.flags & FrameHeader::kErrorsRead) == 0) return error.code;
        reply.writeInt32(error.code);
        reply.writeUtf8String(error.message);
        return SERVICE_ERROR;
    }

    // The first exception a host's service code throws is reported on its standard error;
    // later ones only fail their transactions, so a caller cannot flood the log.
    void reportException(const LocalBinder& object, const char* what) {
        if (exceptionReported_.exchange(true)) return;
        const String16& descriptor = object.descriptor();
        std::string name = utf8FromUtf16(descriptor.data(), descriptor.size());
        std::fprintf(stderr,
                     "%s: a service of %s threw an exception (%s); its transaction failed, and "
                     "later exceptions are not reported\n",
                     program_invocation_short_name, name.c_str(), what);
    }

    static void* runLoop(void* impl) {
        static_cast<Impl*>(impl)->server_.run();
        return nullptr;
    }

    std::atomic<bool> stopping_{false};
    std::atomic<bool> exceptionReported_{false};
    std::deque<std::shared_ptr<Request>> waiting_;               // the loop's
    std::deque<std::shared_ptr<NumberedCall>> waitingNumbered_;  // the loop's too
    std::atomic<size_t> waitingForPlace_{0};  // how many of both, for the workers
    WorkShares shares_;
    FrameServer server_;
    WorkerPool pool_;
    pthread_t loop_{};
    bool looping_ = false;

    // The connections on which peers hold objects, and their processes: a process with one
    // counts what it is handed, so what a reply handed it is its own by its next request.
    std::mutex holdersLock_;
    std::unordered_map<ConnectionId, pid_t> holders_;
    std::unordered_map<pid_t, size_t> holderPids_;
    // References to other hosts' objects handed out in replies, per connection, kept alive
    // until the peer has taken them (as objects_ keeps this host's own).
    std::unordered_map<ConnectionId, std::deque<sp<IBinder>>> carried_;
    // The open connections that carried numbered requests. What their replies hand out is held
    // until they close: replies on such a connection are not in the order of its requests, so
    // no request says which of them its sender has taken.
    std::unordered_set<ConnectionId> numbered_;

    StatusCode acquire(const RequestSource& source, const FrameHeader& header) {
        if (header.hostToken != objects_.token()) return DEAD_OBJECT;
        std::lock_guard lock(holdersLock_);
        const bool holder = holders_.count(source.connection) != 0;
        // A holder connection is never closed to make room, and has a share of its own.
        if (!holder && !server_.mayPin(source.connection)) return USER_SHARE_FULL;
        StatusCode status = objects_.acquire(source.connection, source.peer.uid, header.target);
        if (status == OK && !holder) {
            server_.pin(source.connection);
            holders_.emplace(source.connection, source.peer.pid);
            ++holderPids_[source.peer.pid];
        }
        return status;
    }

    // The peer's next request on a connection: a process that holds here has acquired what
    // the last reply handed it, and the host lets go of its own hold. A peer that never holds
    // (one from before holding) keeps it until its connection closes.
    void takeBackFromHolder(const RequestSource& source) {
        {
            std::lock_guard lock(holdersLock_);
            if (holderPids_.count(source.peer.pid) == 0) return;
            carried_.erase(source.connection);
        }
        objects_.takeBack(source.connection);
    }

    // What reply hands the peer: this host's objects, counted in the table, and other
    // references, kept here, until the peer has had the chance to take them.
    void handOut(ConnectionId connection, const Parcel& reply) {
        std::lock_guard lock(holdersLock_);
        handOutLocked(connection, reply);
    }
    void handOutLocked(ConnectionId connection, const Parcel& reply) {
        std::vector<uint32_t> ours;
        for (const sp<IBinder>& object : reply.heldObjects()) {
            ObjectAddress address;
            if (object->localBinder() != nullptr && object->peerAddress(&address) == OK &&
                objects_.isOurs(address)) {
                ours.push_back(address.objectId);
                continue;
            }
            std::deque<sp<IBinder>>& kept = carried_[connection];
            kept.push_back(object);
            if (kept.size() > ObjectTable::kMaxHandedOut) kept.pop_front();
        }
        if (!ours.empty()) objects_.handOut(connection, ours);
    }
};

ServiceHost::ServiceHost() : impl_(std::make_unique<Impl>()) {}

ServiceHost::~ServiceHost() = default;

StatusCode ServiceHost::start() { return impl_->start(); }

StatusCode ServiceHost::publish(const sp<LocalBinder>& object) {
    if (!impl_->started_) return BAD_VALUE;
    return impl_->objects_.publish(object);
}

StatusCode ServiceHost::unpublish(const sp<LocalBinder>& object) {
    if (object == nullptr) return BAD_VALUE;
    return impl_->unpublish(*object);
}

StatusCode ServiceHost::registerService(const String16& name, const sp<LocalBinder>& object) {
    if (!isValidServiceName(name)) return BAD_VALUE;
    if (StatusCode status = publish(object); status != OK) return status;
    if (StatusCode status = impl_->registrar_.start(); status != OK) return status;
    return impl_->registrar_.registerService(name, object);
}

StatusCode ServiceHost::publishForPeer(const sp<LocalBinder>& object) {
    if (!impl_->started_) return BAD_VALUE;
    return impl_->objects_.publishForPeer(object);
}

namespace {
std::atomic<ServiceHost*> gProcessHost{nullptr};
}  // namespace

ServiceHost* ServiceHost::forThisProcess() {
    // Never destroyed: a process's listeners are reachable until it exits, and no thread of
    // it is joined at exit while a peer may still call. A child forked after it started has
    // its memory but none of its threads, and a socket that is its parent's: it starts its own.
    static std::mutex lock;
    static pid_t startedIn = 0;
    std::lock_guard guard(lock);
    ServiceHost* host = gProcessHost.load();
    if (host != nullptr && startedIn == ::getpid()) return host;
    auto* made = new ServiceHost();
    if (made->start() != OK) {
        delete made;
        return nullptr;
    }
    startedIn = ::getpid();
    gProcessHost = made;
    return made;
}

StatusCode unpublish(const sp<LocalBinder>& object) {
    ServiceHost* host = gProcessHost.load();
    return host == nullptr ? BAD_VALUE : host->unpublish(object);
}

void ServiceHost::setProblemReporter(ProblemReporter reporter) {
    impl_->registrar_.setProblemReporter(std::move(reporter));
}

StatusCode ServiceHost::serveUntilStopSignal(int* signal) {
    if (!impl_->started_) return BAD_VALUE;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    if (signal != nullptr) *signal = received;
    // Transactions still in progress learn from callerIsWaiting() that the host stops.
    impl_->stop();
    impl_->started_ = false;
    return OK;
}

}  // namespace kelvo
