/*
 * Carries the requests of the link protocol to a real USB device through libusb and turns the
 * results back into link statuses. A ForwardHandler receives each request in Answer and passes it
 * to Bulk, Ioctl or Control; the same buffer holds the incoming data and then the reply. Handlers
 * share one UsbForward, which finds the chosen device and holds its newest opening. LINK_OPEN
 * takes that opening into the handler, and reads, writes and ioctls are refused until it has. An
 * opening found to be unplugged is marked gone and stays refused, so a replugged device is reached
 * only by another LINK_OPEN.
 */
#include "tests/win32/usbscan/usb_forward.h"

#include <libusb.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/usb_rules.h"
#include "platform/linux/usb_scanner.h"
#include "tests/win32/usbscan/link_protocol.h"
#include "tests/win32/usbscan/usbscan_codes.h"

namespace pelk::usbscan {

using platform::linux_backend::DescribeUsbDevice;
using platform::linux_backend::ScannerInterface;
using platform::linux_backend::ScannerSetting;
using platform::linux_backend::UsbDeviceInfo;

namespace {

// The scanner driver's limit for a control request.
constexpr unsigned kControlTimeoutMs = 5000;
// The length byte of a USB descriptor cannot express more than 255, so string zero always fits.
constexpr int kStringZeroSize = 255;
constexpr std::uint8_t kDirectionIn = 0x80;

// What names the device: bus and address as lsusb shows them, or the
// setting of PELKUSB_SCANNERS (a vendor:product pair or a bus-port path).
struct DeviceChoice {
  // A bus above 0 marks a choice by bus and address; left at -1, the choice is in the setting.
  int bus = -1, address = -1;
  ScannerSetting setting;
};

// A slash selects the bus/address form; other text goes to the parser of the scanner setting. On
// failure the error holds the reason and the choice may be half filled, so the caller has to drop
// it.
bool ParseDeviceChoice(const std::string &text, DeviceChoice &choice, std::string &error) {
  const std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    char *end = nullptr;
    choice.bus = static_cast<int>(std::strtol(text.c_str(), &end, 10));
    // The number must end exactly at the slash. For "1/5" the slash is at 1 and strtol stops
    // there, then 5 is read up to the end of the text. For "/5" strtol stops at the slash too, but
    // gives bus 0, which the range check refuses.
    const bool busRead = end == text.c_str() + slash;
    choice.address = static_cast<int>(std::strtol(text.c_str() + slash + 1, &end, 10));
    if (busRead && *end == '\0' && slash + 1 < text.size() && choice.bus > 0 && choice.bus < 256 &&
        choice.address > 0 && choice.address < 128)
      return true;
    error = "not a bus/address (\"1/5\"): " + text;
    return false;
  }
  if (!platform::linux_backend::ParseScannerSetting(text.c_str(), choice.setting, error)) {
    const std::string prefix = "PELKUSB_SCANNERS: ";  // the reader names the variable it reads
    if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
    return false;
  }
  // The setting can list several devices, while forwarding has one target: two ids, or an id and a
  // path, are refused.
  if (choice.setting.ids.size() + choice.setting.locations.size() == 1) return true;
  error = "one device, by vendor:product, bus-port path or bus/address: " + text;
  return false;
}

}  // namespace

// One opening of the device, in a libusb context of its own: libusb keeps
// a context's device list up to date only where udev tells it of changes,
// so a device unplugged and plugged in again is found, and opened afresh,
// in a fresh one (as the Linux backend scans). Handles of the driver opened
// before keep the old opening, which fails their requests as an unplugged
// device does.
struct OpenedDevice {
  libusb_context *context = nullptr;
  libusb_device_handle *handle = nullptr;
  ScannerInterface interface;
  std::array<std::uint8_t, 8> descriptor{};
  std::vector<PipeInformation> pipes;  // of the interface
  bool claimed = false;
  // Set by whoever first sees the device missing, and never cleared: a device that comes back gets
  // another OpenedDevice.
  std::atomic<bool> gone{false};
  // Guards the list and also the life of its transfers: Bulk takes its transfer out under this
  // lock before freeing it, so a cancel holding the lock cannot reach a freed one.
  std::mutex mutex;                        // inFlight
  std::vector<libusb_transfer *> inFlight;  // the bulk transfers waiting now

