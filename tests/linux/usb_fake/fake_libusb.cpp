/*
 * Implements libusb entry points over plain in-memory Device records, which a test attaches and
 * can go on editing through the shared pointer it gets back. A device list wraps each present
 * record in a libusb_device, an open turns that into a handle on the same record, and claims,
 * control requests and bulk transfers through the handle read the record's settings and leave
 * their counts and logs in it. Bulk traffic follows the replies scripted in the record or, when an
 * emulated device is set, goes to that device's pipes. The mutex covers just the context counters,
 * so the attached list and the records must not be used from two threads at once.
 */
#include "fake_libusb.h"

#include "emulator/emulator.h"

#include <algorithm>
#include <cstring>
#include <mutex>

struct libusb_context {
  int unused = 0;
};

// The count starts at 1 for the list entry that creates the wrapper. Reaching 0 deletes the
// wrapper, while the record lives on as long as another shared_ptr holds it.
struct libusb_device {
  std::shared_ptr<fake_usb::Device> device;
  int references = 1;
};

struct libusb_device_handle {
  std::shared_ptr<fake_usb::Device> device;
  // Says that this handle holds the claim, while claimedBy in the record says that some handle
  // does. Claim, release and close must change the two together.
  bool claimed = false;
};

namespace fake_usb {
namespace {

std::mutex g_mutex;
int g_live = 0;
int g_made = 0;

}  // namespace

std::vector<std::shared_ptr<Device>> &Attached() {
  static std::vector<std::shared_ptr<Device>> attached;
  return attached;
}

// The list and the caller share one record, so a later edit such as present = false is seen by the
// next libusb call.
std::shared_ptr<Device> Attach(Device device) {
  auto made = std::make_shared<Device>(std::move(device));
  Attached().push_back(made);
  return made;
}

int LiveContexts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_live;
}

int ContextsMade() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_made;
}

}  // namespace fake_usb

using fake_usb::Device;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  std::lock_guard<std::mutex> lock(fake_usb::g_mutex);
  *ctx = new libusb_context;
  ++fake_usb::g_live;
  ++fake_usb::g_made;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
  std::lock_guard<std::mutex> lock(fake_usb::g_mutex);
  delete ctx;
  // The count drops on every call, so each exit has to pair with one init.
  --fake_usb::g_live;
}

const char *LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

// Makes new wrappers on each call, so two lists give different pointers for the same device.
// Unplugged records are left out, and the array has one extra null entry that
// libusb_free_device_list stops at: three attached with one unplugged give three slots and a
// result of 2.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  if (ctx == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  std::vector<libusb_device *> present;
  for (const auto &device : fake_usb::Attached())
    if (device->present) present.push_back(new libusb_device{device});
  *list = new libusb_device *[present.size() + 1];
  std::copy(present.begin(), present.end(), *list);
  (*list)[present.size()] = nullptr;
  return static_cast<ssize_t>(present.size());
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
  ++dev->references;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
  if (--dev->references == 0) delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
  // Without unref_devices only the array goes and the caller still owns a reference to each entry.
  // With it, a device kept through libusb_ref_device drops from 2 to 1 and survives.
  if (unref_devices != 0)
    for (libusb_device **device = list; *device != nullptr; ++device) libusb_unref_device(*device);
  delete[] list;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->idVendor = dev->device->vendorId;
  desc->idProduct = dev->device->productId;
  desc->bcdDevice = dev->device->bcdDevice;
  desc->bNumConfigurations = 1;
  return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) { return dev->device->bus; }

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int port_numbers_len) {
  const auto &ports = dev->device->ports;
  // A path too long for the buffer is refused before anything is copied. An empty path gives 0.
  if (static_cast<int>(ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
  std::copy(ports.begin(), ports.end(), port_numbers);
  return static_cast<int>(ports.size());
}

// Builds the descriptor from separate allocations, which libusb_free_config_descriptor releases in
// the reverse nesting. An unconfigured device leaves *config untouched.
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev, struct libusb_config_descriptor **config) {
  const Device &device = *dev->device;
  if (!device.configured) return LIBUSB_ERROR_NOT_FOUND;
  auto *made = new libusb_config_descriptor{};
  made->bNumInterfaces = static_cast<uint8_t>(device.interfaces.size());
  auto *interfaces = new libusb_interface[device.interfaces.size()]{};
  for (std::size_t i = 0; i < device.interfaces.size(); ++i) {
    const fake_usb::Interface &given = device.interfaces[i];
    auto *setting = new libusb_interface_descriptor{};
    setting->bInterfaceNumber = given.number;
    setting->bInterfaceClass = given.interfaceClass;
    setting->bNumEndpoints = static_cast<uint8_t>(given.endpoints.size());
    // An interface without endpoints gets a zero-length array, which is valid and still has to be
    // released with delete[].
    auto *endpoints = new libusb_endpoint_descriptor[given.endpoints.size()]{};
    for (std::size_t e = 0; e < given.endpoints.size(); ++e) {
      endpoints[e].bEndpointAddress = given.endpoints[e].address;
      endpoints[e].bmAttributes = given.endpoints[e].attributes;
    }
    setting->endpoint = endpoints;
    interfaces[i].altsetting = setting;
    // The free function deletes exactly one setting per interface, so this must stay 1 unless both
    // change.
    interfaces[i].num_altsetting = 1;
  }
  made->interface = interfaces;
  *config = made;
  return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
  if (config == nullptr) return;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    delete[] config->interface[i].altsetting->endpoint;
    delete config->interface[i].altsetting;
  }
  delete[] config->interface;
  delete config;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
  Device &device = *dev->device;
  // Counted before the checks, so refused opens show up in opens while openHandles counts
  // successes only.
  ++device.opens;
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  if (device.openResult != 0) return device.openResult;
  ++device.openHandles;
  *dev_handle = new libusb_device_handle{dev->device};
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle) {
  Device &device = *dev_handle->device;
  if (dev_handle->claimed) device.claimedBy = 0;  // closing lets go of the claim
  --device.openHandles;
  // Comes last because the handle may own the final reference to the record that device refers to.
  delete dev_handle;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *dev_handle, int) {
  if (!dev_handle->device->present) return LIBUSB_ERROR_NO_DEVICE;
  return dev_handle->device->kernelDriver ? 1 : 0;
}

