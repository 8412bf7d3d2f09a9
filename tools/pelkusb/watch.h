// Waiting for a device and watching devices come and go: `pelkusb wait` and
// `pelkusb monitor`, through the library's enumeration and connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library.h"

namespace pelkusb {

// Seconds as the user writes them: "5", "0.25"; at most a year.
double ParseSeconds(std::string_view text, const char *what);

// Returns once the device is there and identifies (gone: once the library's
// enumeration no longer finds it). With a limit, fails after that many
// seconds with ToolError(EXIT_TIMEOUT) naming the device and the time.
int RunWait(Library &library, std::int32_t hDevice, std::optional<double> limitSeconds, bool gone);

// One line (json: one object) per device that arrives or leaves, from the
// devices already there on, until the tool is interrupted.
int RunMonitor(Library &library, bool json);

// One event as monitor writes it; exposed for tests.
struct DeviceEvent {
  std::string time;  // UTC, "2026-12-25T17:40:01.123Z"
  bool arrived = true;
  std::int32_t hDevice = 0;
  std::optional<Library::UsbIds> ids;  // a still-image device's, where known
  std::optional<std::string> path;     // device node or USB path, where known
};
std::string EventLine(const DeviceEvent &event, bool json);

}  // namespace pelkusb
