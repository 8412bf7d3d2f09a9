#include "transport/wire_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "frame/CPelkUSB.h"
#include "frame/trace.h"
#include "platform/append_file.h"
#include "platform/text_writer.h"
#include "platform/wire_format.h"
#include "transport/bulk_only.h"

namespace pelk {
namespace {

enum class WireLogState : int { Unread, Off, On };

// Unread until the first command looks at PELKUSB_WIRELOG (or a test names a
// file); then Off or On for good. Read without the lock, so a library whose
// wire log is off pays one atomic load per command.
std::atomic<WireLogState> g_WireLogState{WireLogState::Unread};
std::mutex g_WireLogLock;
// The file, opened once and kept (see append_file.h): each line is one
// append, so lines from several threads and programs never mix. Set up once
// per path named, never per line. Built in place in static storage and never
// destroyed at exit, where a command of a late thread may still log.
alignas(platform::AppendFile) unsigned char g_WireLogStorage[sizeof(platform::AppendFile)];
platform::AppendFile *g_WireLogFile = nullptr;

void CloseLocked() {
  if (g_WireLogFile != nullptr) g_WireLogFile->~AppendFile();
  g_WireLogFile = nullptr;
}

void OpenLocked(const char *path, platform::AppendFile::Clock clock) {
  CloseLocked();
  if (path != nullptr && *path != '\0') {
    g_WireLogFile = new (g_WireLogStorage) platform::AppendFile(path, {}, clock);
    if (!g_WireLogFile->Ready()) {
      // To the trace and to standard error, as a malformed setting is: a log
      // asked for and not made must not pass unseen.
      const std::string fault = g_WireLogFile->OpenFault();
      TraceF("PELKUSB_WIRELOG: cannot open %s for appending: %s\n", path, fault.c_str());
      std::fprintf(stderr, "pelkusb: PELKUSB_WIRELOG: cannot open %s for appending: %s\n", path, fault.c_str());
      CloseLocked();
    }
  }
  g_WireLogState.store(g_WireLogFile != nullptr ? WireLogState::On : WireLogState::Off,
                       std::memory_order_release);
}

}  // namespace

std::size_t FormatWireLogLine(const WireLogEntry &entry, char *buffer, std::size_t size) {
  TextWriter line(buffer, size);
  if (entry.cDevice >= SCANNER_ID_BASE) {
    line.Text("USBSCAN").Decimal(static_cast<std::uint32_t>(entry.cDevice - SCANNER_ID_BASE));
  } else if (entry.cDevice >= 'A' && entry.cDevice <= 'Z') {
    line.Char(static_cast<char>(entry.cDevice));
  } else {
    // A slot that holds a handle but has not yet been told its drive: the
    // field stays one word, so the line keeps its shape.
    line.Char('?');
  }
  line.Char(' ');
  WriteWireCommand(line, entry.road, entry.cdb->data(), entry.direction == DIRECTION_IN, entry.length);
  WriteWireOutcome(line, entry.ok, entry.isShort, entry.moved, entry.hasTag, entry.tag);
  return line.Cut() ? 0 : line.Length();
}

void WireLogWrite(const WireLogEntry &entry) {
  const WireLogState state = g_WireLogState.load(std::memory_order_acquire);
  if (state == WireLogState::Off) return;
  char line[WIRE_LOG_LINE_SIZE];
  const std::size_t length = FormatWireLogLine(entry, line, sizeof line);
  if (length == 0) return;
  std::lock_guard<std::mutex> guard(g_WireLogLock);
  if (g_WireLogState.load(std::memory_order_relaxed) == WireLogState::Unread) OpenLocked(std::getenv("PELKUSB_WIRELOG"), &platform::AppendFile::SteadyMs);
  if (g_WireLogFile == nullptr) return;
  // A log that cannot be written loses the line; the command stands.
  g_WireLogFile->Write(line, length);
}

void WireLogPassThrough(std::int32_t cDevice, const CDB &cdb, std::uint8_t direction,
                        std::uint32_t length, std::int32_t bAvailable, std::uint32_t moved) {
  WireLogWrite(WireLogEntry{cDevice, WireRoad::PassThrough, &cdb, direction, length, bAvailable != 0, false, 0,
                            moved < length, moved});
}

void WireLogBulkOnly(std::int32_t cDevice, const CDB &cdb, std::uint8_t direction,
                     std::uint32_t length, std::uint32_t tag, std::int32_t result,
                     std::uint32_t tagAfter, std::uint8_t lastCswStatus, std::uint32_t moved) {
  // A second tag means the CSW was accepted but reported a failure, and a
  // REQUEST SENSE went out under that tag.
  const bool sensed = tagAfter != tag;
  WireLogWrite(WireLogEntry{cDevice, WireRoad::BulkOnly, &cdb, direction, length, !sensed && result != 0, true, tag,
                            moved < length, moved});
  if (sensed) {
    WireLogWrite(WireLogEntry{cDevice, WireRoad::BulkOnly, &REQUEST_SENSE_CDB, DIRECTION_IN,
                              static_cast<std::uint32_t>(SENSE_LENGTH), result != 0 && lastCswStatus == 0, true,
                              tagAfter});
  }
}

void SetWireLogPath(const char *path, platform::AppendFile::Clock clock) {
  std::lock_guard<std::mutex> guard(g_WireLogLock);
  OpenLocked(path, clock);
}

}  // namespace pelk
