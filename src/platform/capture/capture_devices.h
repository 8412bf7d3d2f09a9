// A capture of every exchange with the devices (PELKUSB_PCAP=FILE), as a
// pcap file that Wireshark and tshark open as they are (usbmon_pcap.h): a
// device-access layer that passes every request to the platform below
// unchanged and writes what went over the wire.
//
// The still-image road is written transfer by transfer as the library made
// it on the pipes: each command wrapper, data phase and status wrapper a
// bulk transfer with its timing, status and length, a failed transfer with
// status -EPIPE when the pipe halted (a stall), -EIO when it failed some
// other way (a time-out, a device gone), a short one
// with the count moved, a reset recovery as its control requests. On the
// removable-drive road the operating system carries out the bulk-only
// exchange itself; the capture writes each pass-through command as the
// exchange that carried it (wrapper, data, status wrapper, and the REQUEST
// SENSE with the sense the OS returned after a CHECK CONDITION).
//
// Each device is written once per process with its device and
// configuration descriptors first (still-image devices with the ids they
// report, drives with ids 0), on bus 1 (still-image, address index % 127
// + 1) or bus 2 (drives, address letter - 'A' + 1).
//
// The file starts with the pcap header when it is new or empty; every
// command's packets are appended with one write, so the file is whole after
// each command, several programs may share one, and a killed program leaves
// a readable capture. A file that cannot be written is reported once (trace
// and standard error) and the exchange goes on without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/capture/usbmon_pcap.h"
#include "platform/platform.h"

namespace pelk::platform::capture {

// Where packets go: the pcap file, each batch written whole.
class CaptureFile {
 public:
  // clock: when the path is looked at again for rotation (append_file.h).
  CaptureFile(const char *path, ISystemServices &system, AppendFile::Clock clock = &AppendFile::SteadyMs);
  CaptureFile(const CaptureFile &) = delete;
  CaptureFile &operator=(const CaptureFile &) = delete;

  bool IsOpen() const { return open_; }
  const std::string &Path() const { return file_.Path(); }
  std::string OpenFault() { return file_.OpenFault(); }
  // Appends the packets; a failed write is reported once.
  void Write(const std::vector<std::uint8_t> &packets);

 private:
  AppendFile file_;
  ISystemServices &system_;
  bool open_ = false;
  std::atomic<bool> reported_{false};
};

class CapturingDevices final : public IDeviceAccess {
 public:
  CapturingDevices(IDeviceAccess &inner, std::unique_ptr<CaptureFile> file);
  // The device access below from now on.
  void SetInner(IDeviceAccess &inner) { inner_.store(&inner, std::memory_order_release); }

  HANDLE OpenDevice(const char *path) override;
  void CloseDevice(HANDLE device) override;
  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override;
  std::int32_t GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) override;
  std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                         std::uint32_t *transferred) override;
  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length,
                        std::uint32_t *transferred) override;
  std::uint32_t LogicalDriveStrings(std::uint32_t capacity, char *buffer) override;
  std::uint32_t DriveType(const char *root) override;
  // A drive scan is the inner platform's.
  void BeginDriveScan() override { inner().BeginDriveScan(); }
  void EndDriveScan() override { inner().EndDriveScan(); }
  std::int32_t BeginBulkCommand(HANDLE device) override;
  void EndBulkCommand(HANDLE device) override;
  // A call's hold is the inner platform's; the records stay one per command.
  std::int32_t HoldDevice(HANDLE device) override { return inner().HoldDevice(device); }
  void ReleaseDevice(HANDLE device) override { inner().ReleaseDevice(device); }
  std::int32_t ClearHalt(HANDLE device, BulkPipe pipe) override;
  std::int32_t ResetBulkOnly(HANDLE device) override;

 private:
  struct OpenHandle {
    std::string name;  // "E", "USBSCAN0"
    CapturedDevice where{};
    bool scanner = false;
    std::atomic<bool> introduced{false};  // its descriptors are in the capture
    // A bulk-only command is under way: its packets gather in packets
    // and are written at its end. Commands on one still-image device never
    // overlap in a process, so this needs no lock of its own; the buffer is
    // kept between commands so that it is made once.
    bool inCommand = false;
    std::vector<std::uint8_t> packets;
    // Where in packets the completion of the command's last failed
    // transfer lies: written as a stall, until the platform says the pipe
    // was not halted.
    std::size_t lastFailure = NO_FAILURE;
  };
  static constexpr std::size_t NO_FAILURE = ~std::size_t{0};

  IDeviceAccess &inner() { return *inner_.load(std::memory_order_acquire); }
  OpenHandle *Find(HANDLE device);
  std::uint64_t NextIds(std::uint64_t count) { return nextId_.fetch_add(count, std::memory_order_relaxed); }
  // The descriptor exchanges of the handle's device, the first time this
  // process meets it.
  void Introduce(OpenHandle &open, std::uint16_t vendorId, std::uint16_t productId, std::uint16_t release);
  // Where a pipe transfer's packets go: the command's batch inside a
  // bulk-only command, else a buffer of the calling thread's, written at
  // once (Flush).
  std::vector<std::uint8_t> &Batch(OpenHandle &open);
  void Flush(OpenHandle &open, std::vector<std::uint8_t> &batch);
  void PipeTransfer(HANDLE device, std::uint8_t endpoint, std::int64_t start, std::int32_t result,
                    std::uint32_t length, const void *data, const std::uint32_t *transferred);

  std::atomic<IDeviceAccess *> inner_;
  std::unique_ptr<CaptureFile> file_;
  std::atomic<std::uint64_t> nextId_;
  // Tags of the wrappers written for the drive road.
  std::atomic<std::uint32_t> nextTag_{1};
  std::mutex mutex_;
  std::map<HANDLE, OpenHandle> handles_;
  std::set<std::string> introduced_;
};

// The capture layer over devices when PELKUSB_PCAP asks for one, otherwise
// nullptr. Made at the first call and kept for the life of the process; a
// later call (the process chose a new platform) puts it over the new
// devices. A file that cannot be opened is reported once and gives nullptr
// from then on.
IDeviceAccess *ProcessCapture(IDeviceAccess &devices, ISystemServices &system);

}  // namespace pelk::platform::capture
