#include "library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PelkUSB.h"
#include "PelkUSB_ext.h"
#include "library_extensions.h"
#include "devices.h"
#include "failure_text.h"
#include "files.h"
#include "text.h"

namespace pelkusb {
namespace {

void AppendToFile(const std::string &path, const std::string &text) {
  std::FILE *file = std::fopen(path.c_str(), "ab");
  if (!file) return;  // the user's own trace copy is best effort
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

}  // namespace

Library::Library(const Settings &settings) : settings_(settings) {
  const char *user = std::getenv("PELKUSB_TRACE");
  if (std::optional<std::string> file = trace_.FileForSetting()) {
    // The library's trace goes to the tool's file, which the tool copies on
    // to the user's own setting.
    if (user != nullptr && *user != '\0') userTrace_ = user;
    // The user's trace file is looked at once, as the library would look at
    // it: one that cannot take the trace is said here, and one that names no
    // such file (a FIFO, a folder) is dropped.
    if (userTrace_ && *userTrace_ != "stderr" && *userTrace_ != "syslog") {
      std::string why;
      if (!CanAppend(*userTrace_, why)) {
        std::fprintf(stderr, "pelkusb: PELKUSB_TRACE: cannot open %s for appending: %s\n", userTrace_->c_str(),
                     why.c_str());
        if (why == NOT_APPENDABLE) userTrace_.reset();
      }
    }
    SetEnvironment("PELKUSB_TRACE", *file);
  } else if (settings_.trace && user != nullptr && std::strcmp(user, "stderr") == 0) {
    // The library keeps writing to the user's own setting; only a "stderr"
    // that --trace already copies to standard error is left to the tool,
    // so that each message shows once.
    SetEnvironment("PELKUSB_TRACE", "");
  }
  if (settings_.sim) SetEnvironment("PELKUSB_SIM", *settings_.sim);
  if (settings_.wirelog) SetEnvironment("PELKUSB_WIRELOG", *settings_.wirelog);
  if (settings_.record) SetEnvironment("PELKUSB_RECORD", *settings_.record);
  if (settings_.pcap) SetEnvironment("PELKUSB_PCAP", *settings_.pcap);
}

Library::~Library() = default;

std::string Library::ReadTraceFrom(std::uint64_t offset) const { return trace_.ReadFrom(offset); }

std::string Library::WholeTrace() const { return ReadTraceFrom(0); }

bool Library::RecordingCut() const { return WholeTrace().find("PELKUSB_RECORD: cannot write ") != std::string::npos; }

std::string Library::TakeTrace() {
  std::string text = ReadTraceFrom(traceOffset_);
  bool first = traceOffset_ == 0 && !text.empty();
  traceOffset_ += text.size();
  // A library built without simulated devices (the Windows DLL in bin/)
  // says so first and serves the real devices: --sim would look at hardware.
  constexpr const char *noSimulation = "PELKUSB_SIM is ignored: this library is built without simulated devices";
  if (first && settings_.sim && text.rfind(noSimulation, 0) == 0) {
    Forward(text);
    throw ToolError(EXIT_FILE, "this PelkUSB library is built without simulated devices, so --sim (or PELKUSB_SIM) "
                               "has none; use the one with them (with-sim\\PelkUSB.dll in the Windows zip)");
  }
  // A refused simulation file is the first thing the library traces; it has
  // already said why on stderr, and without devices nothing else can work.
  constexpr const char *refused = "simulation file: ";
  if (first && settings_.sim && *settings_.sim != "builtin" && text.rfind(refused, 0) == 0) {
    if (settings_.sim->rfind(REPLAY_PREFIX, 0) == 0) {
      throw ToolError(EXIT_FILE, "recording " + settings_.sim->substr(std::strlen(REPLAY_PREFIX)) +
                                     " refused, so there is nothing to replay");
    }
    throw ToolError(EXIT_FILE, "simulation file " + *settings_.sim + " refused, so there are no simulated devices");
  }
  Forward(text);
  return text;
}

void Library::Forward(const std::string &text) {
  if (text.empty()) return;
  if (settings_.trace) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (userTrace_) {
    if (*userTrace_ == "stderr") {
      if (!settings_.trace) std::fwrite(text.data(), 1, text.size(), stderr);
    } else if (*userTrace_ == "syslog") {
      if (!WriteToSystemLog(text) && !syslogRefused_) {
        syslogRefused_ = true;
        std::fprintf(stderr, "pelkusb: PELKUSB_TRACE=syslog: this system has no system log, the trace is not copied\n");
      }
    } else {
      AppendToFile(*userTrace_, text);
    }
  }
}

void Library::Check(bool ok, const std::string &what) {
  std::string trace = TakeTrace();
  if (!ok) throw CallFailed(what + " failed", trace);
}

ToolError Library::CallFailed(const std::string &message, const std::string &trace) const {
  // Which command failed and why says it in one line; the trace, there for
  // --trace, would only repeat it in the library's own terms.
  if (std::optional<std::string> why = LastFailureText()) return ToolError(EXIT_DEVICE, message + ": " + *why);
  return ToolError(EXIT_DEVICE, message, settings_.trace ? std::string() : IndentTrace(trace));
}

void Library::Connect(std::int32_t hDevice) {
  std::int32_t connected = PelkUSB_ConnectToDevice(hDevice);
  std::string trace = TakeTrace();
  if (!connected) throw ConnectFailed(hDevice, trace);
}

ToolError Library::ConnectFailed(std::int32_t hDevice, const std::string &trace) {
  // Read before anything else is asked: the next call starts afresh.
  const std::optional<std::string> failure = LastFailureText();
  if (failure && DescribeDevice(hDevice)) {
    TakeTrace();
    return ToolError(EXIT_DEVICE, "connect to " + DeviceName(hDevice) + " failed: " + *failure);
  }
  std::optional<std::string> why = WhyNotConnected(hDevice);
  // What the description itself traced says nothing of the connect.
  TakeTrace();
  CheckDeviceSettings();
  // The connect's trace adds nothing to a device that is not there.
  if (why) return ToolError(EXIT_DEVICE, *why);
  return CallFailed("connect to " + DeviceName(hDevice) + " failed", trace);
}

void Library::CheckDeviceSettings() {
  const std::string fault = DeviceSettingFault();
  if (fault.empty()) return;
  TakeTrace();
  const std::string setting = fault.substr(0, fault.find(':'));
  const char *what = setting == "PELKUSB_SCANNERS" ? "still-image devices" : "drives";
  throw ToolError(EXIT_FILE, setting + " refused, so there are no " + what + " (see the line above)");
}

std::string IndentTrace(const std::string &trace) {
  std::string out;
  std::string line;
  auto flush = [&] {
    if (!line.empty()) out += "    " + line + "\n";
    line.clear();
  };
  for (char c : trace) {
    if (c == '\r') continue;
    if (c == '\n') {
      flush();
    } else {
      line += c;
    }
  }
  flush();
  if (out.empty()) return "  (the library wrote no trace for this call)\n";
  return "  library trace of the failed call:\n" + out;
}

}  // namespace pelkusb
