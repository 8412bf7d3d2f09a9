// What the tool learns of the devices through the library's own enumeration
// and connect: which are there, and a still-image device's USB ids.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "library.h"

namespace pelkusb {

// The ids the library's enumeration reports now, in its order; throws
// ToolError(EXIT_DEVICE) when the enumeration itself fails.
std::vector<std::int32_t> FindDevices(Library &library);

// Connects to a still-image device and reads back its USB ids, which the
// connect traces whether or not this build supports the device.
struct StillImageIds {
  bool connected = false;
  std::optional<Library::UsbIds> ids;
};
StillImageIds ConnectStillImage(Library &library, std::int32_t hDevice);

// Whether the device is there and answers as one of the maker's: a connect
// and its identify both succeed.
bool Identifies(Library &library, std::int32_t hDevice);

}  // namespace pelkusb
