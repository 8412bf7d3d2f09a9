// Shared by the fuzzers: a platform whose device answers come from the
// fuzzer's input, guarded buffers, and the checks every export's result
// must pass. A failed check aborts, which libFuzzer reports with the input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "connect/supported_scanners.h"
#include "frame/CPelkUSB.h"
#include "platform/device_descriptor.h"
#include "platform/pass_through_record.h"
#include "world/world.h"
#include "platform/sim/sim_platform.h"

namespace pelk::fuzz {

// Writes the reason to stderr before aborting, so it appears next to the input libFuzzer saves.
[[noreturn]] inline void Broken(const char *what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Unlike assert, this stays in a build with NDEBUG, so conditions that do work, such as the erase
// in CloseDevice, still run there.
inline void Check(bool holds, const char *what) {
  if (!holds) Broken(what);
}

// The caller's buffer with guard bytes on both sides: nothing may be
// written outside the length handed to the library.
class GuardedBuffer {
 public:
  // Stray writes up to this many bytes from either end land inside the vector, where CheckGuards
  // can see them.
  static constexpr std::size_t GUARD = 64;
  static constexpr std::uint8_t GUARD_BYTE = 0xCD;

  // Length 10 allocates 64 + 10 + 64 = 138 bytes, with the caller's part starting at index 64. At
  // length 0 the two guards touch, so a single byte written through Data() is caught.
  explicit GuardedBuffer(std::size_t length, std::uint8_t fill = 0)
      : bytes_(length + 2 * GUARD, GUARD_BYTE), length_(length) {
    std::memset(bytes_.data() + GUARD, fill, length);
  }
  // Not null even for length 0; a caller that wants to pass null has to do so itself.
  std::uint8_t *Data() { return bytes_.data() + GUARD; }
  std::size_t Length() const { return length_; }
  // Walks both guards in step. For length 10 the rear one covers indexes 74 to 137.
  void CheckGuards() const {
    for (std::size_t i = 0; i < GUARD; ++i) {
      Check(bytes_[i] == GUARD_BYTE, "a byte before the caller's buffer was written");
      Check(bytes_[GUARD + length_ + i] == GUARD_BYTE, "a byte after the caller's buffer was written");
    }
  }

 private:
  // Sized once and never resized, so a pointer from Data() stays valid as long as the object.
  std::vector<std::uint8_t> bytes_;
  std::size_t length_;
};

// Devices whose every answer comes from the input: drive E (pass-through)
// and still-image device 0 (descriptor and bulk pipes). Once the input is
// used up, every request fails, so that any wait the library makes on the
// device's answers comes to an end.
class FuzzedDevices final : public platform::IDeviceAccess {
 public:
  explicit FuzzedDevices(FuzzedDataProvider &input) : input_(input) {}
  // The library has to give up its handles before this object goes, which is why CallTheExports
  // resets the library first.
  ~FuzzedDevices() override { Check(open_.empty(), "a device handle was left open"); }

  // Every open gives a handle of its own, as an OS does.
  HANDLE OpenDevice(const char *path) override {
    Check(path != nullptr, "OpenDevice without a path");
    const std::string name(path);
    Kind kind = Kind::None;
    if (name == "\\\\.\\E:") kind = Kind::Drive;
    if (name == "\\\\.\\USBSCAN0") kind = Kind::Scanner;
    // An unknown path is refused before Fails() runs, so it uses up no input.
    if (kind == Kind::None || Fails()) return INVALID_HANDLE_VALUE;
    // Handles run 0x1010, 0x1020 and so on and are not reused, so one kept after its close is not
    // mistaken for a newer one.
    HANDLE handle = reinterpret_cast<HANDLE>(next_ += 16);
    open_[handle] = kind;
    return handle;
  }
  void CloseDevice(HANDLE device) override {
    // erase returns 0 for a handle that is not in the map, so closing twice or closing
    // INVALID_HANDLE_VALUE stops the run.
    Check(open_.erase(device) == 1, "CloseDevice on a handle not open");
  }

  // After checking the record, one byte picks the outcome: below 16 the request fails, 16 to 63
  // take the status from the input, 64 to 95 may move fewer bytes than asked, and higher values
  // succeed in full.
  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override {
    Check(Is(device, Kind::Drive), "pass-through on another handle than the drive's");
    Check(record != nullptr, "pass-through without a record");
    SCSI_PASS_THROUGH_DIRECT &sptd = record->sptd;
    Check(sptd.Length == sizeof(SCSI_PASS_THROUGH_DIRECT) && sptd.CdbLength == 16, "a malformed record");
    Check(sptd.DataTransferLength <= 65536, "more than 65536 bytes in one request");
    Check(sptd.DataTransferLength == 0 || sptd.DataBuffer != nullptr, "a data phase without a buffer");
    if (input_.remaining_bytes() == 0) return 0;
    const std::uint8_t how = input_.ConsumeIntegral<std::uint8_t>();
    if (how < 16) return 0;  // the request itself fails
    // The status the device answered, usually GOOD.
    sptd.ScsiStatus = how < 64 ? input_.ConsumeIntegral<std::uint8_t>() : 0;
    // The field holds the requested length on entry and the moved count on return, so it is read
    // here before being overwritten. The count never exceeds the request, which keeps Fill inside
    // the caller's buffer.
    std::uint32_t moved = sptd.DataTransferLength;
    if (how >= 64 && how < 96) moved = input_.ConsumeIntegralInRange<std::uint32_t>(0, moved);
    if (sptd.DataIn == 1) Fill(static_cast<std::uint8_t *>(sptd.DataBuffer), moved);
    sptd.DataTransferLength = moved;
    return 1;
  }

  std::int32_t GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) override {
    Check(Is(device, Kind::Scanner), "descriptor request on another handle than the scanner's");
    if (input_.remaining_bytes() == 0) return 0;
    const std::uint8_t how = input_.ConsumeIntegral<std::uint8_t>();
    // Gives -1, 0, 1 or 2 and leaves the descriptor untouched, so the library also meets unusual
    // results and a 1 with nothing written.
    if (how < 16) return static_cast<std::int32_t>(input_.ConsumeIntegral<std::uint8_t>() & 3) - 1;
    if (how < 48) {
      // Eight arbitrary bytes, so a malformed descriptor or an unsupported device is reported as a
      // successful answer.
      Fill(descriptor, 8);
    } else {
      // A supported device, mostly: the checks past the ids get their turn.
      const SUPPORTED_SCANNER &known = g_SupportedScanners[how % SUPPORTED_SCANNER_COUNT];
      const auto answer = platform::DeviceDescriptorAnswer(static_cast<std::uint16_t>(known.dwVendorId),
                                                           static_cast<std::uint16_t>(known.dwProductId), 0x0100,
                                                           0x0409);
      std::memcpy(descriptor, answer.data(), answer.size());
    }
    return 1;
  }

  std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                         std::uint32_t *transferred) override {
    Check(Is(device, Kind::Scanner), "a pipe write on another handle than the scanner's");
    Check(length == 0 || data != nullptr, "a pipe write without a buffer");
    Check(inBracket_, "a pipe write outside the bulk-only bracket");
    *transferred = 0;
    if (input_.remaining_bytes() == 0) return 0;
    const std::uint8_t how = input_.ConsumeIntegral<std::uint8_t>();
    // Values 8 to 15 are returned as they are, so the library sees results such as 11 that are
    // neither 0 nor 1, with a transferred count of zero.
    if (how < 16) return how < 8 ? 0 : static_cast<std::int32_t>(how);  // failed, or a result other than 1
    *transferred = how < 48 ? input_.ConsumeIntegralInRange<std::uint32_t>(0, length) : length;
    return 1;
  }

  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length, std::uint32_t *transferred) override {
    Check(Is(device, Kind::Scanner), "a pipe read on another handle than the scanner's");
    Check(length == 0 || data != nullptr, "a pipe read without a buffer");
    Check(inBracket_, "a pipe read outside the bulk-only bracket");
    *transferred = 0;
    if (input_.remaining_bytes() == 0) return 0;
    const std::uint8_t how = input_.ConsumeIntegral<std::uint8_t>();
    if (how < 16) return how < 8 ? 0 : static_cast<std::int32_t>(how);
    // Values 16 to 63 may report a short read, down to no bytes at all, while the call still
    // returns 1.
    const std::uint32_t moved = how < 64 ? input_.ConsumeIntegralInRange<std::uint32_t>(0, length) : length;
    Fill(static_cast<std::uint8_t *>(data), moved);
    *transferred = moved;
    return 1;
  }

  std::int32_t BeginBulkCommand(HANDLE device) override {
    Check(Is(device, Kind::Scanner), "a bulk-only bracket on another handle than the scanner's");
    Check(!inBracket_, "a bulk-only bracket begun twice");
    // A used-up input still lets the bracket begin; the pipe transfers inside it then fail.
    if (input_.remaining_bytes() > 0 && input_.ConsumeIntegral<std::uint8_t>() < 4) return 0;
    // Set only on success. After a refused begin the library must not call EndBulkCommand, which
    // would fail its check.
    inBracket_ = true;
    return 1;
  }
  void EndBulkCommand(HANDLE device) override {
    Check(Is(device, Kind::Scanner) && inBracket_, "a bulk-only bracket ended that was not begun");
    inBracket_ = false;
  }
  std::int32_t ClearHalt(HANDLE device, BulkPipe) override {
    Check(Is(device, Kind::Scanner) && inBracket_, "a halt cleared outside a bulk-only command");
    // With no input left there is no halt to clear, and the answer stays the same however often it
    // is asked.
    if (input_.remaining_bytes() == 0) return PIPE_NOT_HALTED;
    static constexpr std::int32_t answers[] = {PIPE_HALT_CLEARED, PIPE_NOT_HALTED, PIPE_CLEAR_FAILED,
                                               PIPE_CLEAR_UNSUPPORTED};
    return answers[input_.ConsumeIntegralInRange<std::size_t>(0, 3)];
  }

  std::int32_t ResetBulkOnly(HANDLE device) override {
    Check(Is(device, Kind::Scanner) && inBracket_, "a reset recovery outside a bulk-only command");
    // Recovery fails once the input is used up, so a library that keeps retrying gets no new
    // success from here.
    return input_.remaining_bytes() > 0 && input_.ConsumeBool() ? 1 : 0;
  }

  std::uint32_t LogicalDriveStrings(std::uint32_t capacity, char *buffer) override {
    static const char list[] = "E:\\";  // and the list's final zero
    if (capacity >= sizeof list + 1) std::memcpy(buffer, list, sizeof list + 1);
    else if (capacity > 0) buffer[0] = '\0';
    return sizeof list;
  }
  std::uint32_t DriveType(const char *root) override {
    // Only the exact root of drive E is removable; null and every other root are reported as
    // having no root directory.
    return root != nullptr && std::strcmp(root, "E:\\") == 0 ? DRIVE_REMOVABLE : DRIVE_NO_ROOT_DIR;
  }

 private:
  // None marks a path OpenDevice doesn't recognise; it is never stored in open_.
  enum class Kind { None, Drive, Scanner };
  // False for a closed or unknown handle as well as for one of the other kind, so one check in
  // each request covers both mistakes.
  bool Is(HANDLE device, Kind kind) const {
    const auto open = open_.find(device);
    return open != open_.end() && open->second == kind;
  }
  // True for 8 of 256 byte values. A used-up input lets the open succeed, and the requests on that
  // handle then fail.
  bool Fails() { return input_.remaining_bytes() > 0 && input_.ConsumeIntegral<std::uint8_t>() < 8; }
  void Fill(std::uint8_t *data, std::uint32_t length) {
    // The provider returns no more than it has left. With 5 bytes remaining and 20 asked for, five
    // are written and the other fifteen keep their old contents, though the caller still reports
    // 20.
    const std::vector<std::uint8_t> bytes = input_.ConsumeBytes<std::uint8_t>(length);
    // An empty vector may have a null data pointer, which must not be passed to memcpy.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }

  // The same provider supplies the call arguments in CallTheExports, so arguments and device
  // answers are drawn alternately from one stream. Adding or moving a draw changes what saved
  // inputs do.
  FuzzedDataProvider &input_;
  std::map<HANDLE, Kind> open_;
  std::uintptr_t next_ = 0x1000;
  // One flag is enough because only one scanner exists here.
  bool inBracket_ = false;
};

