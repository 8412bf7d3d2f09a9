#include "platform/linux/usb_scanner.h"

#include <libusb.h>
#include <linux/limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/backend_trace.h"
#include "platform/never_destroyed.h"
#include "platform/supported_scanners.h"

namespace pelk::platform::linux_backend {
namespace {

// The bulk-only mass storage reset: a class request to the interface.
constexpr std::uint8_t kClassInterfaceOut = 0x21;
constexpr std::uint8_t kBulkOnlyReset = 0xFF;
constexpr unsigned kControlTimeoutMs = 1000;
constexpr int kStringZeroSize = 255;

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Report(const std::string &line) { BackendTrace((line + "\n").c_str()); }

// One libusb context per scan: libusb keeps its device list up to date only
// where udev tells it of changes, so a fresh context is the one sure way to
// see the devices attached now (no udev daemon in a container or a small
// guest). The context lives while its list or a device opened from it does.
using Context = std::shared_ptr<libusb_context>;

struct ListedScanner {
  libusb_device *device = nullptr;  // one reference held by the list
  UsbDeviceInfo info;
  ScannerInterface interface;
};

struct ScanList {
  Context context;
  std::vector<ListedScanner> scanners;
  std::uint64_t madeMs = 0;

  ScanList() = default;
  ScanList(const ScanList &) = delete;
  ScanList &operator=(const ScanList &) = delete;
  ~ScanList() {
    for (ListedScanner &scanner : scanners) libusb_unref_device(scanner.device);
  }
};

// The name of the kernel driver bound to a device or interface, from the
// link the kernel keeps in sysfs ("" when none is bound).
std::string DriverOf(const std::string &sysfsName) {
  char target[PATH_MAX];
  const std::string link = "/sys/bus/usb/devices/" + sysfsName + "/driver";
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return "";
  target[length] = '\0';
  const char *slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

std::vector<UsbId> SupportedTable() {
  std::vector<UsbId> table;
  for (const SUPPORTED_SCANNER &scanner : g_SupportedScanners)
    table.push_back({static_cast<std::uint16_t>(scanner.dwVendorId), static_cast<std::uint16_t>(scanner.dwProductId)});
  return table;
}

// The process's view of the attached still-image devices: the setting read
// once, and the ordered list of the last scan.
class ScannerDirectory {
 public:
  ScannerDirectory() {
    const char *text = std::getenv("PELKUSB_SCANNERS");
    std::string fault;
    if (!ParseScannerSetting(text, setting_, fault)) {
      // A setting that cannot be read gives no device at all, rather than
      // other devices under indices the user did not expect.
      settingSound_ = false;
      fault_ = fault;
      BackendNotice((fault + "\n").c_str());
    }
  }

  // The list that serves index; fresh tells whether it was made for it.
  std::shared_ptr<ScanList> ListFor(unsigned index, bool &fresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = NowMs();
    fresh = !ListStillServes(list_ != nullptr, list_ != nullptr ? list_->madeMs : 0, now, lastIndex_, index);
    if (fresh) list_ = Scan(now);
    lastIndex_ = index;
    return list_;
  }

  std::shared_ptr<ScanList> Rescan() {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = Scan(NowMs());
    return list_;
  }

  std::uint64_t Scans() const { return scans_.load(); }
  const std::string &Fault() const { return fault_; }

 private:
  std::shared_ptr<ScanList> Scan(std::uint64_t now) {
    ++scans_;
    auto list = std::make_shared<ScanList>();
    list->madeMs = now;
    if (!settingSound_) return list;
    libusb_context *context = nullptr;
    const int initialised = libusb_init(&context);
    if (initialised != 0) {
      // No USB on this machine (no usbfs), or libusb refused: no device.
      if (!initReported_) Report(std::string("USB: libusb_init failed: ") + libusb_error_name(initialised));
      initReported_ = true;
      return list;
    }
    list->context = Context(context, libusb_exit);
    libusb_device **devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0) return list;
    std::vector<UsbDeviceInfo> infos;
    std::vector<libusb_device *> described;
    for (ssize_t i = 0; i < count; ++i) {
      UsbDeviceInfo info;
      if (!DescribeUsbDevice(devices[i], info)) continue;
      infos.push_back(std::move(info));
      described.push_back(devices[i]);
    }
    for (const ScannerCandidate &candidate : OrderScanners(infos, table_, setting_)) {
      ListedScanner scanner;
      scanner.device = libusb_ref_device(described[candidate.device]);
      scanner.info = infos[candidate.device];
      scanner.interface = candidate.interface;
      list->scanners.push_back(std::move(scanner));
    }
    libusb_free_device_list(devices, 1);
    return list;
  }

  const std::vector<UsbId> table_ = SupportedTable();
  ScannerSetting setting_;
  bool settingSound_ = true;
  std::string fault_;
  bool initReported_ = false;
  std::mutex mutex_;
  std::shared_ptr<ScanList> list_;
  unsigned lastIndex_ = 0;
  std::atomic<std::uint64_t> scans_{0};
};

// Made at the first use and never destroyed: devices still open at exit
// are closed through the backend after static destructors have run.
ScannerDirectory &Directory() {
  static NeverDestroyed<ScannerDirectory> directory;
  return *directory;
}

class UsbScanner final : public LinuxDevice {
 public:
  UsbScanner(std::shared_ptr<ScanList> list, libusb_device_handle *handle, const ListedScanner &listed,
             std::uint16_t languageId)
      : list_(std::move(list)),
        handle_(handle),
        interface_(listed.interface),
        location_(FormatLocation(listed.info.location)),
        descriptor_(DescriptorAnswer(listed.info, languageId)) {}

