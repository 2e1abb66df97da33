// A host: its loop, its workers, its objects and its names, put together.
#include "platform/ipc/ServiceHost.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/host/ObjectTable.h"
#include "platform/ipc/host/Registrar.h"
#include "platform/ipc/host/WorkerPool.h"
#include "platform/ipc/server/FrameServer.h"

namespace kelvo {
namespace {

uint64_t randomToken() {
    uint64_t token = 0;
    while (token == 0) {
        if (::getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
            token = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                    static_cast<uint64_t>(::getpid()) << 32;
        }
    }
    return token;
}

ServerLimits hostLimits() {
    ServerLimits limits;
    limits.maxConnections = ServiceHost::kMaxConnections;
    limits.maxConnectionsPerUser = ServiceHost::kMaxConnectionsPerUser;
    // 256 connections of 64 KiB and 32 MiB shared: 48 MiB at most for what peers send and
    // have not taken, whatever they do.
    limits.allowancePerConnection = 64 * 1024;
    limits.sharedBudget = 32 * 1024 * 1024;
    return limits;
}

}  // namespace

class ServiceHost::Impl : public FrameServer::Handler {
  public:
    // How long a worker waits for its connection's next request before handing it back.
    static constexpr std::chrono::milliseconds kLinger{2};

    Impl() : Impl(randomToken()) {}
    explicit Impl(uint64_t token)
        : objects_(hostSocketName(::getpid(), token), token),
          server_(*this, hostLimits()),
          pool_(kMaxConnections) {}

    ~Impl() override {
        stopping_ = true;
        registrar_.stop();
        if (looping_) {
            server_.stop();
            pthread_join(loop_, nullptr);
        }
        pool_.stop();
    }

    StatusCode start() {
        if (started_) return OK;
        StatusCode status = server_.listen(objects_.socketName());
        if (status != OK) return status;
        if ((status = pool_.start()) != OK || (status = registrar_.start()) != OK) return status;
        if (pthread_create(&loop_, nullptr, &Impl::runLoop, this) != 0) return HOST_BUSY;
        looping_ = true;
        started_ = true;
        return OK;
    }

    void onRequest(const RequestSource& source, const FrameHeader& header, Parcel& data) override {
        auto request = std::make_shared<Parcel>(std::move(data));
        bool taken = pool_.submit([this, source, header, request] { serve(source, header, *request); });
        if (!taken) server_.reply(source, HOST_BUSY, Parcel());
    }

    // Serves a connection's requests on this worker for as long as the next one follows the
    // last reply closely: a caller that walks a host's objects in turn is answered without a
    // round through the loop each time.
    void serve(const RequestSource& source, FrameHeader header, Parcel& data) {
        ServingContext context{Caller{source.peer.pid, source.peer.uid}, source.fd, &stopping_,
                               &objects_};
        ScopedServing serving(context);
        for (;;) {
            Parcel reply;
            StatusCode status = objects_.dispatch(header, data, reply);
            if (!server_.replyAndTakeNext(source, status, reply, kLinger, &header, &data)) return;
        }
    }

    void onClosed(ConnectionId) override {}

    bool started_ = false;
    ObjectTable objects_;
    Registrar registrar_;

  private:
    static void* runLoop(void* impl) {
        static_cast<Impl*>(impl)->server_.run();
        return nullptr;
    }

    std::atomic<bool> stopping_{false};
    FrameServer server_;
    WorkerPool pool_;
    pthread_t loop_{};
    bool looping_ = false;
};

ServiceHost::ServiceHost() : impl_(std::make_unique<Impl>()) {}

ServiceHost::~ServiceHost() = default;

StatusCode ServiceHost::start() { return impl_->start(); }

StatusCode ServiceHost::publish(const sp<LocalBinder>& object) {
    if (!impl_->started_) return BAD_VALUE;
    return impl_->objects_.publish(object);
}

StatusCode ServiceHost::registerService(const String16& name, const sp<LocalBinder>& object) {
    if (!isValidServiceName(name)) return BAD_VALUE;
    if (StatusCode status = publish(object); status != OK) return status;
    return impl_->registrar_.registerService(name, object);
}

void ServiceHost::setProblemReporter(ProblemReporter reporter) {
    impl_->registrar_.setProblemReporter(std::move(reporter));
}

}  // namespace kelvo