// The results the exports may give: 0 or 1.
inline void CheckZeroOrOne(std::int32_t result, const char *what) {
  if (result != 0 && result != 1) Broken(what);
}

// A run of exports against the device with this id, each call's arguments
// from the input, on a platform of fuzzed devices and a virtual clock.
// Checked after every call: the result is one the export may give, and
// nothing outside the caller's buffer changed.
inline void CallTheExports(FuzzedDataProvider &input, std::int32_t id) {
  // Declared outside the inner block so that the clock outlives the devices and is still there
  // during the last reset.
  sim::SimSystem system(sim::ClockMode::Virtual);
  system.SetRecording(false);
  {
    FuzzedDevices devices(input);
    platform::Install(&devices, &system);
    ResetLibraryState();
    // Connecting first lets even a very short input reach the operations on a connected device.
    CheckZeroOrOne(PelkUSB_ConnectToDevice(id), "ConnectToDevice");
    // Each pass draws at least the operation, so the loop ends with the input.
    while (input.remaining_bytes() > 0) {
      const int op = input.ConsumeIntegralInRange(0, 9);
      // Mostly short, now and then past one command's 65536 bytes.
      const std::uint32_t length = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, 64)
                                                       : input.ConsumeIntegralInRange<std::uint32_t>(0, 70000);
      // Serves several operations: the low byte is the vendor code (0x12345607 gives 7), and its
      // remainder by 30 is a timeout of 0 to 29.
      const std::uint32_t address = input.ConsumeIntegral<std::uint32_t>();
      GuardedBuffer buffer(length, 0x5A);
      switch (op) {
        case 0: CheckZeroOrOne(PelkUSB_ConnectToDevice(id), "ConnectToDevice"); break;
        case 1: CheckZeroOrOne(PelkUSB_ConnectIsAvailable(id), "ConnectIsAvailable"); break;
        case 2: CheckZeroOrOne(PelkUSB_MemoryRead(id, address, length, buffer.Data()), "MemoryRead"); break;
        case 3: CheckZeroOrOne(PelkUSB_MemoryWrite(id, address, length, buffer.Data()), "MemoryWrite"); break;
        case 4:
          CheckZeroOrOne(PelkUSB_VenderCmd_GetData(id, static_cast<std::uint8_t>(address), buffer.Data(), length),
                         "VenderCmd_GetData");
          break;
        case 5:
          CheckZeroOrOne(PelkUSB_VenderCmd_SetData(id, static_cast<std::uint8_t>(address), buffer.Data(), length),
                         "VenderCmd_SetData");
          break;
        case 6: {
          const std::string name = input.ConsumeRandomLengthString(64);
          // The address is not judged, because here it comes from the device's fuzzed reply and
          // has no known right value.
          PelkUSB_GetProcAddress(id, name.c_str());
          break;
        }
        case 7: CheckZeroOrOne(PelkUSB_Call(id, address, buffer.Data(), length), "Call"); break;
        case 8: CheckZeroOrOne(PelkUSB_Cfg_DeviceTimeOutSet(id, address % 30), "Cfg_DeviceTimeOutSet"); break;
        default: {
          std::int32_t count = 0;
          PelkUSB_EnumAvailableDevice(&count, [](void *context, std::int32_t) -> std::int32_t {
            // Returns 1 for the first three devices and 0 from the fourth on.
            return ++*static_cast<std::int32_t *>(context) < 4;
          });
          break;
        }
      }
      // Checked after every operation, including those that were never given the buffer.
      buffer.CheckGuards();
    }
    // The order matters: the reset needs the devices still installed to close its handles, the
    // platform is then detached so nothing points at them, and the end of the block runs the
    // destructor's check for open handles.
    ResetLibraryState();
    platform::Install(nullptr, nullptr);
  }
}

}  // namespace pelk::fuzz
