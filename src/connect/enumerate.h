// Finding devices on both roads and handing each to the caller's callback.
#pragma once

#include <cstdint>

#include "PelkUSB.h"
#include "platform/platform.h"

namespace pelk {

// Process-wide, shared by every thread; used only inside an
// EnumerationScope.
extern std::int32_t hLastFoundDevice;
extern PelkUSB_EnumCallback fpUserEnumCallback;
extern void *pUserEnumContext;

constexpr std::uint32_t ENUM_IDENTIFY_TIMEOUT_SECONDS = 2;

// nDevice: a drive character, or a scanner's DeviceId. Returns 1 to go on.
std::int32_t xOnDeviceFound(std::int32_t nDevice);

// Scans USBSCAN0..999, then the removable drives; always returns 1.
std::int32_t xEnumAvailableDevice(std::int32_t (*fnFound)(std::int32_t));

void ResetEnumerationState();

// One enumeration at a time in the process: a second caller waits for the
// first to end, so each caller's callback always gets its own context. A
// callback that enumerates again on its own thread runs that enumeration
// inside, and its caller's callback and context are back in place when it
// returns. Holds the lock for its life.
class EnumerationScope {
 public:
  EnumerationScope();
  ~EnumerationScope();
  EnumerationScope(const EnumerationScope &) = delete;
  EnumerationScope &operator=(const EnumerationScope &) = delete;

 private:
  PelkUSB_EnumCallback m_fpSavedCallback;
  void *m_pSavedContext;
};

}  // namespace pelk
