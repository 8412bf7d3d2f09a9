// A platform that costs (almost) nothing, for benchmarks only: it answers
// every command from memory with one copy, so that what a benchmark measures
// over it is the library core's own work.
//
// Memory reads and writes go to a buffer of device memory. Every other
// data-in command (the identify check, the service lock and vendor-data
// replies) is answered from a ring of replies recorded beforehand from the
// emulated firmware (ReplyRecorder below), in the order the core asked for
// them; with no ring an identify answers "PELK". On the bulk-only road the
// command wrapper is taken apart just enough to answer its status wrapper
// with the right tag. Events are always free, pauses return at once and
// nobody listens to the trace.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/device_descriptor.h"
#include "platform/pass_through_record.h"
#include "platform/platform.h"
#include "tests/forwarding_devices.h"
#include "transport/pass_through.h"

namespace pelk::bench {

using Reply = std::vector<std::uint8_t>;

// The bulk-only framing as a device sees it: command wrapper, data phase,
// status wrapper.
struct BotFramer {
  enum class Phase { Command, DataIn, DataOut, Status };
  Phase phase = Phase::Command;
  std::array<std::uint8_t, 16> cdb{};
  std::uint8_t tag[4] = {};

  // A write in the command phase: true when it was a command wrapper.
  bool TakeCbw(const std::uint8_t *bytes, std::uint32_t length) {
    if (phase != Phase::Command || length != 31 || std::memcmp(bytes, "USBC", 4) != 0) return false;
    std::memcpy(tag, bytes + 4, 4);
    const std::uint32_t dataLength = static_cast<std::uint32_t>(bytes[8]) | bytes[9] << 8 | bytes[10] << 16 |
                                     static_cast<std::uint32_t>(bytes[11]) << 24;
    std::memcpy(cdb.data(), bytes + 15, 16);
    if (dataLength == 0) {
      phase = Phase::Status;
    } else {
      phase = (bytes[12] & 0x80) != 0 ? Phase::DataIn : Phase::DataOut;
    }
    return true;
  }
  // The status wrapper of the last command: its tag, no residue, passed.
  std::uint32_t Csw(std::uint8_t *out, std::uint32_t length) {
    std::uint8_t csw[13] = {'U', 'S', 'B', 'S', tag[0], tag[1], tag[2], tag[3], 0, 0, 0, 0, 0};
    const std::uint32_t n = length < sizeof csw ? length : static_cast<std::uint32_t>(sizeof csw);
    std::memcpy(out, csw, n);
    phase = Phase::Command;
    return n;
  }
};

inline std::uint32_t AddressOf(const std::uint8_t *cdb) {
  return static_cast<std::uint32_t>(cdb[2]) << 24 | static_cast<std::uint32_t>(cdb[3]) << 16 |
         static_cast<std::uint32_t>(cdb[4]) << 8 | cdb[5];
}

class ZeroCostPlatform final : public platform::IDeviceAccess, public platform::ISystemServices {
 public:
  static constexpr std::uint32_t MEMORY_SIZE = 32u << 20;

  // drives: how many of E:, F:, ... it has (one for each thread of a
  // benchmark on several threads), up to DRIVES.
  explicit ZeroCostPlatform(int drives = 1) : drives_(drives), memory_(MEMORY_SIZE, 0x5A), scratch_(65536) {}

  void SetReplies(std::vector<Reply> replies) {
    replies_ = std::move(replies);
    next_ = 0;
  }
  // Commands answered so far (command wrappers on the bulk-only road).
  std::uint64_t Commands() const {
    std::uint64_t total = 0;
    for (const Counter &counter : commands_) total += counter.count;
    return total;
  }
  // At most drives E: to L:.
  static constexpr int DRIVES = 8;