  OpenedDevice() = default;
  OpenedDevice(const OpenedDevice &) = delete;
  OpenedDevice &operator=(const OpenedDevice &) = delete;
  // The order matters to libusb: the interface is released through a handle still open, and the
  // handle is closed before its context ends. Null members and an unclaimed interface are passed
  // over, so a half-made opening can be destroyed too.
  ~OpenedDevice() {
    if (handle != nullptr && claimed) libusb_release_interface(handle, interface.number);
    if (handle != nullptr) libusb_close(handle);
    if (context != nullptr) libusb_exit(context);
  }
};

// Shared by the handlers, so that their connections use one opening of the device; a second
// opening could not claim the interface while the first holds it.
class UsbForward {
 public:
  explicit UsbForward(DeviceChoice choice) : choice_(std::move(choice)) {}

  // The device as it is plugged in now; nullptr when it is not.
  std::shared_ptr<OpenedDevice> Current(std::string &error) {
    // Held through the probe and the opening as well: two connections that open at once get the
    // same OpenedDevice instead of competing for the interface.
    std::lock_guard<std::mutex> lock(mutex_);
    // Still there: a control request to it answers (usbfs does not tell of
    // a replug otherwise until the next transfer fails).
    if (current_ != nullptr && !current_->gone) {
      unsigned char zero[4];
      // Only a missing device counts against the opening. A stall or a timeout on this request
      // still proves that something is plugged in, so the opening is kept.
      if (libusb_get_string_descriptor(current_->handle, 0, 0, zero, sizeof zero) != LIBUSB_ERROR_NO_DEVICE)
        return current_;
      current_->gone = true;
    }
    // The old opening loses this reference but lives on while a handler still holds it. If opening
    // fails, current_ becomes null and the next call tries again.
    current_ = Open(error);
    return current_;
  }

  // Handlers on different connections count here, hence atomics; "stop" reports the totals.
  std::atomic<unsigned> writes{0}, reads{0}, requests{0}, resets{0}, cancels{0};

 private:
  bool Names(libusb_device *device, const UsbDeviceInfo &info) const {
    // With a bus given, only bus and address count, and the setting is not consulted. Linux
    // normally gives a replugged device a new address, so such a choice may no longer match it; an
    // id pair or a port path still can.
    if (choice_.bus > 0)
      return libusb_get_bus_number(device) == choice_.bus && libusb_get_device_address(device) == choice_.address;
    for (const auto &id : choice_.setting.ids)
      if (id.vendorId == info.vendorId && id.productId == info.productId) return true;
    for (const auto &location : choice_.setting.locations)
      if (platform::linux_backend::FormatLocation(location) ==
          platform::linux_backend::FormatLocation(info.location))
        return true;
    return false;
  }

  // Tries each matching device until one opens, so with two devices of the same ids the second
  // gets its turn if the first is refused.
  std::shared_ptr<OpenedDevice> Open(std::string &error) {
    libusb_context *context = nullptr;
    const int initialised = libusb_init(&context);
    if (initialised != 0) {
      error = std::string("libusb_init: ") + libusb_error_name(initialised);
      return nullptr;
    }
    libusb_device **devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    std::shared_ptr<OpenedDevice> opened;
    // Stands if no device matches; a match that cannot be opened replaces it with its own reason,
    // and the last such reason is what the caller sees.
    error = "no such USB device";
    for (ssize_t i = 0; i < count && opened == nullptr; ++i) {
      UsbDeviceInfo info;
      if (!DescribeUsbDevice(devices[i], info) || !Names(devices[i], info)) continue;
      opened = OpenOne(context, devices[i], info, error);
    }
    // The list goes before the context can end. Dropping its device references does no harm to the
    // opened device, since an open handle holds a reference of its own.
    if (count >= 0) libusb_free_device_list(devices, 1);
    if (opened == nullptr) libusb_exit(context);  // an opening owns its context
    return opened;
  }

