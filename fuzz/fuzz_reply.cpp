// The reply path of a client: a proxy sends a transaction to a host that answers with the
// fuzzer's bytes and closes. The proxy must come back within its deadline. When the bytes are
// exactly one well-formed reply frame, it returns that frame's status and, on OK, exactly the
// parcel the frame carries, its type table included when there is one. When more bytes follow the
// frame, it returns the same or fails with BAD_MESSAGE, as the extra bytes were seen with the frame
// or not. Otherwise it fails; and a failure leaves the reply empty.
//
// Every input gets a listener of its own under a fresh host token, so no connection of an
// earlier input can ever be taken for this one's.
//
// Input: the bytes the host sends back, as they are.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/ParcelChecks.h"
#include "platform/ipc/ManagerProtocol.h"
#include "platform/ipc/RemoteBinder.h"
#include "platform/ipc/Wire.h"

namespace {

constexpr std::chrono::milliseconds kTimeout{1000};
constexpr uint32_t kCode = 7;  // not the descriptor query, so setTimeout applies

// The host's side, one thread for the whole run: for each input it takes one connection on
// the listener it is given, reads the request, sends the input's bytes and closes.
class Host {
  public:
    Host() : thread_([this] { run(); }) { thread_.detach(); }

    // Serves one connection on listener with bytes; wait() says whether a request came.
    void serve(int listener, const uint8_t* bytes, size_t size) {
        std::lock_guard lock(lock_);
        job_ = Job{listener, bytes, size};
        pending_ = true;
        done_ = false;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [this] { return done_; });
        return sawRequest_;
    }

  private:
    struct Job {
        int listener;
        const uint8_t* bytes;
        size_t size;
    };

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(lock_);
                changed_.wait(lock, [this] { return pending_; });
                pending_ = false;
                job = job_;
            }
            bool saw = answer(job);
            std::lock_guard lock(lock_);
            sawRequest_ = saw;
            done_ = true;
            changed_.notify_all();
        }
    }

    static bool answer(const Job& job) {
        pollfd entry{job.listener, POLLIN, 0};
        if (::poll(&entry, 1, 5000) != 1) return false;
        kelvo::UniqueFd connection(::accept4(job.listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return false;
        kelvo::FrameHeader request;
        kelvo::Parcel data;
        auto deadline = kelvo::Clock::now() + std::chrono::seconds(5);
        if (kelvo::readFrame(connection.get(), &request, &data, deadline) != kelvo::OK) {
            return false;
        }
        size_t sent = 0;
        while (sent < job.size) {
            ssize_t n = ::send(connection.get(), job.bytes + sent, job.size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the proxy gave up reading: what it does then is checked
            sent += static_cast<size_t>(n);
        }
        return request.kind == kelvo::FrameKind::Transaction && request.codeOrStatus == kCode;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    Job job_{};
    bool pending_ = false;
    bool done_ = false;
    bool sawRequest_ = false;
    std::thread thread_;
};

bool sameParcel(const kelvo::Parcel& a, const kelvo::Parcel& b) {
    return a.dataSize() == b.dataSize() &&
           (a.dataSize() == 0 || std::memcmp(a.data(), b.data(), a.dataSize()) == 0) &&
           a.objectOffsets() == b.objectOffsets() && a.typeTable() == b.typeTable() &&
           a.hasTypeTable() == b.hasTypeTable();
}

// What the bytes say, read independently of the proxy: whether they begin with a whole reply
// frame, its status and its parcel.
bool expectedReply(const uint8_t* bytes, size_t size, kelvo::StatusCode* status,
                   kelvo::Parcel* parcel, bool* more) {
    if (size < kelvo::FrameHeader::kSize) return false;
    kelvo::FrameHeader header;
    if (header.decode(bytes) != kelvo::OK || header.kind != kelvo::FrameKind::Reply) return false;
    if (size - kelvo::FrameHeader::kSize < header.bodySize()) return false;
    *more = size - kelvo::FrameHeader::kSize > header.bodySize();
    if (kelvo::decodeBody(header, bytes + kelvo::FrameHeader::kSize, parcel) != kelvo::OK) {
        return false;
    }
    *status = static_cast<kelvo::StatusCode>(header.codeOrStatus);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t count = 0x1000;
    ++count;
    // Every other input from a host whose token says that it reads tables, which is asked
    // for a service's error in words. The request goes without a table, so a host that drops
    // it is not sent it again.
    const bool marked = (count & 1) != 0;
    const uint64_t token = marked ? kelvo::markedToken(count) : count;
    std::string name = kelvo::hostSocketName(::getpid(), token);
    kelvo::UniqueFd listener(kelvo::listenAbstract(name));
    FUZZ_CHECK(listener.valid());

    static Host* host = new Host;
    host->serve(listener.get(), data, size);

    kelvo::sp<kelvo::RemoteBinder> proxy =
        new kelvo::RemoteBinder(kelvo::ObjectAddress{name, token, 1, ::getpid(), ::geteuid()});
    proxy->setTimeout(kTimeout);
    kelvo::Parcel request;
    const uint8_t word[4] = {42, 0, 0, 0};
    request.setData(word, sizeof word, nullptr, 0);  // no table, as from a peer without them
    kelvo::Parcel reply;
    reply.writeInt32(1);  // whatever was in it before must not survive
    auto start = std::chrono::steady_clock::now();
    kelvo::StatusCode status = proxy->sendTransaction(kCode, request, reply, 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    bool sawRequest = host->wait();
    proxy = nullptr;

    FUZZ_CHECK(sawRequest);
    // The host closes at once, so the proxy never needs its whole deadline; the slack is for
    // an instrumented build on a machine busy enough to leave this process waiting for a
    // processor for seconds (2 s of slack once proved too little under a load run).
    FUZZ_CHECK(elapsed < kTimeout + std::chrono::seconds(5));

    kelvo::StatusCode expected = kelvo::OK;
    kelvo::Parcel parcel;
    bool more = false;
    if (expectedReply(data, size, &expected, &parcel, &more)) {
        if (marked && expected == kelvo::SERVICE_ERROR) {
            // Its parcel holds the code and the message, and nothing else, or it is malformed.
            int32_t code = 0;
            std::string message;
            const bool wellFormed = parcel.readInt32(&code) == kelvo::OK && code != 0 &&
                                    parcel.readUtf8String(&message) == kelvo::OK &&
                                    message.size() <= kelvo::kMaxErrorMessage &&
                                    parcel.dataAvail() == 0;
            if (!wellFormed) expected = kelvo::BAD_MESSAGE;
            FUZZ_CHECK(status == expected || (more && status == kelvo::BAD_MESSAGE));
            if (status == kelvo::SERVICE_ERROR) {
                FUZZ_CHECK(reply.serviceError() != nullptr);
                FUZZ_CHECK(reply.serviceError()->code == code);
                FUZZ_CHECK(reply.serviceError()->message == message);
            }
        } else {
            FUZZ_CHECK(status == expected || (more && status == kelvo::BAD_MESSAGE));
        }
        if (status == kelvo::OK) FUZZ_CHECK(sameParcel(reply, parcel));
        if (status == kelvo::OK) kelvo::fuzz::checkReadsAsRecorded(reply);
    } else {
        FUZZ_CHECK(status != kelvo::OK);
    }
    if (status != kelvo::SERVICE_ERROR) FUZZ_CHECK(reply.serviceError() == nullptr);
    if (status != kelvo::OK) FUZZ_CHECK(reply.dataSize() == 0 && reply.objectOffsets().empty());
    if (status == kelvo::OK) FUZZ_CHECK(reply.error() == kelvo::OK);
    return 0;
}
