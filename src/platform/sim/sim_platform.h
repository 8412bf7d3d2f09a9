// The simulated platform: the seam implemented over emulated devices, with a
// virtual clock, named events, a log of every platform call and a capture of
// every trace message. Tests install it; users reach it through the
// simulated-device mode.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/platform.h"

namespace pelk::sim {

enum class ClockMode {
  Virtual,  // pauses and timed-out waits advance the clock at once
  Real,     // pauses sleep and waits block, for tests with real threads
};

// One call that the core made through the seam.
struct PlatformCall {
  enum class Kind {
    OpenDevice, CloseDevice, PassThrough, GetDescriptor, WritePipe, ReadPipe,
    BeginBulkCommand, EndBulkCommand, ClearHalt, ResetBulkOnly, LogicalDriveStrings, DriveType,
    OpenEvent, CreateEvent, WaitEvent, SignalEvent, CloseEvent, Pause, Trace, HoldDevice, ReleaseDevice,
  };
  Kind kind;
  std::string text;             // path, root, event name or trace message
  HANDLE handle = nullptr;      // the handle the call was made on or returned
  emu::Cdb cdb{};               // PassThrough
  std::uint8_t dataIn = 0;      // PassThrough
  std::uint32_t length = 0;     // PassThrough/pipes: data length; Wait/Pause: milliseconds;
                                // ClearHalt: 0 bulk-in, 1 bulk-out
  std::uint32_t timeout = 0;    // PassThrough: TimeOutValue
  std::vector<std::uint8_t> bytes;  // WritePipe: the bytes written
  const void *buffer = nullptr; // PassThrough/pipes: the host data area the call was given
  std::int64_t result = 0;      // what the call returned; for calls that return a
                                // handle, 1 for a handle and 0 for none
  bool delivered = false;       // PassThrough: the command reached the device;
                                // WritePipe: the device took the bytes as a CBW
                                // (its command block is then in cdb)
  std::uint64_t atMs = 0;       // clock when the call began
};

class SimSystem final : public platform::ISystemServices {
 public:
  explicit SimSystem(ClockMode mode = ClockMode::Virtual);
  ~SimSystem() override;

  HANDLE OpenNamedEvent(const char *name) override;
  HANDLE CreateNamedEvent(const char *name) override;
  std::uint32_t WaitEvent(HANDLE event, std::uint32_t milliseconds) override;
  std::int32_t SignalEvent(HANDLE event) override;
  void CloseEvent(HANDLE event) override;
  void Pause(std::uint32_t milliseconds) override;
  void Trace(const char *message) override;
  // True while traces are kept (see SetRecording) or a sink is set.
  bool TraceEnabled() override;

  // Clock, in milliseconds since the platform was made.
  ClockMode Mode() const;
  std::uint64_t NowMs() const;
  void AdvanceMs(std::uint64_t ms);  // virtual mode: runs actions that fall due
  // Runs action when the clock reaches atMs (virtual mode: during the pause or
  // wait that passes it; real mode: on a timer thread).
  void At(std::uint64_t atMs, std::function<void()> action);
  // Runs no more actions (real mode: ends the timer thread, after the action
  // it may be running), for an owner whose actions reach what it destroys.
  void StopActions();