  // Gives nullptr (the caller keeps the context) or the opening that owns it.
  static std::shared_ptr<OpenedDevice> OpenOne(libusb_context *context, libusb_device *device,
                                               const UsbDeviceInfo &info, std::string &error) {
    const std::string where = platform::linux_backend::FormatLocation(info.location);
    // The interface the scanner driver takes on a device named to it.
    ScannerSetting named;
    // The device's own ids are passed as the named ones, so a device chosen by bus/address or port
    // path is judged just like one chosen by its ids.
    named.ids.push_back({info.vendorId, info.productId});
    const std::optional<ScannerInterface> interface =
        platform::linux_backend::ScannerInterfaceOf(info, named.ids, ScannerSetting{});
    if (!interface) {
      error = "the USB device at " + where +
              " has no interface with one bulk-in and one bulk-out pipe that no kernel driver holds";
      return nullptr;
    }
    libusb_device_handle *handle = nullptr;
    const int result = libusb_open(device, &handle);
    if (result != 0) {
      error = "cannot open the USB device at " + where + ": " + libusb_error_name(result);
      return nullptr;
    }
    // From here the handle belongs to the object, and an early return closes it through the
    // destructor.
    auto opened = std::make_shared<OpenedDevice>();
    opened->context = context;
    opened->handle = handle;
    opened->interface = *interface;
    const int claimed = libusb_claim_interface(opened->handle, interface->number);
    opened->claimed = claimed == 0;
    if (claimed != 0) {
      // Without this the destructor would end the context that Open goes on using for the
      // remaining devices and ends itself.
      opened->context = nullptr;  // the caller's still
      error = "cannot claim interface " + std::to_string(interface->number) + " of the USB device at " + where +
              ": " + libusb_error_name(claimed);
      return nullptr;
    }
    unsigned char zero[kStringZeroSize] = {};
    // The result is the byte count or a negative libusb error, and is handed on unchecked together
    // with the zeroed buffer.
    const int read = libusb_get_string_descriptor(opened->handle, 0, 0, zero, sizeof zero);
    opened->descriptor =
        platform::linux_backend::DescriptorAnswer(info, platform::linux_backend::FirstLanguageId(zero, read));
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) == 0) {
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &entry = config->interface[i];
        // Only alternate setting 0 of the claimed interface is listed. If the configuration cannot
        // be read, the pipe list stays empty and the opening still succeeds.
        if (entry.num_altsetting < 1 || entry.altsetting[0].bInterfaceNumber != interface->number) continue;
        for (int e = 0; e < entry.altsetting[0].bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor &endpoint = entry.altsetting[0].endpoint[e];
          // The low two bits of bmAttributes are the transfer type: 2 for bulk, 3 for interrupt.
          opened->pipes.push_back({endpoint.wMaxPacketSize, endpoint.bEndpointAddress, endpoint.bInterval,
                                   static_cast<std::uint32_t>(endpoint.bmAttributes & 3)});
        }
      }
      libusb_free_config_descriptor(config);
    }
    Log("forwarding to the USB device " + where + " (interface " + std::to_string(interface->number) + ")");
    return opened;
  }

  const DeviceChoice choice_;
  std::mutex mutex_;  // current_
  std::shared_ptr<OpenedDevice> current_;
};

namespace {

// libusb's result as the scanner driver reports it.
std::uint32_t StatusOfError(int error) {
  switch (error) {
    case LIBUSB_ERROR_TIMEOUT: return LINK_STATUS_IO_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE: return LINK_STATUS_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_INTERRUPTED: return LINK_STATUS_CANCELLED;
    default: return LINK_STATUS_UNSUCCESSFUL;  // a stall, babble, a bus error
  }
}

// Only for a transfer that was submitted; a failed submission leaves no transfer status and goes
// through StatusOfError.
std::uint32_t StatusOfTransfer(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return LINK_STATUS_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT: return LINK_STATUS_IO_TIMEOUT;
    case LIBUSB_TRANSFER_NO_DEVICE: return LINK_STATUS_DEVICE_NOT_CONNECTED;
    case LIBUSB_TRANSFER_CANCELLED: return LINK_STATUS_CANCELLED;
    default: return LINK_STATUS_UNSUCCESSFUL;  // a stall, babble, a bus error
  }
}

