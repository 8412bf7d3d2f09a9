// Replaying a recording (PELKUSB_SIM=replay:FILE): devices that answer every
// request from what a recorded session was answered. Each command the
// library sends is compared with the next one recorded on that device
// (command block, direction, length, data sent); on a match the recorded
// reply and outcome come back, on the first difference the command fails
// and the trace says which command differed and how, in the wire log's
// notation. From then on that device fails every command.
//
// Opens, drive lists and types, and descriptors are answered in the order
// they were recorded, the last answer repeated once they run out; a path
// never opened in the recording does not open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/record/record_format.h"

namespace pelk::sim {

// The largest recording that a replay reads.
constexpr std::uintmax_t MAX_RECORDING_SIZE = std::uintmax_t{1} << 30;

struct Recording;

class ReplayDevices final : public platform::IDeviceAccess {
 public:
  // Reads the recording at path. On a fault, returns nullptr and sets error
  // to "line N: REASON" (or the reason the file cannot be read). Mismatches
  // are traced through trace.
  static std::unique_ptr<ReplayDevices> Load(const char *path, platform::ISystemServices &trace,
                                             std::string &error);
  ~ReplayDevices() override;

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
  std::int32_t BeginBulkCommand(HANDLE device) override;
  void EndBulkCommand(HANDLE device) override;
  std::int32_t ClearHalt(HANDLE device, BulkPipe pipe) override;
  std::int32_t ResetBulkOnly(HANDLE device) override;

  // Recorded commands not replayed yet, over all devices.
  std::size_t CommandsLeft() const;

 private:
  struct Handle;
  ReplayDevices(std::unique_ptr<Recording> recording, platform::ISystemServices &trace);
  Handle *Find(HANDLE device);
  // The handle of device when its device may take a command now (it has
  // not differed before); nullptr otherwise. Called with mutex_ held.
  Handle *Live(HANDLE device);
  // Reports the first difference on device, at its command number; the
  // device then fails every command.
  void Differs(const std::string &device, std::size_t number, const std::string &how);
  // A command past the last one recorded on device.
  void NotRecorded(const std::string &device, std::size_t number, const std::string &got);
  // Whether device differed before; then traces that it stays stopped.
  bool Broken(const std::string &device);

  std::unique_ptr<Recording> recording_;
  platform::ISystemServices &trace_;
  mutable std::mutex mutex_;
  std::map<HANDLE, std::unique_ptr<Handle>> handles_;
};


}  // namespace pelk::sim