  // Events as a test sees them. An event exists while some handle is open
  // on it, as the operating system's do. A wait that takes an event records
  // the calling thread as its holder: another thread's wait that times out
  // then returns WAIT_HELD. Any thread of the platform may signal it (they
  // are one process); a peer of another process is played by the calls
  // below.
  bool EventExists(const std::string &name) const;
  bool EventSignalled(const std::string &name) const;
  std::string EventName(HANDLE event) const;  // "" for an unknown handle
  std::size_t OpenEventHandles() const;
  // Signalled, or taken by a peer of another process that records no
  // holder (waiters then meet WAIT_TIMEOUT and cannot know the holder).
  void SetEventSignalled(const std::string &name, bool signalled);
  // Taken by a peer of another process that is recorded as its holder:
  // waiters meet WAIT_HELD, and a signal of anyone else leaves it taken.
  void HoldEventAsRecordedPeer(const std::string &name);
  // The recorded holder (a peer, or a thread of this platform) dies holding
  // the event: it stays unsignalled, and the next wait takes it over with
  // WAIT_ABANDONED. Nothing happens to an event whose holder is unknown.
  void KillEventHolder(const std::string &name);
  // The event's holder record made afresh by this process, as on Windows
  // when the last process that had it open has ended: its next take returns
  // WAIT_TAKEN_FRESH (once), however it is taken.
  void MakeEventFresh(const std::string &name);
  // Makes OpenNamedEvent / CreateNamedEvent fail for the next count calls.
  void FailEventOpen(int count);
  void FailEventCreate(int count);

  // Trace capture: every message verbatim, in order.
  std::vector<std::string> Traces() const;
  std::string TraceText() const;  // all messages concatenated
  void ClearTraces();
  // Also forwards each message (used by the simulated-device mode); nullptr
  // for none. listening, when given, says whether the sink takes messages
  // now (asked before each message when no trace is kept; it must be
  // cheap): the library formats none while it says no.
  void SetTraceSink(std::function<void(const char *)> sink, bool (*listening)() = nullptr);

  // Every call made through this half, in order.
  std::vector<PlatformCall> Calls() const;
  void ClearCalls();

  // The call log shared with a SimDevices half (set by SimPlatform).
  void ShareLog(std::function<void(PlatformCall)> append);
  // Off: calls and traces are no longer kept (the sink still gets them),
  // for a platform that runs for the life of a process.
  void SetRecording(bool on);

  // From now on the platform (both halves) serves only the first thread
  // that makes a call through it. Every call of any other thread is refused:
  // it fails, changes nothing and lets no time pass (traces still go
  // through); the first refusal runs onRefused once. For the virtual clock,
  // which one thread's pause would advance under another's feet.
  void ServeOneThread(std::function<void()> onRefused);
  // Whether a call of the calling thread is refused (see ServeOneThread).
  bool RefusesThisThread() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class SimDevices final : public platform::IDeviceAccess {
 public:
  explicit SimDevices(SimSystem &clock);
  ~SimDevices() override;

  HANDLE OpenDevice(const char *path) override;
  void CloseDevice(HANDLE device) override;
  std::int32_t PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) override;
  std::int32_t GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) override;
  std::int32_t WritePipe(HANDLE device, const void *data, std::uint32_t length,
                         std::uint32_t *transferred) override;
  std::int32_t ReadPipe(HANDLE device, void *data, std::uint32_t length,
                        std::uint32_t *transferred) override;
  std::int32_t BeginBulkCommand(HANDLE device) override;
  void EndBulkCommand(HANDLE device) override;
  std::int32_t HoldDevice(HANDLE device) override;
  void ReleaseDevice(HANDLE device) override;
  // Clears the halt of a scanner pipe that its device halted
  // (emu::BulkOnlyDevice::ClearHalt); PIPE_NOT_HALTED for a pipe that is
  // not halted, PIPE_CLEAR_FAILED on a handle that reaches no scanner and on
  // firmware that has locked up.
  std::int32_t ClearHalt(HANDLE device, BulkPipe pipe) override;
  // The scanner's reset recovery (emu::BulkOnlyDevice::Reset); fails on a
  // handle that reaches no scanner and on firmware that has locked up.
  std::int32_t ResetBulkOnly(HANDLE device) override;
  std::uint32_t LogicalDriveStrings(std::uint32_t capacity, char *buffer) override;
  std::uint32_t DriveType(const char *root) override;
  // "sim:E:" for drive E, "sim:USBSCAN3" for scanner 3: a simulated device
  // has no node, and its name says so. Not logged as a call.
  std::uint32_t DeviceLocation(HANDLE device, char *buffer, std::uint32_t capacity) override;