// The interface number is ignored: a device has one claim in all. A handle that already holds it
// succeeds without using up busyClaims. With busyClaims = 2 the first two calls answer BUSY and
// the third takes the claim, leaving claims at 3.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int) {
  Device &device = *dev_handle->device;
  ++device.claims;
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  if (dev_handle->claimed) return 0;
  if (device.busyClaims > 0) {
    --device.busyClaims;
    return LIBUSB_ERROR_BUSY;
  }
  if (device.claimedBy != 0) return LIBUSB_ERROR_BUSY;
  device.claimedBy = 1;
  dev_handle->claimed = true;
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int) {
  Device &device = *dev_handle->device;
  ++device.releases;
  if (!dev_handle->claimed) return LIBUSB_ERROR_NOT_FOUND;
  // The claim is dropped even when the device is unplugged, so the record can be claimed again
  // once it is back; only the result reports the absence.
  dev_handle->claimed = false;
  device.claimedBy = 0;
  return device.present ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

namespace {

using Pipe = pelk::emu::BulkOnlyDevice::Pipe;

// The direction is the top bit of the address: 0x81 is In, 0x02 is Out.
Pipe PipeOf(unsigned char endpoint) { return (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? Pipe::In : Pipe::Out; }

int EmulatedTransfer(Device &device, unsigned char endpoint, unsigned char *data, int length, int *actual_length) {
  std::uint32_t moved = 0;
  const Pipe pipe = PipeOf(endpoint);
  const bool done = pipe == Pipe::In ? device.emulated->BulkIn(data, static_cast<std::uint32_t>(length), &moved)
                                     : device.emulated->BulkOut(data, static_cast<std::uint32_t>(length), &moved);
  // A refused transfer leaves actual_length alone; libusb_bulk_transfer has already set it to 0.
  if (!done) return device.emulated->Stalled(pipe) ? LIBUSB_ERROR_PIPE : LIBUSB_ERROR_TIMEOUT;
  *actual_length = static_cast<int>(moved);
  return 0;
}

}  // namespace

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *dev_handle, unsigned char endpoint) {
  Device &device = *dev_handle->device;
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  // Logged before the emulated device is asked, so a clear that it refuses is in the list too.
  device.halted.push_back(endpoint);
  if (device.emulated != nullptr && !device.emulated->ClearHalt(PipeOf(endpoint))) return LIBUSB_ERROR_TIMEOUT;
  return 0;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char *data, uint16_t wLength,
                                        unsigned int) {
  Device &device = *dev_handle->device;
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  device.controlRequests.push_back(bRequest);
  device.controlIndex.push_back(wIndex);
  // A standard device-to-host request to the device itself, with the descriptor type in the high
  // byte of wValue and index 0 in the low byte: 3 << 8 is 0x0300.
  const bool stringZero = request_type == LIBUSB_ENDPOINT_IN && bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR &&
                          wValue == (LIBUSB_DT_STRING << 8);
  if (stringZero) {
    if (device.stringZero.empty()) return LIBUSB_ERROR_PIPE;
    const std::size_t n = std::min<std::size_t>(wLength, device.stringZero.size());
    std::memcpy(data, device.stringZero.data(), n);
    return static_cast<int>(n);
  }
  // The class request to an interface, host to device (0x21), with 0xFF is the bulk-only reset.
  // Other requests are logged and answered with 0, without touching data.
  const bool reset = request_type == (LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE) && bRequest == 0xFF;
  if (reset && device.emulated != nullptr && !device.emulated->MassStorageReset()) return LIBUSB_ERROR_TIMEOUT;
  return 0;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint, unsigned char *data,
                                     int length, int *actual_length, unsigned int timeout) {
  Device &device = *dev_handle->device;
  // Count and timeout are recorded first, so transfers to an unplugged device are included.
  ++device.bulkCalls;
  device.timeouts.push_back(timeout);
  *actual_length = 0;
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  if (device.emulated != nullptr) return EmulatedTransfer(device, endpoint, data, length, actual_length);
  if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
    if (device.outResult != 0) return device.outResult;
    device.written.emplace_back(data, data + length);
    *actual_length = length;
    return 0;
  }
  if (device.in.empty()) return LIBUSB_ERROR_TIMEOUT;
  // Copied before the pop, which would leave a reference dangling. Each read uses up one reply,
  // failing ones included, and bytes beyond length are lost: a 13-byte reply to a 4-byte read
  // moves 4 and drops 9.
  const fake_usb::InReply reply = device.in.front();
  device.in.pop_front();
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), reply.bytes.size());
  if (n > 0) std::memcpy(data, reply.bytes.data(), n);
  *actual_length = reply.result == 0 ? static_cast<int>(n) : 0;
  return reply.result;
}

}  // extern "C"
