// settings-client set KEY VALUE | get KEY | list | watch | cycles N | listeners
//   watch:    subscribes a listener and prints every change, "KEY=VALUE", until killed
//   listeners: prints how many listeners the store holds
//   cycles N: subscribes and unsubscribes a fresh listener N times, then prints how many
//             listeners of this process are alive and how many the service still holds
#include <kelvo/LocalBinder.h>
#include <kelvo/Parcel.h>
#include <kelvo/ServiceWatcher.h>
#include <kelvo/Unicode.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "SettingsProtocol.h"

namespace {

using kelvo::Parcel;
using kelvo::StatusCode;
using kelvo::String16;

// Raised by each Printer's constructor and lowered by its destructor, so it counts the listeners
// still alive in this process, including any the store's references keep alive.
std::atomic<int> gLiveListeners{0};

// Converts the UTF-16 text to UTF-8 for printing with printf.
std::string text(const String16& value) {
    return kelvo::utf8ForDisplay(value.data(), value.size());
}

// Called back by the store, on a thread of the library's; the client runs no host of its own.
class Printer : public kelvo::LocalBinder {
  public:
    Printer() : LocalBinder(String16(settings::kListenerDescriptor)) { ++gLiveListeners; }
    ~Printer() override { --gLiveListeners; }

  protected:
    // Anything but kChanged with the listener token and two readable strings is answered with
    // BAD_VALUE. The reply parcel is left untouched.
    StatusCode onTransaction(uint32_t code, const Parcel& data, Parcel&, uint32_t) override {
        String16 key;
        String16 value;
        if (code != settings::kChanged || !data.checkInterfaceToken(descriptor()) ||
            data.readString16(&key) != kelvo::OK || data.readString16(&value) != kelvo::OK) {
            return kelvo::BAD_VALUE;
        }
        std::printf("%s=%s\n", text(key).c_str(), text(value).c_str());
        std::fflush(stdout);
        return kelvo::OK;
    }
};

// Every request to the store starts with the store's interface token, which the store checks
// before it looks at the code.
Parcel request() {
    Parcel data;
    data.writeInterfaceToken(String16(settings::kDescriptor));
    return data;
}

// Flags 0, so not one-way: the call waits for the store's reply, for at most 5 s.
StatusCode call(const kelvo::sp<kelvo::IBinder>& store, uint32_t code, const Parcel& data,
                Parcel* reply) {
    return store->sendTransactionWithin(code, data, *reply, 0, std::chrono::seconds(5));
}

// Used for both kSubscribe and kUnsubscribe: the listener goes as an object reference, and the
// empty reply is discarded.
StatusCode withListener(const kelvo::sp<kelvo::IBinder>& store, uint32_t code,
                        const kelvo::sp<kelvo::IBinder>& listener) {
    Parcel data = request();
    data.writeStrongBinder(listener);
    Parcel reply;
    return call(store, code, data, &reply);
}

// Reports what failed with the status name on stderr and yields exit status 1.
int fail(const char* what, StatusCode status) {
    std::fprintf(stderr, "settings-client: %s: %s\n", what, kelvo::statusToString(status));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // An empty command falls through to the usage message.
    const std::string command = argc > 1 ? argv[1] : "";
    kelvo::sp<kelvo::IBinder> store;
    if (StatusCode status = kelvo::findServiceWithin(String16(settings::kServiceName),
                                                     std::chrono::seconds(5), &store);
        status != kelvo::OK) {
        return fail("no settings service", status);
    }
    // One reply parcel serves whichever branch runs; only one branch runs per process.
    Parcel reply;
    if (command == "set" && argc == 4) {
        Parcel data = request();
        data.writeString16(String16(argv[2]));
        data.writeString16(String16(argv[3]));
        StatusCode status = call(store, settings::kSet, data, &reply);
        return status == kelvo::OK ? 0 : fail("set", status);
    }
    if (command == "get" && argc == 3) {
        Parcel data = request();
        data.writeString16(String16(argv[2]));
        String16 value;
        StatusCode status = call(store, settings::kGet, data, &reply);
        // A missing key comes back from call as NOT_ENOUGH_DATA, so no string is read, and fail
        // reports it.
        if (status == kelvo::OK) status = reply.readString16(&value);
        if (status != kelvo::OK) return fail("get", status);
        std::printf("%s\n", text(value).c_str());
        return 0;
    }
    if (command == "list" && argc == 2) {
        int32_t count = 0;
        // The reply is a count and then that many keys. The loop stops at the first failed read,
        // and that status becomes the result.
        StatusCode status = call(store, settings::kList, request(), &reply);
        if (status == kelvo::OK) status = reply.readInt32(&count);
        for (int32_t i = 0; status == kelvo::OK && i < count; ++i) {
            String16 key;
            status = reply.readString16(&key);
            std::printf("%s\n", text(key).c_str());
        }
        return status == kelvo::OK ? 0 : fail("list", status);
    }
    if (command == "watch" && argc == 2) {
        // The sp keeps the Printer alive while the process sleeps. Changes are printed on the
        // library's thread, and only killing the process ends the watch.
        kelvo::sp<Printer> listener = new Printer;
        if (StatusCode status = withListener(store, settings::kSubscribe, listener);
            status != kelvo::OK) {
            return fail("subscribe", status);
        }
        std::printf("watching\n");
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (command == "cycles" && argc == 3) {
        const int cycles = std::atoi(argv[2]);
        for (int i = 0; i < cycles; ++i) {
            // Each cycle's Printer loses its local reference at the end of the iteration. After
            // that, only references the store still holds keep it alive.
            kelvo::sp<Printer> listener = new Printer;
            StatusCode status = withListener(store, settings::kSubscribe, listener);
            if (status == kelvo::OK) status = withListener(store, settings::kUnsubscribe, listener);
            if (status != kelvo::OK) return fail("subscribe and unsubscribe", status);
        }
        // What the store let go of reaches this process as a release: a moment for the last.
        for (int wait = 0; gLiveListeners > 0 && wait < 100; ++wait) {
            // At most 100 sleeps of 10 ms, one second in all, ending early once no Printer is
            // alive.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // held stays -1 when the call fails, so -1 in the output means the store was not asked
        // successfully.
        int32_t held = -1;
        if (call(store, settings::kListeners, request(), &reply) == kelvo::OK)
            reply.readInt32(&held);
        // Both counts are only printed, and the exit status is 0 whatever they are.
        std::printf("after %d cycles: %d listeners alive here, %d held by the store\n", cycles,
                    gLiveListeners.load(), held);
        return 0;
    }
    if (command == "listeners" && argc == 2) {
        // Unlike cycles, a failed call or read here makes the command fail.
        int32_t held = -1;
        StatusCode status = call(store, settings::kListeners, request(), &reply);
        if (status == kelvo::OK) status = reply.readInt32(&held);
        if (status != kelvo::OK) return fail("listeners", status);
        std::printf("%d\n", held);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: settings-client set KEY VALUE | get KEY | list | watch | "
                 "cycles N | listeners\n");
    return 2;
}
