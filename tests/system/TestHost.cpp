// A service host for the system tests. Its services answer the descriptor query, as every
// service does through the runtime, and misbehave on every other code, so a call gets past
// the descriptor query and then meets the fault:
//   --fail-calls NAME=DESCRIPTOR  answers with the status FAILED_TRANSACTION
//   --die NAME=DESCRIPTOR         the whole process dies at once, as if killed
//   --stall NAME=DESCRIPTOR       never answers
// Prints "ready" once every name is registered; exits 0 on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/ipc/host/LocalBinder.h"
#include "platform/ipc/host/ServiceHost.h"

namespace {

enum class Fault { FailCalls, Die, Stall };

class FaultyService : public kelvo::LocalBinder {
  public:
    FaultyService(const std::string& descriptor, Fault fault)
        : LocalBinder(kelvo::String16(descriptor.c_str())), fault_(fault) {}

  protected:
    kelvo::StatusCode onTransaction(uint32_t, const kelvo::Parcel&, kelvo::Parcel&,
                                    uint32_t) override {
        switch (fault_) {
            case Fault::FailCalls:
                return kelvo::FAILED_TRANSACTION;
            case Fault::Die:
                ::kill(::getpid(), SIGKILL);
                break;
            case Fault::Stall:
                break;
        }
        // Never answers while the caller waits; gives the thread back once it has gone.
        while (kelvo::callerIsWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return kelvo::DEAD_OBJECT;
    }

  private:
    const Fault fault_;
};

}  // namespace

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    signal(SIGPIPE, SIG_IGN);
    auto host = std::make_unique<kelvo::ServiceHost>();
    if (host->start() != kelvo::OK) {
        std::fprintf(stderr, "system_test_host: cannot listen\n");
        return 1;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        Fault fault;
        if (std::strcmp(argv[i], "--fail-calls") == 0) {
            fault = Fault::FailCalls;
        } else if (std::strcmp(argv[i], "--die") == 0) {
            fault = Fault::Die;
        } else if (std::strcmp(argv[i], "--stall") == 0) {
            fault = Fault::Stall;
        } else {
            std::fprintf(stderr, "system_test_host: unknown option %s\n", argv[i]);
            return 1;
        }
        std::string word = argv[i + 1];
        size_t equals = word.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "system_test_host: expected NAME=DESCRIPTOR\n");
            return 1;
        }
        kelvo::sp<FaultyService> service = new FaultyService(word.substr(equals + 1), fault);
        kelvo::StatusCode status =
            host->registerService(kelvo::String16(word.substr(0, equals).c_str()), service);
        if (status != kelvo::OK) {
            std::fprintf(stderr, "system_test_host: cannot register %s: %s\n", word.c_str(),
                         kelvo::statusToString(status));
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    host.reset();
    return 0;
}