  ~UsbScanner() override {
    if (claimed_) libusb_release_interface(handle_, interface_.number);
    libusb_close(handle_);
  }

  std::int32_t GetDeviceDescriptor(std::uint8_t descriptor[8]) override {
    if (descriptor == nullptr) return 0;
    std::memcpy(descriptor, descriptor_.data(), descriptor_.size());
    return 1;
  }

  std::int32_t WritePipe(const void *data, std::uint32_t length, std::uint32_t *transferred) override {
    // libusb does not write into the buffer of an outgoing transfer.
    return Transfer(interface_.bulkOut, const_cast<void *>(data), length, transferred);
  }

  std::int32_t ReadPipe(void *data, std::uint32_t length, std::uint32_t *transferred) override {
    return Transfer(interface_.bulkIn, data, length, transferred);
  }

  // The claim is taken once for a call's hold, and for each command sent
  // outside one: two kernel requests a call rather than two a command.
  std::int32_t HoldDevice() override {
    if (claimed_) return 0;  // the core never nests its holds
    held_ = Claim();
    return held_ ? 1 : 0;
  }

  void ReleaseDevice() override {
    if (!held_) return;
    held_ = false;
    Release();
  }

  std::int32_t BeginBulkCommand() override {
    if (inCommand_) return 0;  // the core never nests its commands
    if (!held_ && !Claim()) return 0;
    inCommand_ = true;
    return 1;
  }

  void EndBulkCommand() override {
    if (!inCommand_) return;
    inCommand_ = false;
    if (!held_) Release();
  }

  // A pipe whose last transfer stalled keeps its halt until the core asks
  // for it to be cleared.
  std::int32_t ClearHalt(BulkPipe pipe) override {
    bool &halted = pipe == BulkPipe::In ? inHalted_ : outHalted_;
    if (!halted) return PIPE_NOT_HALTED;
    if (libusb_clear_halt(handle_, pipe == BulkPipe::In ? interface_.bulkIn : interface_.bulkOut) != 0)
      return PIPE_CLEAR_FAILED;
    halted = false;
    return PIPE_HALT_CLEARED;
  }

  // The bulk-only mass storage reset, then both pipes' halts cleared.
  std::int32_t ResetBulkOnly() override {
    const int reset = libusb_control_transfer(handle_, kClassInterfaceOut, kBulkOnlyReset, 0, interface_.number,
                                              nullptr, 0, kControlTimeoutMs);
    if (reset < 0) return BULK_RESET_FAILED;
    const bool inCleared = libusb_clear_halt(handle_, interface_.bulkIn) == 0;
    const bool outCleared = libusb_clear_halt(handle_, interface_.bulkOut) == 0;
    if (inCleared) inHalted_ = false;
    if (outCleared) outHalted_ = false;
    return inCleared && outCleared ? BULK_RESET_DONE : BULK_RESET_FAILED;
  }

  std::string Location() const override { return location_; }

 private:
  bool Claim() {
    const auto claim = [this] { return ClaimOutcomeOf(libusb_claim_interface(handle_, interface_.number)); };
    const auto pause = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    claimed_ = ClaimWithin(claim, pause, NowMs, kUsbTransferTimeoutMs);
    return claimed_;
  }

  void Release() {
    if (!claimed_) return;
    libusb_release_interface(handle_, interface_.number);
    claimed_ = false;
  }

  std::int32_t Transfer(std::uint8_t endpoint, void *data, std::uint32_t length, std::uint32_t *transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (length == 0) return 1;
    if (data == nullptr || length > static_cast<std::uint32_t>(INT_MAX)) return 0;
    int moved = 0;
    const int result = libusb_bulk_transfer(handle_, endpoint, static_cast<unsigned char *>(data),
                                            static_cast<int>(length), &moved, kUsbTransferTimeoutMs);
    if (result == 0) {
      if (transferred != nullptr) *transferred = static_cast<std::uint32_t>(moved);
      return 1;
    }
    // A stall: the pipe stays halted until the core clears it (ClearHalt)
    // and reads the command's status wrapper, or resets the device.
    if (result == LIBUSB_ERROR_PIPE) (endpoint == interface_.bulkIn ? inHalted_ : outHalted_) = true;
    return 0;
  }