  // IDeviceAccess
  HANDLE OpenDevice(const char *path) override {
    if (std::strncmp(path, "\\\\.\\", 4) == 0 && DriveIndex(path[4]) >= 0 && std::strcmp(path + 5, ":") == 0)
      return DriveHandle(DriveIndex(path[4]));
    if (std::strcmp(path, "\\\\.\\USBSCAN0") == 0) return SCANNER;
    return INVALID_HANDLE_VALUE;
  }
  void CloseDevice(HANDLE) override {}
  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override {
    const int drive = DriveOfHandle(device);
    if (drive < 0) return 0;
    ++commands_[drive].count;
    SCSI_PASS_THROUGH_DIRECT &sptd = record->sptd;
    auto *data = static_cast<std::uint8_t *>(sptd.DataBuffer);
    if (sptd.DataIn == SCSI_IOCTL_DATA_IN) {
      sptd.DataTransferLength = Answer(sptd.Cdb, data, sptd.DataTransferLength);
    } else {
      Take(sptd.Cdb, data, sptd.DataTransferLength);
    }
    sptd.ScsiStatus = 0;
    return 1;
  }
  std::int32_t GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) override {
    if (device != SCANNER) return 0;
    const auto answer = platform::DeviceDescriptorAnswer(PELKUSB_SCANNER_VENDOR_ID, PELKUSB_SCANNER_PRODUCT_ID_BASE,
                                                         0x0100, 0x0409);
    std::memcpy(descriptor, answer.data(), answer.size());
    return 1;
  }
  std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                         std::uint32_t *transferred) override {
    *transferred = 0;
    if (device != SCANNER) return 0;
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    if (framer_.phase == BotFramer::Phase::DataOut) {
      Take(framer_.cdb.data(), bytes, length);
      framer_.phase = BotFramer::Phase::Status;
    } else if (framer_.TakeCbw(bytes, length)) {
      ++commands_[DRIVES].count;
    } else if (length != 0 || framer_.phase != BotFramer::Phase::Status) {
      return 0;
    }
    *transferred = length;
    return 1;
  }
  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length, std::uint32_t *transferred) override {
    *transferred = 0;
    if (device != SCANNER) return 0;
    auto *bytes = static_cast<std::uint8_t *>(data);
    if (framer_.phase == BotFramer::Phase::DataIn) {
      *transferred = Answer(framer_.cdb.data(), bytes, length);
      framer_.phase = BotFramer::Phase::Status;
      return 1;
    }
    if (framer_.phase != BotFramer::Phase::Status) return 0;
    *transferred = framer_.Csw(bytes, length);
    return 1;
  }
  std::int32_t BeginBulkCommand(HANDLE device) override { return device == SCANNER ? 1 : 0; }
  void EndBulkCommand(HANDLE) override {}
  // The benchmark device never halts a pipe.
  std::int32_t ClearHalt(HANDLE, BulkPipe) override { return PIPE_NOT_HALTED; }
  std::int32_t ResetBulkOnly(HANDLE) override {
    framer_.phase = BotFramer::Phase::Command;
    return 1;
  }
  std::uint32_t LogicalDriveStrings(std::uint32_t capacity, char *buffer) override {
    const std::uint32_t NEEDED = 4 * static_cast<std::uint32_t>(drives_);
    if (capacity > NEEDED) {
      for (int i = 0; i < drives_; ++i) {
        const char root[4] = {static_cast<char>('E' + i), ':', '\\', '\0'};
        std::memcpy(buffer + 4 * i, root, 4);
      }
      buffer[NEEDED] = '\0';
    } else if (capacity > 0) {
      buffer[0] = '\0';  // an empty list
    }
    return NEEDED;
  }
  std::uint32_t DriveType(const char *root) override {
    return DriveIndex(root[0]) >= 0 ? DRIVE_REMOVABLE : DRIVE_NO_ROOT_DIR;
  }

  // ISystemServices
  HANDLE OpenNamedEvent(const char *) override { return EVENT; }
  HANDLE CreateNamedEvent(const char *) override { return EVENT; }
  std::uint32_t WaitEvent(HANDLE, std::uint32_t) override { return WAIT_OBJECT_0; }
  std::int32_t SignalEvent(HANDLE) override { return 1; }
  void CloseEvent(HANDLE) override {}
  void Pause(std::uint32_t) override {}
  void Trace(const char *) override {}
  bool TraceEnabled() override { return false; }

 private:
  int DriveIndex(char letter) const { return letter >= 'E' && letter < 'E' + drives_ ? letter - 'E' : -1; }
  static HANDLE DriveHandle(int index) { return reinterpret_cast<HANDLE>(0x100 + 8 * index); }
  int DriveOfHandle(HANDLE device) const {
    const auto at = reinterpret_cast<std::uintptr_t>(device);
    return at >= 0x100 && at < 0x100 + 8 * static_cast<std::uintptr_t>(drives_) && at % 8 == 0
               ? static_cast<int>((at - 0x100) / 8)
               : -1;
  }
  inline static HANDLE const SCANNER = reinterpret_cast<HANDLE>(0x200);
  inline static HANDLE const EVENT = reinterpret_cast<HANDLE>(0x300);

  // A data-in phase, with one copy. Returns the bytes moved.
  std::uint32_t Answer(const std::uint8_t *cdb, std::uint8_t *data, std::uint32_t length) {
    if (cdb[0] == OP_MEMORY_READ) {
      const std::uint32_t address = AddressOf(cdb);
      if (address > MEMORY_SIZE || length > MEMORY_SIZE - address) return 0;
      std::memcpy(data, memory_.data() + address, length);
      return length;
    }
    if (replies_.empty()) {
      const std::uint8_t pelk[4] = {'P', 'E', 'L', 'K'};
      const std::uint32_t n = length < 4 ? length : 4;
      std::memcpy(data, pelk, n);
      return n;
    }
    const Reply &reply = replies_[next_];
    next_ = next_ + 1 == replies_.size() ? 0 : next_ + 1;
    const std::uint32_t n = length < reply.size() ? length : static_cast<std::uint32_t>(reply.size());
    std::memcpy(data, reply.data(), n);
    return n;
  }
  // A data-out phase, with one copy.
  void Take(const std::uint8_t *cdb, const std::uint8_t *data, std::uint32_t length) {
    if (cdb[0] == OP_MEMORY_WRITE) {
      const std::uint32_t address = AddressOf(cdb);
      if (address <= MEMORY_SIZE && length <= MEMORY_SIZE - address)
        std::memcpy(memory_.data() + address, data, length);
    } else if (length <= scratch_.size()) {
      std::memcpy(scratch_.data(), data, length);
    }
  }

  const int drives_;
  std::vector<std::uint8_t> memory_;
  std::vector<std::uint8_t> scratch_;
  std::vector<Reply> replies_;
  std::size_t next_ = 0;
  BotFramer framer_;
  // One count for each drive and one for the scanner, each on a cache line
  // of its own, so that threads on separate drives write no shared line.
  struct alignas(64) Counter {
    std::uint64_t count = 0;
  };
  std::array<Counter, DRIVES + 1> commands_{};
};

