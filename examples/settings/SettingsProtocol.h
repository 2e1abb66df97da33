// What the settings store and its clients agree on.
#pragma once

#include <cstdint>

namespace settings {

constexpr char kDescriptor[] = "kelvo.example.ISettings";
constexpr char kListenerDescriptor[] = "kelvo.example.ISettingsListener";
constexpr char kServiceName[] = "settings";

// The store's transactions. Each request starts with the interface token kDescriptor.
enum : uint32_t {
    kSet = 1,          // String16 key, String16 value -> nothing; every listener is told
    kGet = 2,          // String16 key -> String16 value; NOT_ENOUGH_DATA when there is none
    kList = 3,         // nothing -> int32 count, then count String16 keys, sorted
    kSubscribe = 4,    // object reference (a listener) -> nothing
    kUnsubscribe = 5,  // object reference -> nothing; BAD_VALUE when it was not subscribed
    kListeners = 6,    // nothing -> int32, the listeners it holds now
};

// The listener's one transaction: String16 key, String16 value -> nothing.
constexpr uint32_t kChanged = 1;

}  // namespace settings