  std::shared_ptr<ScanList> list_;  // keeps the libusb context alive
  libusb_device_handle *handle_;
  ScannerInterface interface_;
  std::string location_;
  std::array<std::uint8_t, 8> descriptor_;
  bool claimed_ = false;   // the interface is claimed
  bool held_ = false;      // for a call's hold
  bool inCommand_ = false; // between Begin and End
  bool inHalted_ = false, outHalted_ = false;
};

enum class Opened { Yes, NoEntry, Failed, Gone };

Opened OpenFrom(const std::shared_ptr<ScanList> &list, unsigned index, std::unique_ptr<LinuxDevice> &device) {
  if (list == nullptr || index >= list->scanners.size()) return Opened::NoEntry;
  const ListedScanner &listed = list->scanners[index];
  libusb_device_handle *handle = nullptr;
  const int opened = libusb_open(listed.device, &handle);
  if (opened == LIBUSB_ERROR_NO_DEVICE) return Opened::Gone;
  if (opened != 0) {
    // Most often a permission: see the udev rule in the README.
    Report("USBSCAN" + std::to_string(index) + ": cannot open the USB device at " + FormatLocation(listed.info.location) +
           ": " + libusb_error_name(opened));
    return Opened::Failed;
  }
  // An interface that a kernel driver holds (usb-storage, say) is not the
  // scanner driver's to take.
  if (libusb_kernel_driver_active(handle, listed.interface.number) == 1) {
    Report("USBSCAN" + std::to_string(index) + ": the USB device at " + FormatLocation(listed.info.location) +
           " is held by a kernel driver");
    libusb_close(handle);
    return Opened::Failed;
  }
  unsigned char zero[kStringZeroSize] = {};
  const int read = libusb_get_string_descriptor(handle, 0, 0, zero, sizeof zero);
  if (read == LIBUSB_ERROR_NO_DEVICE) {
    libusb_close(handle);
    return Opened::Gone;
  }
  device = std::make_unique<UsbScanner>(list, handle, listed, FirstLanguageId(zero, read));
  return Opened::Yes;
}

}  // namespace

bool DescribeUsbDevice(libusb_device *device, UsbDeviceInfo &info) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
  info.vendorId = descriptor.idVendor;
  info.productId = descriptor.idProduct;
  info.bcdDevice = descriptor.bcdDevice;
  info.location.bus = libusb_get_bus_number(device);
  const int depth = libusb_get_port_numbers(device, info.location.ports.data(),
                                            static_cast<int>(info.location.ports.size()));
  info.location.depth = static_cast<std::uint8_t>(depth > 0 ? depth : 0);
  const std::string name = FormatLocation(info.location);
  if (info.location.depth > 0) info.driver = DriverOf(name);
  // Read from what the kernel keeps: no request goes to the device.
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0) return true;  // unconfigured
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface &interface = config->interface[i];
    if (interface.num_altsetting < 1) continue;
    const libusb_interface_descriptor &setting = interface.altsetting[0];
    UsbInterface described;
    described.number = setting.bInterfaceNumber;
    described.interfaceClass = setting.bInterfaceClass;
    if (info.location.depth > 0)
      described.driver = DriverOf(name + ":" + std::to_string(config->bConfigurationValue) + "." +
                                  std::to_string(setting.bInterfaceNumber));
    for (int e = 0; e < setting.bNumEndpoints; ++e)
      described.endpoints.push_back({setting.endpoint[e].bEndpointAddress, setting.endpoint[e].bmAttributes});
    info.interfaces.push_back(std::move(described));
  }
  libusb_free_config_descriptor(config);
  return true;
}

ClaimOutcome ClaimOutcomeOf(int libusbResult) {
  if (libusbResult == 0) return ClaimOutcome::Taken;
  if (libusbResult == LIBUSB_ERROR_BUSY) return ClaimOutcome::Busy;
  return ClaimOutcome::Failed;
}

const std::string &UsbScannerSettingFault() { return Directory().Fault(); }

std::unique_ptr<LinuxDevice> OpenUsbScanner(unsigned index) {
  try {
    ScannerDirectory &directory = Directory();
    bool fresh = false;
    std::shared_ptr<ScanList> list = directory.ListFor(index, fresh);
    std::unique_ptr<LinuxDevice> device;
    // A device of an older scan that is gone since may be back elsewhere.
    if (OpenFrom(list, index, device) == Opened::Gone && !fresh) OpenFrom(directory.Rescan(), index, device);
    return device;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

std::uint64_t UsbDeviceScans() { return Directory().Scans(); }

}  // namespace pelk::platform::linux_backend
