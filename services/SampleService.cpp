// Behaviour of the sample services and the reading of kelvo-services' arguments.
#include "services/SampleService.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace kelvo {
namespace {

// Comfortably past the end of any reply, but not negative.
constexpr int32_t kRunawayLength = 0x7FFFFFF0;

std::mutex gLogLock;
bool gLogClosed = false;  // its reader has gone; the services go on without it

String16 descriptorFor(const ServiceSpec& spec) {
    return spec.behaviour == Behaviour::Empty ? String16() : String16(spec.descriptor.c_str());
}

}  // namespace

std::string specifyService(Behaviour behaviour, const std::string& word, HostOptions* options) {
    ServiceSpec spec;
    spec.behaviour = behaviour;
    const bool needsDescriptor = behaviour == Behaviour::Echo || behaviour == Behaviour::Crash;
    const size_t equals = word.find('=');
    if (needsDescriptor) {
        if (equals == std::string::npos || equals == 0) {
            return "expected NAME=DESCRIPTOR, got '" + word + "'";
        }
        spec.name = word.substr(0, equals);
        spec.descriptor = word.substr(equals + 1);
    } else {
        spec.name = word;
        spec.descriptor = "kelvo.sample." + word;
    }
    for (const ServiceSpec& earlier : options->services) {
        if (earlier.name == spec.name) return "service " + spec.name + " is named twice";
    }
    options->services.push_back(spec);
    return "";
}

std::string transactionLogLine(const std::string& name, uint32_t code, uint32_t flags,
                               const Parcel& data) {
    std::string line = name + " " + std::to_string(code) + " " + std::to_string(flags) + " ";
    if (data.dataSize() == 0) return line + "-";
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.dataSize(); ++i) {
        line.push_back(kDigits[data.data()[i] >> 4]);
        line.push_back(kDigits[data.data()[i] & 0xF]);
    }
    return line;
}

SampleService::SampleService(const ServiceSpec& spec, bool log)
    : LocalBinder(descriptorFor(spec)), behaviour_(spec.behaviour), name_(spec.name), log_(log) {}

StatusCode SampleService::dispatchTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                              uint32_t flags) {
    if (log_) {
        std::string line = transactionLogLine(name_, code, flags, data) + "\n";
        std::lock_guard lock(gLogLock);
        // Written at once, so the line is out even when the process dies next.
        for (size_t done = 0; done < line.size() && !gLogClosed;) {
            ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                gLogClosed = true;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    switch (behaviour_) {
        case Behaviour::Fail:
            return FAILED_TRANSACTION;
        case Behaviour::Hang:
            // Holds the caller's connection open and never answers; once the caller gives up,
            // the serving thread is free again.
            while (callerIsWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return DEAD_OBJECT;
        case Behaviour::Garbage:
            return reply.writeInt32(kRunawayLength);
        case Behaviour::Crash:
            if (code == DESCRIPTOR_QUERY_CODE) ::kill(::getpid(), SIGKILL);
            break;
        case Behaviour::Files:
            if (code != DESCRIPTOR_QUERY_CODE) return replyWithFiles(data, reply);
            break;
        case Behaviour::Echo:
        case Behaviour::Empty:
            break;
    }
    return LocalBinder::dispatchTransaction(code, data, reply, flags);
}

// The read end of a pipe that holds a line, and a region that holds another, then the echo.
StatusCode SampleService::replyWithFiles(const Parcel& data, Parcel& reply) {
    static constexpr char kLine[] = "from kelvo-services\n";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return NO_MEMORY;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    if (::write(writeEnd.get(), kLine, sizeof kLine - 1) !=
        static_cast<ssize_t>(sizeof kLine - 1)) {
        return NO_MEMORY;
    }
    Result<SharedRegion> region =
        SharedRegion::copyOf(reinterpret_cast<const uint8_t*>(kLine), sizeof kLine - 1);
    if (!region.ok()) return region.status;
    reply.writeFileDescriptor(readEnd.get());
    reply.writeRegion(region.value);
    return reply.appendFrom(data);
}

bool SampleService::dispatchesDescriptorQuery() const {
    // Those that misbehave do so on the descriptor query too, and a logged one logs it.
    return log_ || (behaviour_ != Behaviour::Echo && behaviour_ != Behaviour::Empty &&
                    behaviour_ != Behaviour::Files);
}

StatusCode SampleService::onTransaction(uint32_t, const Parcel& data, Parcel& reply, uint32_t) {
    return reply.appendFrom(data);
}

}  // namespace kelvo
