// What the tool learns of the devices: which are there (the library's own
// enumeration and connect), what the library's extensions describe of each
// (kind, USB ids, supported, where it sits), and what the tool says of them:
// the list's lines, and why a connect found nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PelkUSB_ext.h"
#include "library.h"

namespace pelkusb {

// The ids the library's enumeration reports now, in its order; throws
// ToolError(EXIT_DEVICE) when the enumeration itself fails.
std::vector<std::int32_t> FindDevices(Library &library);

// Whether the device is there and answers as one of the maker's: a connect
// and its identify both succeed.
bool Identifies(Library &library, std::int32_t hDevice);

// The device under hDevice as the library describes it, opened afresh,
// without a command or a connect; nothing when there is none.
std::optional<PelkUSB_Ext_DeviceInfo> DescribeDevice(std::int32_t hDevice);

// One line of `list`: name, kind, id, where it sits, its USB ids.
std::string ListLine(std::int32_t hDevice, const std::optional<PelkUSB_Ext_DeviceInfo> &info);

// "vendor 0x1234, product 0x5670"
std::string UsbIdsText(const PelkUSB_Ext_DeviceInfo &info);

// Why a connect to hDevice failed when it did not reach a device of the
// maker: "no drive Q: (drives: D: /dev/sdb)", "no still-image device scan:5
// (found: scan:0)", a still-image device this build does not take, a drive
// that did not answer as the maker's. Nothing for a supported still-image
// device: the failure then lies in the conversation itself.
std::optional<std::string> WhyNotConnected(std::int32_t hDevice);

}  // namespace pelkusb
