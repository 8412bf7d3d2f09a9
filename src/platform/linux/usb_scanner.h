// Still-image devices on Linux, over libusb-1.0: the backend plays the
// Windows scanner driver, so that "\\.\USBSCAN<n>" names the n-th attached
// USB device that driver would take (the rules, and their order, are in
// usb_rules.h; PELKUSB_SCANNERS adds devices).
//
// An opened device answers the descriptor request from its device
// descriptor and the first language id of its string descriptor 0; writes
// and reads are one bulk transfer each on its bulk-out and bulk-in
// endpoints, waiting at most kUsbTransferTimeoutMs (the Windows driver's
// default). A stall is cleared and fails the transfer; an unplugged device
// fails every call at once. A transfer of no bytes moves nothing and
// succeeds without touching the bus (a bulk-only device takes a zero-length
// packet for a broken wrapper).
//
// The interface is claimed for one exported call's hold (HoldDevice to
// ReleaseDevice), or for a whole bulk-only command sent outside a hold, not
// for the whole connection, so that several programs share the device as
// they do on Windows: a program waits, bounded by the transfer limit, while
// another holds the claim.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/linux_device.h"
#include "platform/linux/usb_rules.h"

struct libusb_device;

namespace pelk::platform::linux_backend {

// Opens "\\.\USBSCAN<index>"; nullptr when the index names no device or
// the device cannot be opened (the trace tells why). Opening index 0, an
// index not above the one opened before, or any index more than
// kUsbListFreshMs after the last scan scans the attached devices afresh;
// the other indices of an enumeration reuse that scan.
std::unique_ptr<LinuxDevice> OpenUsbScanner(unsigned index);

// The one-line fault of a malformed PELKUSB_SCANNERS, "" when it is sound
// or unset; read at the first call.
const std::string &UsbScannerSettingFault();

// How many times this process has scanned the attached USB devices.
std::uint64_t UsbDeviceScans();

// A device as the rules read it: ids, location, the kernel's drivers, the
// interfaces of its active configuration (what the kernel keeps; no request
// goes to the device). False when libusb has no device descriptor for it.
bool DescribeUsbDevice(libusb_device *device, UsbDeviceInfo &info);

// libusb's result of an interface claim as the bracket reads it.
ClaimOutcome ClaimOutcomeOf(int libusbResult);

}  // namespace pelk::platform::linux_backend