// Holds what one opening through the link needs: the index it answers to and the OpenedDevice it
// took. Several handlers may hold the same OpenedDevice, which is how a cancel through one reaches
// a transfer waiting in another.
class ForwardHandler final : public LinkHandler {
 public:
  ForwardHandler(std::shared_ptr<UsbForward> forward, int index) : forward_(std::move(forward)), index_(index) {}

  // Listing, opening and control commands work without a device and are settled first; everything
  // after the check below needs an opening that is not gone.
  std::uint32_t Answer(const LinkRequest &request, std::uint8_t *data, std::uint32_t &replyLength) override {
    switch (request.op) {
      case LINK_LIST:
        if (request.outLength < 4) return LINK_STATUS_BUFFER_TOO_SMALL;
        std::memcpy(data, &index_, 4);
        replyLength = 4;
        return LINK_STATUS_SUCCESS;
      case LINK_OPEN: {
        std::string error;
        if (static_cast<int>(request.code) != index_) return LINK_STATUS_DEVICE_NOT_CONNECTED;
        // Replaces whatever this handler held before, also with null when the device is absent, so
        // a failed open leaves no old device in use.
        device_ = forward_->Current(error);
        if (device_ == nullptr) Log(error);
        return device_ != nullptr ? LINK_STATUS_SUCCESS : LINK_STATUS_DEVICE_NOT_CONNECTED;
      }
      case LINK_CONTROL:
        // The command is copied into a string first, because Control writes its answer into the
        // same buffer.
        return Control(std::string(reinterpret_cast<const char *>(data), request.inLength), request.outLength, data,
                       replyLength);
    }
    if (device_ == nullptr || device_->gone) return LINK_STATUS_DEVICE_NOT_CONNECTED;
    switch (request.op) {
      case LINK_WRITE: {
        ++forward_->writes;
        std::uint32_t moved = 0;
        const std::uint32_t status =
            Bulk(device_->interface.bulkOut, data, request.inLength, request.timeoutMs, moved);
        if (status != LINK_STATUS_SUCCESS) return status;
        // The reply to a write is the number of bytes sent, put over the data that has now gone
        // out.
        std::memcpy(data, &moved, 4);
        replyLength = 4;
        return status;
      }
      case LINK_READ:
        ++forward_->reads;
        return Bulk(device_->interface.bulkIn, data, request.outLength, request.timeoutMs, replyLength);
      case LINK_IOCTL: return Ioctl(request, data, replyLength);
    }
    return LINK_STATUS_INVALID_DEVICE_REQUEST;
  }

 private:
  // One bulk transfer, waited for here: a cancel from another connection
  // (IOCTL_CANCEL_IO) ends it early.
  std::uint32_t Bulk(std::uint8_t endpoint, std::uint8_t *data, std::uint32_t length, std::uint32_t timeoutMs,
                     std::uint32_t &moved) {
    // Stays 0 unless the transfer completes, so a read that times out or is cancelled reports no
    // bytes even if some arrived.
    moved = 0;
    libusb_transfer *transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return LINK_STATUS_UNSUCCESSFUL;
    int done = 0;
    // The callback may run on another thread that is handling events of this context, so it only
    // sets the flag that the waiting loop looks at.
    const auto finished = [](libusb_transfer *t) { *static_cast<int *>(t->user_data) = 1; };
    // libusb takes a timeout of 0 as no limit, which is what NO_LIMIT becomes.
    libusb_fill_bulk_transfer(transfer, device_->handle, endpoint, data, static_cast<int>(length), finished, &done,
                              timeoutMs == NO_LIMIT ? 0 : timeoutMs);
    {
      std::lock_guard<std::mutex> lock(device_->mutex);
      device_->inFlight.push_back(transfer);
    }
    const int submitted = libusb_submit_transfer(transfer);
    // The transfer and the flag on this stack must outlive the request, so the loop leaves only
    // once the callback has run. The one-second tick limits a single wait, not the transfer.
    while (submitted == 0 && done == 0) {
      timeval tick{1, 0};
      libusb_handle_events_timeout_completed(device_->context, &tick, &done);
    }
    {
      std::lock_guard<std::mutex> lock(device_->mutex);
      auto &waiting = device_->inFlight;
      for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if (*it == transfer) {
          waiting.erase(it);
          break;
        }
    }
    const std::uint32_t status = submitted != 0 ? StatusOfError(submitted) : StatusOfTransfer(transfer->status);
    // A short read is a success: if 512 bytes are asked for and 13 arrive, moved is 13.
    if (submitted == 0 && status == LINK_STATUS_SUCCESS) moved = static_cast<std::uint32_t>(transfer->actual_length);
    libusb_free_transfer(transfer);
    if (status == LINK_STATUS_DEVICE_NOT_CONNECTED) device_->gone = true;
    return status;
  }