  // The devices. "\\.\X:" opens drive X, "\\.\USBSCANn" scanner n. Letters
  // with no drive answer DRIVE_NO_ROOT_DIR and do not open.
  emu::DriveDevice &AddDrive(char letter, emu::DriveKind kind = emu::DriveKind::Removable,
                             emu::FirmwareConfig config = {});
  emu::BulkOnlyDevice &AddScanner(int index, std::uint16_t vendorId, std::uint16_t productId,
                                  emu::FirmwareConfig config = {});
  emu::DriveDevice *Drive(char letter);
  emu::BulkOnlyDevice *Scanner(int index);
  void RemoveDrive(char letter);  // unplugged: open handles stop answering
  void RemoveScanner(int index);
  // A device that was unplugged and plugged in again (by a Replug fault, or
  // Firmware::Replug) is reached only through handles opened since.

  // Faults of the host's OS, counted per call: they never reach a device.
  // Device faults are the emulator's (emu::Firmware::InjectFault).
  void FailOpen(const std::string &path, int count = 1);  // -1: always
  void FailPassThrough(int count = 1);                    // the request itself fails
  // The bulk-only bracket cannot be taken (another program keeps the device)
  // for the next count brackets; -1: always.
  void FailBulkBracket(int count = 1);
  // The next count brackets are taken from a holder that died inside a
  // command (Begin returns 2), as a named mutex abandoned by its owner.
  void AbandonBulkBracket(int count = 1);

  // The bulk-only brackets as a test sees them: how many were taken and
  // ended, and the faults of the caller: a pipe call (or a bulk-only reset)
  // on a scanner handle outside a bracket of that handle, a bracket begun
  // inside another, an end with none begun; then the calls' holds: how
  // many were taken and given back, a bracket begun outside a hold of its
  // handle, a hold taken while one is held, a release of none.
  struct BracketCounts {
    std::size_t begun = 0;   // Begin calls that returned non-zero
    std::size_t refused = 0; // Begin calls that returned 0
    std::size_t ended = 0;
    std::size_t pipeCallsOutside = 0;
    std::size_t nested = 0;
    std::size_t unmatchedEnds = 0;
    std::size_t holds = 0;
    std::size_t released = 0;
    std::size_t bracketsOutsideHold = 0;
    std::size_t nestedHolds = 0;
    std::size_t unmatchedReleases = 0;
  };
  BracketCounts Brackets() const;

  // Handles as a test sees them.
  std::size_t OpenDeviceHandles() const;
  bool IsOpen(HANDLE device) const;
  std::string PathOf(HANDLE device) const;  // "" for an unknown handle

  std::vector<PlatformCall> Calls() const;
  void ClearCalls();
  void ShareLog(std::function<void(PlatformCall)> append);
  void SetRecording(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Both halves, with one call log in call order. Install() makes them the
// process's platform; the destructor restores the backend default.
class SimPlatform {
 public:
  explicit SimPlatform(ClockMode mode = ClockMode::Virtual);
  ~SimPlatform();
  SimPlatform(const SimPlatform &) = delete;
  SimPlatform &operator=(const SimPlatform &) = delete;

  void Install();
  SimSystem &System() { return system_; }
  SimDevices &Devices() { return devices_; }

  std::vector<PlatformCall> Calls() const;  // both halves, in call order
  void ClearCalls();
  // The command blocks that reached any device (pass-through and bulk-only
  // CBWs alike), in order.
  std::vector<emu::Cdb> SentCommands() const;
  // Both halves: see SimSystem::SetRecording.
  void SetRecording(bool on);

 private:
  SimSystem system_;
  SimDevices devices_;
  struct Log;
  std::unique_ptr<Log> log_;
  bool installed_ = false;
};

}  // namespace pelk::sim
