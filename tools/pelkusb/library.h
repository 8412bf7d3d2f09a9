// The tool's side of the library: the settings it passes through the
// environment before the first call, and the library's trace (trace_capture.h),
// kept so that a failed call can show why it failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files.h"
#include "trace_capture.h"
#include "text.h"

namespace pelkusb {

// A --sim value that replays a recording: "replay:FILE".
constexpr const char *REPLAY_PREFIX = "replay:";

struct Settings {
  bool trace = false;                  // copy the library trace to stderr
  bool quiet = false;                  // no progress bar
  std::optional<std::string> sim;      // PELKUSB_SIM: "builtin" or a file
  std::optional<std::string> wirelog;  // PELKUSB_WIRELOG
  std::optional<std::string> record;   // PELKUSB_RECORD
  std::optional<std::string> pcap;     // PELKUSB_PCAP
};

class Library {
 public:
  // Sets the environment; no library call may come before this.
  explicit Library(const Settings &settings);
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  // What the library added to its trace since the last look, as written;
  // also copied to stderr under --trace, and to the user's own PELKUSB_TRACE
  // destination when one was set and the capture took the setting over (on
  // Linux the library writes there itself). Throws ToolError(EXIT_FILE) when the
  // library refused the simulation file.
  std::string TakeTrace();

  // After a library call: throws ToolError(EXIT_DEVICE) naming what failed,
  // with that call's trace, unless ok.
  void Check(bool ok, const std::string &what);

  // The error for a failed call whose trace was taken: the message line,
  // then the trace, unless --trace has shown it already.
  ToolError CallFailed(const std::string &message, const std::string &trace) const;

  // Connects to hDevice; when that fails, throws ConnectFailed's error.
  void Connect(std::int32_t hDevice);

  // The error for a failed connect to hDevice whose trace was taken: what
  // was looked for and what there is when no device of the maker is there,
  // else the connect's own failure.
  ToolError ConnectFailed(std::int32_t hDevice, const std::string &trace);

  // Throws ToolError(EXIT_FILE) when the library refused a device setting
  // (PELKUSB_DRIVES, PELKUSB_SCANNERS): its devices are then missing, as
  // those of a refused simulation file are. The library has said why on
  // stderr already.
  void CheckDeviceSettings();

  // A still-image device's USB ids.
  struct UsbIds {
    std::uint16_t vendorId;
    std::uint16_t productId;
  };

  const Settings &GetSettings() const { return settings_; }
  // The PELKUSB_TRACE the user set, which the tool's own replaces.
  const std::optional<std::string> &UserTrace() const { return userTrace_; }

  // Everything the library has traced in this run, from its first message.
  std::string WholeTrace() const;
  // Whether the library could not write a record of this run's recording
  // (it stops recording then, and says so on standard error).
  bool RecordingCut() const;

 private:
  void Forward(const std::string &text);
  // The private trace file's bytes from offset to its end.
  std::string ReadTraceFrom(std::uint64_t offset) const;

  Settings settings_;
  TraceCapture trace_;
  bool syslogRefused_ = false;  // said once
  std::uint64_t traceOffset_ = 0;
  std::optional<std::string> userTrace_;  // the PELKUSB_TRACE the tool found
};

// The trace text shown under a failed call's line: each message on its own
// indented line, "\r\n" ends made plain.
std::string IndentTrace(const std::string &trace);

}  // namespace pelkusb