  // Control transfers return a byte count and clear-halt returns 0, so any result that is not
  // negative is a success.
  std::uint32_t Finish(int result) {
    if (result == LIBUSB_ERROR_NO_DEVICE) device_->gone = true;
    return result >= 0 ? LINK_STATUS_SUCCESS : StatusOfError(result);
  }

  // The pipes a PIPE_TYPE names; false for one this device does not have.
  bool PipesOf(std::uint32_t type, std::vector<std::uint8_t> &endpoints) const {
    // ALL_PIPE gives both endpoints, bulk-in first; a type that matches neither test leaves the
    // list empty and is refused.
    if (type == READ_DATA_PIPE || type == ALL_PIPE) endpoints.push_back(device_->interface.bulkIn);
    if (type == WRITE_DATA_PIPE || type == ALL_PIPE) endpoints.push_back(device_->interface.bulkOut);
    return !endpoints.empty();
  }

  std::uint32_t Ioctl(const LinkRequest &request, std::uint8_t *data, std::uint32_t &replyLength) {
    switch (request.code) {
      case IOCTL_GET_DEVICE_DESCRIPTOR:
        if (request.outLength < device_->descriptor.size()) return LINK_STATUS_BUFFER_TOO_SMALL;
        std::memcpy(data, device_->descriptor.data(), device_->descriptor.size());
        replyLength = static_cast<std::uint32_t>(device_->descriptor.size());
        return LINK_STATUS_SUCCESS;
      case IOCTL_GET_PIPE_CONFIGURATION:
        if (request.outLength < kPipeConfigurationSize) return LINK_STATUS_BUFFER_TOO_SMALL;
        replyLength = WritePipeConfiguration(device_->pipes, data);
        return LINK_STATUS_SUCCESS;
      case IOCTL_RESET_PIPE: {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> endpoints;
        if (request.inLength < 4) return LINK_STATUS_INVALID_PARAMETER;
        std::memcpy(&type, data, 4);
        if (!PipesOf(type, endpoints)) return LINK_STATUS_INVALID_PARAMETER;
        ++forward_->resets;
        std::uint32_t status = LINK_STATUS_SUCCESS;
        for (std::uint8_t endpoint : endpoints) {
          const std::uint32_t cleared = Finish(libusb_clear_halt(device_->handle, endpoint));
          // Keeps the first failure, yet the remaining pipe is still cleared: with ALL_PIPE a
          // failed bulk-in does not leave bulk-out untouched.
          if (status == LINK_STATUS_SUCCESS) status = cleared;
        }
        return status;
      }
      case IOCTL_CANCEL_IO: {
        // A request without a pipe type cancels on both pipes.
        std::uint32_t type = ALL_PIPE;
        std::vector<std::uint8_t> endpoints;
        if (request.inLength >= 4) std::memcpy(&type, data, 4);
        if (!PipesOf(type, endpoints)) return LINK_STATUS_INVALID_PARAMETER;
        ++forward_->cancels;
        // libusb_cancel_transfer only asks for the cancel. The thread waiting in Bulk sees the
        // transfer end, takes this same lock to remove it and reports the cancelled status.
        std::lock_guard<std::mutex> lock(device_->mutex);
        for (libusb_transfer *transfer : device_->inFlight)
          for (std::uint8_t endpoint : endpoints)
            if (transfer->endpoint == endpoint) libusb_cancel_transfer(transfer);
        return LINK_STATUS_SUCCESS;
      }
      case IOCTL_SEND_USB_REQUEST: {
        LINK_USB_REQUEST usb{};
        if (request.inLength < sizeof usb) return LINK_STATUS_INVALID_PARAMETER;
        // Copied out because the control transfer below writes its answer over the same buffer.
        std::memcpy(&usb, data, sizeof usb);
        // The driver carries no data to the device (see usbscan_driver.c).
        if (!usb.direction_in && usb.length > 0) return LINK_STATUS_NOT_SUPPORTED;
        // The answer must fit the caller's buffer, and the three fields are 16 bits wide in a USB
        // setup packet: 0x10000 would be cut to 0 by the casts below.
        if (usb.length > request.outLength || usb.length > 0xFFFF || usb.value > 0xFFFF || usb.index > 0xFFFF) {
          return LINK_STATUS_INVALID_PARAMETER;
        }
        ++forward_->requests;
        // The direction bit follows direction_in, whatever the request type carried: 0x40 becomes
        // 0xC0 for a read, and 0xC0 becomes 0x40 otherwise.
        const std::uint8_t type = static_cast<std::uint8_t>(usb.direction_in ? usb.request_type | kDirectionIn
                                                                              : usb.request_type & ~kDirectionIn);
        const int result = libusb_control_transfer(device_->handle, type, usb.request,
                                                   static_cast<std::uint16_t>(usb.value),
                                                   static_cast<std::uint16_t>(usb.index), data,
                                                   static_cast<std::uint16_t>(usb.length), kControlTimeoutMs);
        if (result > 0 && usb.direction_in) replyLength = static_cast<std::uint32_t>(result);
        return Finish(result);
      }
    }
    return LINK_STATUS_INVALID_DEVICE_REQUEST;
  }

