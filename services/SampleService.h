// The sample services of kelvo-services: an echo service and a few that misbehave on purpose.
#pragma once

#include <string>
#include <vector>

#include "platform/ipc/host/LocalBinder.h"

namespace kelvo {

enum class Behaviour {
    Echo,     // replies with a copy of the data parcel
    Fail,     // every transaction returns a failure status
    Empty,    // an echo service whose descriptor is the empty string
    Hang,     // never answers
    Garbage,  // status OK and a reply whose first String16 length runs far past its end
    Crash,    // an echo service whose process dies at once on the descriptor query
    Files,    // an echo service whose replies begin with a pipe and a sealed region
};

struct ServiceSpec {
    Behaviour behaviour = Behaviour::Echo;
    std::string name;
    std::string descriptor;
};

struct HostOptions {
    std::vector<ServiceSpec> services;
    bool log = false;
};

// Adds the service that one argument of kelvo-services names: word is NAME=DESCRIPTOR for an
// echo or crashing service, NAME alone for the others. Returns an empty string, or what is
// wrong with the word.
std::string specifyService(Behaviour behaviour, const std::string& word, HostOptions* options);

class SampleService : public LocalBinder {
  public:
    SampleService(const ServiceSpec& spec, bool log);

  protected:
    StatusCode dispatchTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                   uint32_t flags) override;
    bool dispatchesDescriptorQuery() const override;
    StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                             uint32_t flags) override;

  private:
    StatusCode replyWithFiles(const Parcel& data, Parcel& reply);

    const Behaviour behaviour_;
    const std::string name_;
    const bool log_;
};

// The --log line for one transaction: NAME CODE FLAGS HEX, without the newline.
std::string transactionLogLine(const std::string& name, uint32_t code, uint32_t flags,
                               const Parcel& data);

}  // namespace kelvo
