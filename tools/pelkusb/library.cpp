#include "library.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PelkUSB.h"
#include "text.h"

namespace pelkusb {
namespace {

void AppendToFile(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // the user's own trace copy is best effort
  ssize_t put = write(fd, text.data(), text.size());
  (void)put;
  close(fd);
}

// The library writes each trace message as one record of the system log
// under PELKUSB_TRACE=syslog; the tool, which reads the library's trace from
// its own file, passes the user's copy on the same way: one record a
// message, each message one line.
void WriteToSystemLog(const std::string &text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    syslog(LOG_USER | LOG_INFO, "%.*s", static_cast<int>(stop - start), text.data() + start);
    start = end + 1;
  }
}

}  // namespace

Library::Library(const Settings &settings) : settings_(settings), traceFile_("pelkusb-trace") {
  if (const char *user = std::getenv("PELKUSB_TRACE"); user && *user) userTrace_ = user;
  setenv("PELKUSB_TRACE", traceFile_.Path().c_str(), 1);
  if (settings_.sim) setenv("PELKUSB_SIM", settings_.sim->c_str(), 1);
  if (settings_.wirelog) setenv("PELKUSB_WIRELOG", settings_.wirelog->c_str(), 1);
  if (settings_.record) setenv("PELKUSB_RECORD", settings_.record->c_str(), 1);
  if (settings_.pcap) setenv("PELKUSB_PCAP", settings_.pcap->c_str(), 1);
  traceFd_ = open(traceFile_.Path().c_str(), O_RDONLY | O_CLOEXEC);
}

Library::~Library() {
  if (traceFd_ >= 0) close(traceFd_);
}

std::string Library::ReadTraceFrom(std::uint64_t offset) const {
  std::string text;
  if (traceFd_ < 0) return text;
  char chunk[16384];
  for (;;) {
    const ssize_t got = pread(traceFd_, chunk, sizeof chunk, static_cast<off_t>(offset + text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

std::string Library::WholeTrace() const { return ReadTraceFrom(0); }

std::string Library::TakeTrace() {
  std::string text = ReadTraceFrom(traceOffset_);
  bool first = traceOffset_ == 0 && !text.empty();
  traceOffset_ += text.size();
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
      WriteToSystemLog(text);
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
  return ToolError(EXIT_DEVICE, message, settings_.trace ? std::string() : IndentTrace(trace));
}

void Library::Connect(std::int32_t hDevice) {
  std::int32_t connected = PelkUSB_ConnectToDevice(hDevice);
  Check(connected != 0, "connect to " + DeviceName(hDevice));
}

std::optional<Library::UsbIds> Library::ScannerIdsInTrace(const std::string &trace) {
  constexpr const char *marker = "[ConnectToScanner]vid=0x";
  std::size_t at = trace.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  unsigned vendorId = 0;
  unsigned productId = 0;
  if (std::sscanf(trace.c_str() + at + std::strlen(marker), "%4X, pid=0x%4X", &vendorId, &productId) != 2) {
    return std::nullopt;
  }
  return UsbIds{static_cast<std::uint16_t>(vendorId), static_cast<std::uint16_t>(productId)};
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