  // "stop": the counts of what was forwarded, and the program ends.
  std::uint32_t Control(const std::string &text, std::uint32_t outLength, std::uint8_t *data,
                        std::uint32_t &replyLength) {
    // An unknown command is still answered with a success status; only the text tells the caller
    // of the error.
    std::string answer = "error: unknown command";
    if (text == "stop") {
      answer = "stopped writes=" + std::to_string(forward_->writes) + " reads=" + std::to_string(forward_->reads) +
               " requests=" + std::to_string(forward_->requests) + " pipe_resets=" +
               std::to_string(forward_->resets) + " cancels=" + std::to_string(forward_->cancels);
      Log(answer);
      StopAfterReply();
    }
    // An answer longer than the caller's buffer is cut, and no terminating zero is sent.
    replyLength = std::min<std::uint32_t>(static_cast<std::uint32_t>(answer.size()), outLength);
    std::memcpy(data, answer.data(), replyLength);
    return LINK_STATUS_SUCCESS;
  }

  std::shared_ptr<UsbForward> forward_;
  int index_;
  std::shared_ptr<OpenedDevice> device_;  // since LINK_OPEN
};

}  // namespace

// Opens the device at once, so that a wrong choice or a device that cannot be claimed is reported
// here rather than at the first LINK_OPEN. The opening stays in the UsbForward for that request to
// use.
std::shared_ptr<UsbForward> OpenUsbForward(const std::string &text, std::string &error) {
  DeviceChoice choice;
  if (!ParseDeviceChoice(text, choice, error)) return nullptr;
  auto forward = std::make_shared<UsbForward>(std::move(choice));
  if (forward->Current(error) == nullptr) return nullptr;
  return forward;
}

// The handler shares ownership of the forward and starts without a device, so its first LINK_OPEN
// must come before any transfer.
std::unique_ptr<LinkHandler> MakeForwardHandler(const std::shared_ptr<UsbForward> &forward, int index) {
  return std::make_unique<ForwardHandler>(forward, index);
}

}  // namespace pelk::usbscan
