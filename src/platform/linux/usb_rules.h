// The rules by which the Linux backend plays the Windows scanner driver on
// libusb: which attached USB devices it takes, in which order they get their
// USBSCAN indices, what PELKUSB_SCANNERS adds, what the descriptor request
// answers, and how long a command waits for the device. Pure functions over
// plain descriptions of the devices, so that every rule is tested without a
// device; usb_scanner.cpp fills the descriptions from libusb.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelk::platform::linux_backend {

// One transfer on a scanner pipe waits at most this long: the default limit
// of the Windows scanner driver for bulk reads and writes. A bulk-only
// command waits as long again for another program's command to end.
constexpr std::uint32_t kUsbTransferTimeoutMs = 120000;
// Between two tries to take an interface that another program holds.
constexpr std::uint32_t kUsbClaimRetryMs = 10;
// The ordered list of devices is made again for an index opened later than
// this after the list was made (an enumeration runs through its 1000
// indices well within it).
constexpr std::uint32_t kUsbListFreshMs = 1000;

// USB allows at most seven tiers of hubs below the root.
constexpr std::size_t kUsbMaxPortDepth = 7;

// Where a device is attached: its bus and the ports from the root hub down,
// written "1-2.3" (bus 1, port 2 of the root hub, port 3 of the hub there),
// as the kernel names it under /sys/bus/usb/devices.
struct UsbLocation {
  std::uint8_t bus = 0;
  std::uint8_t depth = 0;  // ports in use; 0 for a root hub itself
  std::array<std::uint8_t, kUsbMaxPortDepth> ports{};
};
bool operator==(const UsbLocation &a, const UsbLocation &b);
// USBSCAN order: bus number, then the port path, a hub before the devices
// behind it ("1-2" < "1-2.1" < "1-3").
bool operator<(const UsbLocation &a, const UsbLocation &b);
std::string FormatLocation(const UsbLocation &location);

struct UsbEndpoint {
  std::uint8_t address = 0;     // bit 7: device to host
  std::uint8_t attributes = 0;  // bits 0-1: transfer type, 2 for bulk
};

// One interface in its default setting (alternate setting 0).
struct UsbInterface {
  std::uint8_t number = 0;
  std::uint8_t interfaceClass = 0;
  std::vector<UsbEndpoint> endpoints;
  std::string driver;  // the kernel driver bound to it, "" for none
};

struct UsbDeviceInfo {
  UsbLocation location;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t bcdDevice = 0;
  std::vector<UsbInterface> interfaces;  // of the active configuration
  // The kernel's driver of the whole device: "usb" (the generic one) for a
  // device of this machine; another one (usbip-host, exporting it to
  // another machine) owns it.
  std::string driver;
};

struct UsbId {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

// PELKUSB_SCANNERS: devices taken beside those of the build's table and the
// still-image class.
struct ScannerSetting {
  std::vector<UsbId> ids;
  std::vector<UsbLocation> locations;
};

// Parses PELKUSB_SCANNERS: entries separated by commas (blanks around an
// entry ignored), each a vendor:product pair of 1 to 4 hexadecimal digits
// on each side ("04b8:0142", an optional "0x" allowed), or a bus-port path
// ("1-2.3": bus 1 to 255, then 1 to 7 ports of 1 to 255 joined by dots).
// Null or empty: nothing added. A malformed setting gives false and error
// holds one line naming the entry and its fault; out is then empty.
bool ParseScannerSetting(const char *text, ScannerSetting &out, std::string &error);

// The interface the scanner driver works on, and its two bulk pipes.
struct ScannerInterface {
  std::uint8_t number = 0;
  std::uint8_t bulkIn = 0;   // endpoint address
  std::uint8_t bulkOut = 0;
};

// The interface that the driver would take on the device, or nothing: the
// first still-image class (6) interface with exactly one bulk-in and one
// bulk-out endpoint; otherwise, for a device whose ids stand in the table
// or in the setting, or whose location the setting names, the first
// interface with exactly one bulk-in and one bulk-out endpoint. Other
// endpoints (an interrupt pipe) do not matter. What another kernel driver
// holds is not the scanner driver's, as on Windows, where a device has one
// driver: a device owned by a driver other than the generic "usb", an
// interface bound to any driver but usbfs (a program's claim).
std::optional<ScannerInterface> ScannerInterfaceOf(const UsbDeviceInfo &device,
                                                   const std::vector<UsbId> &table,
                                                   const ScannerSetting &setting);

// A device that the driver takes, with its USBSCAN place.
struct ScannerCandidate {
  std::size_t device = 0;  // index into the list given
  ScannerInterface interface;
};

// The devices that the driver takes, in USBSCAN order: candidate n is
// "\\.\USBSCAN<n>".
std::vector<ScannerCandidate> OrderScanners(const std::vector<UsbDeviceInfo> &devices,
                                            const std::vector<UsbId> &table,
                                            const ScannerSetting &setting);

// The first language id of string descriptor 0 as read (length bytes, or a
// negative length when the read failed), 0 when the device has none.
std::uint16_t FirstLanguageId(const std::uint8_t *descriptor, int length);

// The 8-byte answer of the device-descriptor request: vendor id, product
// id, bcdDevice, language id, 16 bits little-endian each.
std::array<std::uint8_t, 8> DescriptorAnswer(const UsbDeviceInfo &device, std::uint16_t languageId);

// Taking an interface for one command.
enum class ClaimOutcome {
  Taken,
  Busy,    // another program holds it: try again
  Failed,  // gone, or refused for good
};

// Tries claim until it gives Taken (true) or Failed (false), pausing
// kUsbClaimRetryMs between tries while it gives Busy, and gives up (false)
// once waitMs have passed on the clock nowMs without the interface taken.
bool ClaimWithin(const std::function<ClaimOutcome()> &claim,
                 const std::function<void(std::uint32_t)> &pause,
                 const std::function<std::uint64_t()> &nowMs, std::uint32_t waitMs);

// Whether an index is served from the ordered list made at listMadeMs or
// wants a new one: index 0 (the start of every enumeration), an index not
// above the last one opened (a new pass), or a list older than
// kUsbListFreshMs make it again, so that each enumeration scans the devices
// once and finds a device plugged in since the last one.
bool ListStillServes(bool haveList, std::uint64_t listMadeMs, std::uint64_t nowMs,
                     unsigned lastIndex, unsigned index);

}  // namespace pelk::platform::linux_backend