// Passes every call through to another device half and keeps, in order,
// the data-in replies of the commands that are not memory reads: the ring a
// ZeroCostPlatform answers from.
class ReplyRecorder final : public test::ForwardingDevices {
 public:
  using ForwardingDevices::ForwardingDevices;
  std::vector<Reply> Take() { return std::move(replies_); }

  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override {
    const std::int32_t result = inner_.PassThroughDirect(device, record);
    const SCSI_PASS_THROUGH_DIRECT &sptd = record->sptd;
    if (sptd.DataIn == SCSI_IOCTL_DATA_IN && sptd.Cdb[0] != OP_MEMORY_READ) {
      const auto *data = static_cast<const std::uint8_t *>(sptd.DataBuffer);
      replies_.emplace_back(data, data + sptd.DataTransferLength);
    }
    return result;
  }
  std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                         std::uint32_t *transferred) override {
    const std::int32_t result = inner_.WritePipe(device, data, length, transferred);
    if (framer_.phase == BotFramer::Phase::DataOut) {
      framer_.phase = BotFramer::Phase::Status;
    } else {
      framer_.TakeCbw(static_cast<const std::uint8_t *>(data), length);
    }
    return result;
  }
  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length, std::uint32_t *transferred) override {
    const std::int32_t result = inner_.ReadPipe(device, data, length, transferred);
    if (framer_.phase == BotFramer::Phase::DataIn) {
      if (framer_.cdb[0] != OP_MEMORY_READ) {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        replies_.emplace_back(bytes, bytes + *transferred);
      }
      framer_.phase = BotFramer::Phase::Status;
    } else if (framer_.phase == BotFramer::Phase::Status) {
      framer_.phase = BotFramer::Phase::Command;
    }
    return result;
  }

 private:
  std::vector<Reply> replies_;
  BotFramer framer_;
};

}  // namespace pelk::bench
