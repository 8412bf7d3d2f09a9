// The device host's other device: a real still-image device on this
// machine's USB, through libusb, in place of the emulator. Each request of
// the driver becomes the same request on the device: writes and reads one
// bulk transfer each on the interface's bulk pipes within the handle's time
// limit, the pipe reset a clear-halt, the control request a control
// transfer, the cancel a cancel of the transfers in flight. libusb's
// results become the scanner driver's: a stall ERROR_GEN_FAILURE, a time-out
// ERROR_SEM_TIMEOUT, a device gone ERROR_DEVICE_NOT_CONNECTED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/win32/usbscan/link_server.h"

namespace pelk::usbscan {

class UsbForward;

// Finds the device that choice names ("VID:PID" in hexadecimal, or
// "BUS/ADDRESS" in decimal as lsusb shows them), opens it and claims the
// interface the scanner driver would take. nullptr, with a one-line error,
// when there is no such device or it cannot be taken.
std::shared_ptr<UsbForward> OpenUsbForward(const std::string &choice, std::string &error);

// A handler for one connection of the driver; the device is served as the
// still-image index given.
std::unique_ptr<LinkHandler> MakeForwardHandler(const std::shared_ptr<UsbForward> &forward, int index);

}  // namespace pelk::usbscan
