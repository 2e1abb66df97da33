// What the counter service and its clients agree on: the interface descriptor, the name it is
// registered under, and the transaction codes with their parcels.
#pragma once

#include <cstdint>

namespace counter {

constexpr char kDescriptor[] = "kelvo.example.ICounter";
constexpr char kServiceName[] = "counter";

// Every request starts with the interface token kDescriptor.
constexpr uint32_t kIncrement = 1;  // int32 amount -> int32 the new value
constexpr uint32_t kRead = 2;       // nothing -> int32 the value
constexpr uint32_t kReset = 3;      // nothing -> int32 the value before the reset

}  // namespace counter
