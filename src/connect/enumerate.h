// Finding devices on both roads and handing each to the caller's callback.
#pragma once

#include <cstdint>

#include "PelkUSB.h"
#include "world/world.h"

namespace pelk {

// One enumeration's own state, on its caller's stack: the caller's
// callback and context (none for PelkUSB_GetFirstAvailableDevice) and the
// id found last. Nothing is shared between enumerations, so enumerations on
// different threads neither see each other's callbacks nor wait for each
// other, and one that a callback starts has state of its own.
struct EnumerationCall {
  PelkUSB_EnumCallback fpUserEnumCallback = nullptr;
  void *pUserEnumContext = nullptr;
  std::int32_t hLastFoundDevice = 0;
};

constexpr std::uint32_t ENUM_IDENTIFY_TIMEOUT_SECONDS = 2;

// nDevice: a drive character, or a scanner's DeviceId. Records the id in
// call and hands it to call's callback; returns 1 to go on (0 without one).
std::int32_t xOnDeviceFound(EnumerationCall &call, std::int32_t nDevice);

// Scans USBSCAN0..999, then the removable drives, handing each device found
// to xOnDeviceFound with call; always returns 1.
std::int32_t xEnumAvailableDevice(EnumerationCall &call);

}  // namespace pelk
