#include "transport/wire_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "frame/trace.h"
#include "frame/CPelkUSB.h"
#include "transport/bulk_only.h"

namespace pelk {
namespace {

enum class WireLogState : int { Unread, Off, On };

// Unread until the first command looks at PELKUSB_WIRELOG (or a test names a
// file); then Off or On for good. Read without the lock, so a library whose
// wire log is off pays one atomic load per command.
std::atomic<WireLogState> g_WireLogState{WireLogState::Unread};
std::mutex g_WireLogLock;
std::FILE *g_WireLogFile = nullptr;
// The stream's buffer: static, so appending takes no allocation, and larger
// than any line, so each flush is one append of whole lines.
char g_WireLogBuffer[4 * WIRE_LOG_LINE_SIZE];

void CloseLocked() {
  if (g_WireLogFile != nullptr) std::fclose(g_WireLogFile);
  g_WireLogFile = nullptr;
}

void OpenLocked(const char *path) {
  CloseLocked();
  if (path != nullptr && *path != '\0') {
    g_WireLogFile = std::fopen(path, "ab");
    if (g_WireLogFile != nullptr) {
      std::setvbuf(g_WireLogFile, g_WireLogBuffer, _IOFBF, sizeof g_WireLogBuffer);
    } else {
      TraceF("PELKUSB_WIRELOG: cannot open %s for appending\n", path);
    }
  }
  g_WireLogState.store(g_WireLogFile != nullptr ? WireLogState::On : WireLogState::Off,
                       std::memory_order_release);
}

}  // namespace

std::size_t FormatWireLogLine(const WireLogEntry &entry, char *buffer, std::size_t size) {
  char device[24];
  if (entry.cDevice >= SCANNER_ID_BASE) {
    std::snprintf(device, sizeof device, "USBSCAN%d", static_cast<int>(entry.cDevice - SCANNER_ID_BASE));
  } else if (entry.cDevice >= 'A' && entry.cDevice <= 'Z') {
    std::snprintf(device, sizeof device, "%c", static_cast<char>(entry.cDevice));
  } else {
    // A slot that holds a handle but has not yet been told its drive: the
    // field stays one word, so the line keeps its shape.
    std::snprintf(device, sizeof device, "?");
  }
  char block[2 * CDB_LENGTH + 1];
  for (std::size_t i = 0; i < CDB_LENGTH; ++i)
    std::snprintf(block + 2 * i, sizeof block - 2 * i, "%02X", (*entry.cdb)[i]);
  char tag[24] = "";
  if (entry.hasTag) std::snprintf(tag, sizeof tag, " tag=%u", static_cast<unsigned>(entry.tag));
  const int n = std::snprintf(buffer, size, "%s %s %s %s %u %s%s\n", device,
                              entry.road == WireRoad::PassThrough ? "pt" : "bot", block,
                              entry.direction == DIRECTION_IN ? "in" : "out",
                              static_cast<unsigned>(entry.length), entry.ok ? "ok" : "fail", tag);
  return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

void WireLogWrite(const WireLogEntry &entry) {
  const WireLogState state = g_WireLogState.load(std::memory_order_acquire);
  if (state == WireLogState::Off) return;
  char line[WIRE_LOG_LINE_SIZE];
  const std::size_t length = FormatWireLogLine(entry, line, sizeof line);
  if (length == 0) return;
  std::lock_guard<std::mutex> guard(g_WireLogLock);
  if (g_WireLogState.load(std::memory_order_relaxed) == WireLogState::Unread) OpenLocked(std::getenv("PELKUSB_WIRELOG"));
  if (g_WireLogFile == nullptr) return;
  // A log that cannot be written loses the line; the command stands.
  std::fwrite(line, 1, length, g_WireLogFile);
  std::fflush(g_WireLogFile);
}

void WireLogPassThrough(std::int32_t cDevice, const CDB &cdb, std::uint8_t direction,
                        std::uint32_t length, std::int32_t bAvailable) {
  WireLogWrite(WireLogEntry{cDevice, WireRoad::PassThrough, &cdb, direction, length, bAvailable != 0, false, 0});
}

void WireLogBulkOnly(std::int32_t cDevice, const CDB &cdb, std::uint8_t direction,
                     std::uint32_t length, std::uint32_t tag, std::int32_t result,
                     std::uint32_t tagAfter, std::uint8_t lastCswStatus) {
  // A second tag means the CSW was accepted but reported a failure, and a
  // REQUEST SENSE went out under that tag.
  const bool sensed = tagAfter != tag;
  WireLogWrite(WireLogEntry{cDevice, WireRoad::BulkOnly, &cdb, direction, length, !sensed && result != 0, true, tag});
  if (sensed) {
    WireLogWrite(WireLogEntry{cDevice, WireRoad::BulkOnly, &REQUEST_SENSE_CDB, DIRECTION_IN,
                              static_cast<std::uint32_t>(SENSE_LENGTH), result != 0 && lastCswStatus == 0, true,
                              tagAfter});
  }
}

void SetWireLogPath(const char *path) {
  std::lock_guard<std::mutex> guard(g_WireLogLock);
  OpenLocked(path);
}

}  // namespace pelk
