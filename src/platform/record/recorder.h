// Recording a session: a device-access layer that passes every request to
// the platform below unchanged and appends what went out and what came back
// to a recording (PELKUSB_RECORD). It never changes what the library sends
// or what it is answered.
//
// Settings, read when the library first needs its platform:
//   PELKUSB_RECORD=FILE        the recording; records are appended, each
//                              session (each program) starting with the
//                              format line
//   PELKUSB_RECORD_LIMIT=SIZE  the file never passes SIZE bytes (suffix K, M
//                              or G; default 64M), counting every line; the
//                              last record then says the limit was reached.
//                              A SIZE that cannot hold the format line and
//                              that last record is refused
//   PELKUSB_RECORD_DATA=digest keep the length and SHA-256 of every data
//                              phase instead of its bytes ("full", the
//                              default, keeps the bytes)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/platform.h"
#include "platform/record/record_format.h"

namespace pelk::platform::record {

struct RecordSettings {
  std::string path;
  std::uint64_t limitBytes = 64ull << 20;
  bool digestsOnly = false;
};

// The settings from PELKUSB_RECORD and its companions. Returns false when
// recording is off; error is set (and false returned) for a malformed
// setting.
bool ReadRecordSettings(RecordSettings &settings, std::string &error);

// Where records go: a file kept open for appending (made again when it is
// removed or rotated), each record written whole with one write.
// Thread-safe.
class RecordFile {
 public:
  // A record that cannot be written is said through system (when given),
  // once.
  explicit RecordFile(const RecordSettings &settings, ISystemServices *system = nullptr);
  RecordFile(const RecordFile &) = delete;
  RecordFile &operator=(const RecordFile &) = delete;

  bool IsOpen() const { return open_; }
  std::string OpenFault() { return file_.OpenFault(); }
  bool DigestsOnly() const { return digestsOnly_; }
  // Whether a record could not be written, which ended the recording.
  bool WriteFailed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writeFailed_;
  }
  // Appends one record (a JSON object, without its line end). Past the size
  // limit nothing more is written, after one last record that says so.
  void Append(const std::string &record);

 private:
  std::mutex mutex_;
  AppendFile file_;
  ISystemServices *system_;
  bool open_ = false;
  std::uint64_t written_ = 0;
  const std::uint64_t limit_;
  const std::string limitLine_;
  const bool digestsOnly_;
  bool stopped_ = false;
  bool writeFailed_ = false;
};

class RecordingDevices final : public IDeviceAccess {
 public:
  RecordingDevices(IDeviceAccess &inner, std::unique_ptr<RecordFile> file);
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
  // A drive scan is the inner platform's; the records stay one per question.
  void BeginDriveScan() override { inner().BeginDriveScan(); }
  void EndDriveScan() override { inner().EndDriveScan(); }
  std::int32_t BeginBulkCommand(HANDLE device) override;
  void EndBulkCommand(HANDLE device) override;
  // A call's hold is the inner platform's; the records stay one per command.
  std::int32_t HoldDevice(HANDLE device) override;
  void ReleaseDevice(HANDLE device) override { inner().ReleaseDevice(device); }
  std::int32_t ClearHalt(HANDLE device, BulkPipe pipe) override;
  std::int32_t ResetBulkOnly(HANDLE device) override;
  // Passed on unrecorded: names for people, which no replay needs.
  std::uint32_t DeviceLocation(HANDLE device, char *buffer, std::uint32_t capacity) override {
    return inner().DeviceLocation(device, buffer, capacity);
  }
  std::int32_t DeviceUsbIds(HANDLE device, std::uint16_t *vendorId, std::uint16_t *productId) override {
    return inner().DeviceUsbIds(device, vendorId, productId);
  }
  const char *SettingFault() override { return inner().SettingFault(); }

 private:
  struct OpenHandle {
    std::uint32_t number;  // the handle's number in the recording
    std::string device;    // "E", "USBSCAN0"
    BotPhases phases;
    // The bulk-only command in progress between its bracket: its steps,
    // and the summary fields filled as the phases pass.
    bool inCommand = false;
    std::string steps;
    std::string summary;
    bool dataIn = false;
    bool protocol = false;  // the wrapper in progress is a protocol command
    int wrappers = 0;
  };

  IDeviceAccess &inner() { return *inner_.load(std::memory_order_acquire); }
  OpenHandle *Find(HANDLE device);
  // Writes the bulk-only command of open's bracket as one record.
  // A command's record begun with its bracket's result (0: written at once).
  void StartCommand(OpenHandle &open, std::int32_t begun);
  void WriteCommand(OpenHandle &open);
  void AddStep(OpenHandle &open, const char *op, std::uint32_t length, std::int32_t result,
               std::uint32_t count, const std::uint8_t *bytes, std::size_t byteCount, bool digestible);
  // The data in full, or as its length and digest in a recording of
  // digests unless keep.
  void DataField(std::string &out, const char *name, const std::uint8_t *bytes, std::size_t count, bool keep);
  void Write(const std::string &record) { file_->Append(record); }

  // Changed only while no call is in flight (a new simulated world).
  std::atomic<IDeviceAccess *> inner_;
  std::unique_ptr<RecordFile> file_;
  std::mutex mutex_;
  std::map<HANDLE, OpenHandle> handles_;
  std::uint32_t nextNumber_ = 1;
  // Paths that opened once: a later failure to open them is recorded too
  // (an unplug); the many paths an enumeration tries in vain are not.
  std::map<std::string, bool> opened_;
};

// The recording layer over devices when PELKUSB_RECORD asks for one, otherwise
// nullptr. Made at the first call and kept for the life of the process; a
// later call (the process chose a new platform) puts it over the new devices,
// and the recording goes on. A malformed setting or a file that cannot be
// opened is traced once and gives nullptr from then on.
// Its messages go to system's trace.
IDeviceAccess *ProcessRecorder(IDeviceAccess &devices, ISystemServices &system);

}  // namespace pelk::platform::record
