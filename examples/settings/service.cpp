// settings-service: a store of keys and values, registered as "settings", that tells its
// subscribers of every change in order. One whose process ends leaves by itself (ListenerSet);
// one that cannot take a change within 100 ms, stopped say, is dropped and holds up nobody.
#include <kelvo/ListenerSet.h>
#include <kelvo/ServiceHost.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "settings.h"

using namespace kelvo;
using namespace kelvo::example;

class Settings : public SettingsStub {
  public:
    Result<SettingsSetReply> set(const std::string& key, const std::string& value) override {
        std::lock_guard lock(lock_);
        Result<SettingsSetReply> result;
        if (auto found = values_.find(key); found != values_.end()) {
            result.value = {true, found->second};
        }
        values_[key] = value;
        // Told under the lock, so that every subscriber sees the changes in their order.
        ++seq_;
        for (const sp<IBinder>& binder : listeners_.snapshot()) {
            SettingsListenerProxy listener(binder);
            listener.setTimeout(std::chrono::milliseconds(100));
            if (listener.changed(seq_, key, value) != OK) listeners_.remove(binder);
        }
        return result;
    }
    Result<std::string> get(const std::string& key, int32_t delayMs) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::lock_guard lock(lock_);
        auto found = values_.find(key);
        if (found == values_.end()) return {raise(Error::NotFound, "no key " + key)};
        return {OK, found->second};
    }
    Result<std::vector<std::string>> list() override {
        std::lock_guard lock(lock_);
        Result<std::vector<std::string>> keys;
        for (const auto& entry : values_) keys.value.push_back(entry.first);
        return keys;
    }
    StatusCode subscribe(SettingsListenerProxy listener) override {
        StatusCode status = listeners_.add(listener.binder());
        if (status == OK) ++subscribed_;
        return status;
    }
    Result<SettingsStatsReply> stats() override {
        auto live = static_cast<int32_t>(listeners_.size());
        return {OK, {live, subscribed_ - live}};
    }

  private:
    std::mutex lock_;
    std::map<std::string, std::string> values_;
    int64_t seq_ = 0;
    ListenerSet listeners_;
    std::atomic<int64_t> subscribed_{0};
};

int main() {
    ServiceHost host;
    StatusCode status = host.start();
    if (status == OK) status = host.registerService(String16("settings"), new Settings);
    if (status != OK) {
        std::fprintf(stderr, "settings-service: %s\n", statusToString(status));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    host.serveUntilStopSignal();
    return 0;
}
