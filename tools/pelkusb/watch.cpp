/*
 * Waits for one device to appear or vanish, and reports devices as they come and go, by asking the
 * library again and again. Both loops look first and then let a LookPacer hold them until the next
 * look. The wait ends with a result or a timeout error, while the monitor compares each look with
 * a map of the devices it knows and has no normal end. Events are built in the monitor and turned
 * into a text or JSON line by a separate function that needs no device.
 */
#include "watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "devices.h"
#include "notices.h"
#include "platform/quoted_text.h"
#include "platform/text_codec.h"
#include "text.h"

namespace pelkusb {
namespace {

using Clock = std::chrono::steady_clock;

// 366 days are 31622400 seconds, about 3.2e16 nanoseconds, so RunWait can convert an accepted
// limit to a 64-bit nanosecond clock without overflow.
constexpr double MAX_SECONDS = 366.0 * 24 * 60 * 60;

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Simulated devices make no notice of the system's: the tool only looks in
// periods there.
bool UseNotices(const Library &library) { return !library.GetSettings().sim; }

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same clock reading as the seconds; a second reading could fall
  // in the next second and pair the wrong fraction with it.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The tool calls this on one thread only.
  const std::tm parts = *std::gmtime(&seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms));
  return text;
}

std::string JsonString(const std::string &text) {
  std::string out;
  pelk::text::AppendJsonString(out, text);
  return out;
}

// Whether the library's enumeration reports the device now.
bool Found(Library &library, std::int32_t hDevice) {
  const std::vector<std::int32_t> found = FindDevices(library);
  return std::find(found.begin(), found.end(), hDevice) != found.end();
}

}  // namespace

double ParseSeconds(std::string_view text, const char *what) {
  const std::string bad = std::string("bad ") + what + " " + pelk::text::Quoted(text, WORD_QUOTE);
  std::size_t digits = 0;
  std::size_t points = 0;
  // Checking characters first keeps out forms strtod would take, such as "1e3", "-5", "inf" or
  // leading spaces.
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      throw ToolError(EXIT_USAGE, bad + ": seconds, such as 5 or 0.5");
    }
  }
  // A lone "." has no digit and "1.2.3" has two points; "5." and ".5" both pass.
  if (digits == 0 || points > 1) throw ToolError(EXIT_USAGE, bad + ": seconds, such as 5 or 0.5");
  // The copy supplies the terminating null that strtod needs and a string_view does not promise.
  const double seconds = std::strtod(std::string(text).c_str(), nullptr);
  if (!(seconds <= MAX_SECONDS)) throw ToolError(EXIT_USAGE, bad + ": at most a year");
  return seconds;
}

int RunWait(Library &library, std::int32_t hDevice, std::optional<double> limitSeconds, bool gone) {
  const Clock::time_point start = Clock::now();
  // The limit becomes a fixed point on the steady clock, so time spent in the looks counts against
  // it and changes to the wall clock do not matter.
  const std::optional<Clock::time_point> deadline =
      limitSeconds ? std::optional<Clock::time_point>(
                         start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limitSeconds)))
                   : std::nullopt;
  LookPacer pacer(UseNotices(library));
  const std::string name = DeviceName(hDevice);
  for (;;) {
    // The two directions use different tests: a device that is listed but does not identify is
    // neither there nor gone, so either wait goes on.
    const bool done = gone ? !Found(library, hDevice) : Identifies(library, hDevice);
    if (done) {
      if (!library.GetSettings().quiet) {
        std::printf("%s %s after %s\n", name.c_str(), gone ? "gone" : "there", SecondsText(SecondsSince(start)).c_str());
        std::fflush(stdout);
      }
      return EXIT_OK;
    }
    const Clock::time_point now = Clock::now();
    // The deadline is tested after the look, so a limit of 0 still gets one look, and a device
    // found late in the last round counts as success.
    if (deadline && now >= *deadline) {
      throw ToolError(EXIT_TIMEOUT, name + (gone ? " still there after waiting " : " not there after waiting ") +
                                        SecondsText(*limitSeconds));
    }
    // The remaining time is above zero here, since a passed deadline has thrown already.
    pacer.Wait(deadline ? *deadline - now : Clock::duration::max());
  }
}

std::string EventLine(const DeviceEvent &event, bool json) {
  const bool stillImage = IsStillImage(event.hDevice);
  char ids[16] = "";
  // Text shows the ids as four hex digits and JSON as decimal numbers: vendor 0x1234 is "1234" in
  // text and 4660 in JSON.
  if (event.ids) std::snprintf(ids, sizeof ids, "%04x:%04x", event.ids->vendorId, event.ids->productId);
  if (!json) {
    std::string line = event.time + (event.arrived ? " arrived " : " left ") + DeviceName(event.hDevice) +
                       (stillImage ? " still-image" : " drive");
    if (event.ids) line += std::string(" usb ") + ids;
    if (event.path) line += " " + *event.path;
    return line;
  }
  std::string line = "{\"time\": " + JsonString(event.time) + ", \"event\": \"" +
                     (event.arrived ? "arrived" : "left") + "\", \"id\": " + JsonString(DeviceName(event.hDevice)) +
                     ", \"kind\": \"" + (stillImage ? "still-image" : "drive") + "\"";
  // Unknown values are written as null, so each object has the same keys; the text form leaves
  // them out.
  line += ", \"vid\": " + (event.ids ? std::to_string(event.ids->vendorId) : std::string("null"));
  line += ", \"pid\": " + (event.ids ? std::to_string(event.ids->productId) : std::string("null"));
  line += ", \"path\": " + (event.path ? JsonString(*event.path) : std::string("null")) + "}";
  return line;
}

int RunMonitor(Library &library, bool json) {
  LookPacer pacer(UseNotices(library));
  // The devices there now, each with what its arrival said of it.
  std::map<std::int32_t, DeviceEvent> present;
  auto write = [json](const DeviceEvent &event) {
    std::printf("%s\n", EventLine(event, json).c_str());
    // Flushing after each line lets a program reading from a pipe see the event when it happens.
    std::fflush(stdout);
  };
  for (;;) {
    const std::vector<std::int32_t> found = FindDevices(library);
    const std::string time = UtcNow();
    // Departures are written before arrivals, and both carry the time of this look. A device that
    // leaves and returns between two looks under the same id makes no event.
    for (auto known = present.begin(); known != present.end();) {
      if (std::find(found.begin(), found.end(), known->first) != found.end()) {
        ++known;
        continue;
      }
      // The stored arrival supplies the ids and path, as a device that has left may no longer be
      // there to describe.
      DeviceEvent left = known->second;
      left.time = time;
      left.arrived = false;
      write(left);
      // erase returns the next entry, which keeps the loop valid after the removal.
      known = present.erase(known);
    }
    for (const std::int32_t hDevice : found) {
      // The map starts empty, so the first look reports the devices already there as arrived.
      if (present.count(hDevice) != 0) continue;
      DeviceEvent arrived;
      arrived.time = time;
      arrived.hDevice = hDevice;
      // Without a description the event is still written, with ids and path left unset.
      if (const std::optional<PelkUSB_Ext_DeviceInfo> info = DescribeDevice(hDevice)) {
        if (info->bHasUsbIds) arrived.ids = Library::UsbIds{info->wVendorId, info->wProductId};
        if (info->szLocation[0] != '\0') arrived.path = info->szLocation;
      }
      write(arrived);
      present.emplace(hDevice, arrived);
    }
    library.TakeTrace();
    pacer.Wait(Clock::duration::max());
  }
}

}  // namespace pelkusb
