/*
 * Finds devices through the library's enumeration, fetches descriptions of them and turns both
 * into text for the user. Descriptions are optional throughout, since a device can vanish between
 * two calls. The explanation of a failed connect branches on the id range first, then on whether a
 * description exists, and names the devices that are there as alternatives.
 */
#include "devices.h"

#include <algorithm>
#include <cstdio>

#include "PelkUSB.h"
#include "library_extensions.h"
#include "text.h"

namespace pelkusb {
namespace {

// Drive ids run from 1 to this one; the explanation in WhyNotConnected repeats both id ranges as
// text.
constexpr std::int32_t LAST_DRIVE_ID = 26;
constexpr std::int32_t SCANNER_ID_BASE = 256;

// The enumeration's ids; 0 when it refused to run.
std::int32_t Enumerate(std::vector<std::int32_t> &found) {
  // Called from inside the library: nothing may be thrown through it.
  auto collect = [](void *pContext, std::int32_t hDevice) -> std::int32_t {
    try {
      static_cast<std::vector<std::int32_t> *>(pContext)->push_back(hDevice);
      return 1;
    } catch (...) {
      // Reached when the vector cannot grow.
      return 0;
    }
  };
  // The vector travels as the context pointer, as a captureless lambda is needed to convert to a
  // plain function pointer.
  return PelkUSB_EnumAvailableDevice(&found, collect);
}

std::string Location(const PelkUSB_Ext_DeviceInfo &info) { return info.szLocation; }

std::string Padded(std::string text, std::size_t width) {
  // The max keeps resize from cutting a text longer than its column.
  text.resize(std::max(text.size(), width), ' ');
  return text;
}

// "E: /dev/sdb, F: /dev/sdc", every removable drive there is.
std::string DriveList() {
  std::string list;
  // Tries each possible id instead of enumerating, so a drive is listed whenever it can be
  // described.
  for (std::int32_t hDevice = 1; hDevice <= LAST_DRIVE_ID; ++hDevice) {
    const std::optional<PelkUSB_Ext_DeviceInfo> info = DescribeDevice(hDevice);
    if (!info) continue;
    if (!list.empty()) list += ", ";
    list += DeviceName(hDevice);
    if (!Location(*info).empty()) list += " " + Location(*info);
  }
  return list;
}

// "scan:0, scan:3", the still-image devices the enumeration reports.
std::string ScannerList() {
  std::string list;
  std::vector<std::int32_t> found;
  // The answer is ignored on purpose: this list only completes another failure's message, and a
  // refused enumeration merely leaves it empty.
  Enumerate(found);
  for (std::int32_t hDevice : found) {
    if (!IsStillImage(hDevice)) continue;
    if (!list.empty()) list += ", ";
    list += DeviceName(hDevice);
  }
  return list;
}

}  // namespace

std::optional<PelkUSB_Ext_DeviceInfo> DescribeDevice(std::int32_t hDevice) {
  PelkUSB_Ext_DeviceInfo info{};
  if (!GetDeviceInfo(hDevice, &info)) return std::nullopt;
  return info;
}

std::vector<std::int32_t> FindDevices(Library &library) {
  std::vector<std::int32_t> found;
  std::int32_t ran = Enumerate(found);
  // The ids gathered so far are not returned when the enumeration failed.
  library.Check(ran != 0, "device enumeration");
  return found;
}

bool Identifies(Library &library, std::int32_t hDevice) {
  // The identify is sent only after a successful connect.
  const bool there = PelkUSB_ConnectToDevice(hDevice) != 0 && PelkUSB_ConnectIsAvailable(hDevice) != 0;
  library.TakeTrace();  // a device not there yet is no failure to show
  return there;
}

std::string UsbIdsText(const PelkUSB_Ext_DeviceInfo &info) {
  char text[48];
  std::snprintf(text, sizeof text, "vendor 0x%04X, product 0x%04X", info.wVendorId, info.wProductId);
  return text;
}

// Name and id are padded to fixed widths so that the lines form columns; an overlong name shifts
// its own line only.
std::string ListLine(std::int32_t hDevice, const std::optional<PelkUSB_Ext_DeviceInfo> &info) {
  std::string line = Padded(DeviceName(hDevice), 9);
  line += IsStillImage(hDevice) ? "still-image  " : "drive        ";
  line += Padded("id " + std::to_string(hDevice), 8);
  // A device gone between the enumeration and its description shows bare.
  if (!info) return line + "  (gone)";
  if (!Location(*info).empty()) line += "at " + Location(*info);
  if (info->bHasUsbIds) line += "  " + UsbIdsText(*info);
  if (!info->bSupported) line += "  (not supported by this build)";
  return line;
}

std::optional<std::string> WhyNotConnected(std::int32_t hDevice) {
  const std::optional<PelkUSB_Ext_DeviceInfo> info = DescribeDevice(hDevice);
  const std::string name = DeviceName(hDevice);
  if (hDevice >= 1 && hDevice <= LAST_DRIVE_ID) {
    if (!info) {
      const std::string drives = DriveList();
      return "no drive " + name + " (" + (drives.empty() ? "no removable drives" : "drives: " + drives) + ")";
    }
    // There, and its connect sent the identify command: the answer was not the maker's.
    return "drive " + name + (Location(*info).empty() ? "" : " at " + Location(*info)) +
           " does not answer as one of the maker's devices";
  }
  // Takes 27 to 255, and also 0 and negative ids, since 1 to 26 returned above.
  if (hDevice < SCANNER_ID_BASE) {
    return "no device " + name + " (drives are ids 1 to 26, still-image devices 256 to 1255)";
  }
  // Settled before the two refusals below, which leaves them a device that is absent and one that
  // is present but unsupported.
  if (info && info->bSupported) return std::nullopt;
  if (!info) {
    const std::string found = ScannerList();
    return "no still-image device " + name + " (" + (found.empty() ? "none found" : "found: " + found) + ")";
  }
  return "still-image device " + name + (Location(*info).empty() ? "" : " at " + Location(*info)) + " (" +
         UsbIdsText(*info) + ") is not supported by this build";
}

}  // namespace pelkusb
