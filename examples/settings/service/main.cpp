// settings-service: a store of keys and values, registered as "settings", that tells the
// listeners subscribed to it of every change. A listener whose process ends leaves by itself.
#include <kelvo/ListenerSet.h>
#include <kelvo/LocalBinder.h>
#include <kelvo/Parcel.h>
#include <kelvo/ServiceHost.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "SettingsProtocol.h"

namespace {

using kelvo::Parcel;
using kelvo::StatusCode;
using kelvo::String16;

// Decodes each transaction by hand from the parcel. The map is guarded by lock_, while listeners_
// is used without that lock.
class Settings : public kelvo::LocalBinder {
  public:
    Settings() : LocalBinder(String16(settings::kDescriptor)) {}

  protected:
    StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                             uint32_t /*flags*/) override {
        // The token is checked before the code, so a request without kDescriptor gets BAD_VALUE
        // whatever its code.
        if (!data.checkInterfaceToken(descriptor())) return kelvo::BAD_VALUE;
        String16 key;
        String16 value;
        // Declared before the switch, since a case label may not jump past a declaration with an
        // initializer inside it.
        kelvo::sp<kelvo::IBinder> listener;
        switch (code) {
            case settings::kSet:
                if (data.readString16(&key) != kelvo::OK ||
                    data.readString16(&value) != kelvo::OK) {
                    return kelvo::BAD_VALUE;
                }
                {
                    // The braces end the lock before tell, so listeners are told without lock_
                    // held.
                    std::lock_guard lock(lock_);
                    values_[key] = value;
                }
                tell(key, value);
                return kelvo::OK;
            case settings::kGet: {
                if (data.readString16(&key) != kelvo::OK) return kelvo::BAD_VALUE;
                std::lock_guard lock(lock_);
                auto found = values_.find(key);
                // Nothing is written for a missing key; the status alone says so, as the protocol
                // has it.
                if (found == values_.end()) return kelvo::NOT_ENOUGH_DATA;
                return reply.writeString16(found->second);
            }
            case settings::kList: {
                std::lock_guard lock(lock_);
                // The count goes first, then the keys in map order, which is sorted by String16's
                // ordering. reply.error() reports any failed write among them.
                reply.writeInt32(static_cast<int32_t>(values_.size()));
                for (const auto& entry : values_) reply.writeString16(entry.first);
                return reply.error();
            }
            case settings::kSubscribe:
                if (data.readStrongBinder(&listener) != kelvo::OK) return kelvo::BAD_VALUE;
                return listeners_.add(listener);
            case settings::kUnsubscribe:
                if (data.readStrongBinder(&listener) != kelvo::OK) return kelvo::BAD_VALUE;
                // remove says whether the listener was there; if it was not, the answer is
                // BAD_VALUE.
                return listeners_.remove(listener) ? kelvo::OK : kelvo::BAD_VALUE;
            case settings::kListeners:
                return reply.writeInt32(static_cast<int32_t>(listeners_.size()));
            default:
                return kelvo::UNKNOWN_CODE;
        }
    }

  private:
    // One-way: each listener's changes arrive in order, and one that is stopped holds up
    // nobody (its socket fills, and it misses changes past 100 ms of waiting for room).
    void tell(const String16& key, const String16& value) {
        // Each listener gets its own parcel in kChanged's layout: the listener token, then the key
        // and the value.
        for (const kelvo::sp<kelvo::IBinder>& listener : listeners_.snapshot()) {
            Parcel change;
            change.writeInterfaceToken(String16(settings::kListenerDescriptor));
            change.writeString16(key);
            change.writeString16(value);
            Parcel none;
            // The send status is ignored, so a failed send neither removes the listener nor stops
            // the others from being told. none stays empty.
            listener->sendTransactionWithin(settings::kChanged, change, none, kelvo::FLAG_ONE_WAY,
                                            std::chrono::milliseconds(100));
        }
    }

    std::mutex lock_;
    std::map<String16, String16> values_;
    kelvo::ListenerSet listeners_;
};

}  // namespace

// The host must start listening before the service can be registered; either failure exits with 1.
int main() {
    kelvo::ServiceHost host;
    if (StatusCode status = host.start(); status != kelvo::OK) {
        std::fprintf(stderr, "settings-service: cannot listen: %s\n",
                     kelvo::statusToString(status));
        return 1;
    }
    if (StatusCode status = host.registerService(String16(settings::kServiceName), new Settings);
        status != kelvo::OK) {
        std::fprintf(stderr, "settings-service: cannot register: %s\n",
                     kelvo::statusToString(status));
        return 1;
    }
    std::printf("ready\n");
    // Flushed so that whatever reads stdout sees ready at once, even when stdout is a pipe.
    std::fflush(stdout);
    host.serveUntilStopSignal();
    return 0;
}
