// kelvo-services: hosts sample services, for demos, tests and trying the tool.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmdline/CommandLine.h"
#include "platform/ipc/host/ServiceHost.h"
#include "platform/ipc/server/Supervisor.h"
#include "platform/text/Unicode.h"
#include "services/SampleService.h"

namespace {

const kelvo::Program kProgram{
    "kelvo-services",
    "usage: kelvo-services [--log] [NAME=DESCRIPTOR | --fail NAME | --empty NAME | --hang NAME |\n"
    "                      --garbage NAME | --crash NAME=DESCRIPTOR | --files NAME] ...\n"
    "       kelvo-services --help | --version\n"};

// Why a registration failed. Its own objects are all this host registers, so a refusal is
// the service manager's policy, which grants this user no such name.
const char* refusal(kelvo::StatusCode status) {
    return status == kelvo::PERMISSION_DENIED ? "the service manager's policy does not allow it"
                                              : kelvo::statusToString(status);
}

}  // namespace

int main(int argc, char** argv) {
    kelvo::HostOptions options;
    auto hostedAs = [&options](kelvo::Behaviour behaviour) {
        return [&options, behaviour](const char* word) {
            return kelvo::specifyService(behaviour, word, &options);
        };
    };
    const std::vector<kelvo::Option> table{
        {"--log", nullptr,
         [&options](const char*) {
             options.log = true;
             return std::string();
         }},
        {"--fail", "NAME", hostedAs(kelvo::Behaviour::Fail)},
        {"--empty", "NAME", hostedAs(kelvo::Behaviour::Empty)},
        {"--hang", "NAME", hostedAs(kelvo::Behaviour::Hang)},
        {"--garbage", "NAME", hostedAs(kelvo::Behaviour::Garbage)},
        {"--crash", "NAME=DESCRIPTOR", hostedAs(kelvo::Behaviour::Crash)},
        {"--files", "NAME", hostedAs(kelvo::Behaviour::Files)},
    };
    if (int status =
            kelvo::scanCommandLine(kProgram, table, argc, argv, hostedAs(kelvo::Behaviour::Echo))
                .exitStatus;
        status >= 0) {
        return status;
    }
    // A reader of the log that goes away must not end the host.
    signal(SIGPIPE, SIG_IGN);

    // Blocked from the start, so that a stop signal that comes while the services are being
    // registered waits for serveUntilStopSignal below rather than ending the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto host = std::make_unique<kelvo::ServiceHost>();
    if (kelvo::StatusCode status = host->start(); status != kelvo::OK) {
        std::fprintf(stderr, "kelvo-services: cannot listen: %s\n", kelvo::statusToString(status));
        return 1;
    }
    host->setProblemReporter([](const kelvo::String16& name, kelvo::StatusCode status) {
        std::string text = kelvo::utf8FromUtf16(name.data(), name.size());
        std::fprintf(stderr, "kelvo-services: cannot register %s: %s\n", text.c_str(),
                     refusal(status));
    });
    bool waiting = false;
    for (const kelvo::ServiceSpec& spec : options.services) {
        kelvo::sp<kelvo::SampleService> service = new kelvo::SampleService(spec, options.log);
        kelvo::StatusCode status =
            host->registerService(kelvo::String16(spec.name.c_str()), service);
        // Without a service manager yet (one that starts later, or restarts), the names are
        // kept and registered as soon as one answers.
        if (status == kelvo::NO_SERVICE_MANAGER) {
            waiting = true;
        } else if (status != kelvo::OK) {
            std::fprintf(stderr, "kelvo-services: cannot register %s: %s\n", spec.name.c_str(),
                         refusal(status));
            return 1;
        }
    }
    if (waiting) {
        std::fprintf(stderr,
                     "kelvo-services: no service manager answers yet; the services will be "
                     "registered as soon as one does\n");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    kelvo::notifyReady();

    // Transactions still in progress then learn from callerIsWaiting() that the host stops.
    host->serveUntilStopSignal();
    return 0;
}
