// A stand-in for libusb-1.0, linked in place of the real library, so that
// the backend's still-image code runs whole against USB devices a test
// describes: the device list, descriptors, opens, claims, control and bulk
// transfers, stalls and unplugs. Only the functions the backend calls are
// there; each one checks its arguments as libusb would need them.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace pelk::emu {
class BulkOnlyDevice;
}

namespace fake_usb {

struct Endpoint {
  std::uint8_t address;
  std::uint8_t attributes;
};

struct Interface {
  std::uint8_t number;
  std::uint8_t interfaceClass;
  std::vector<Endpoint> endpoints;
};

// What one bulk-in transfer answers.
struct InReply {
  int result;                       // 0 or a LIBUSB_ERROR_ code
  std::vector<std::uint8_t> bytes;  // moved into the buffer (at most its length)
};

struct Device {
  std::uint8_t bus = 1;
  std::vector<std::uint8_t> ports;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t bcdDevice = 0x0100;
  std::vector<Interface> interfaces;
  bool configured = true;
  std::vector<std::uint8_t> stringZero;  // empty: the request stalls
  bool kernelDriver = false;             // on every interface
  bool present = true;                   // false: unplugged

  // Pipes and requests, as the backend made them.
  std::deque<InReply> in;  // answered in order; when empty a read times out
  int outResult = 0;       // every write's result
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<unsigned> timeouts;  // of every bulk transfer
  int bulkCalls = 0;
  std::vector<std::uint8_t> halted;  // endpoints cleared, in order
  std::vector<std::uint8_t> controlRequests;  // bRequest of each control transfer
  std::vector<std::uint16_t> controlIndex;    // its wIndex
  int busyClaims = 0;                         // claims answered BUSY before one succeeds
  int claims = 0;                             // claim calls
  int claimedBy = 0;                          // open handles holding the interface: 0 or 1
  int releases = 0;
  int opens = 0;
  int openHandles = 0;
  int openResult = 0;  // a failing open, LIBUSB_ERROR_ACCESS say

  // When set, the pipes and the bulk-only reset are the emulated device's
  // (in, outResult and written are then not used): a refused transfer is a
  // stall when the pipe is halted, a timeout otherwise (the device NAKs).
  pelk::emu::BulkOnlyDevice *emulated = nullptr;
};

// The attached devices, in the order the fake lists them.
std::vector<std::shared_ptr<Device>> &Attached();
std::shared_ptr<Device> Attach(Device device);

// Contexts made and not yet ended.
int LiveContexts();
int ContextsMade();

}  // namespace fake_usb
