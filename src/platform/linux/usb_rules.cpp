/*
 * Decides, from plain descriptions of USB devices, which of them are scanners, on which interface
 * and in which order. ParseScannerSetting turns the user's text into ids and locations;
 * OrderScanners asks ScannerInterfaceOf about the attached devices with that setting and the id
 * table, then sorts the accepted ones by location. The remaining functions read a language id,
 * build the descriptor answer, and judge timing for interface claims and for reuse of the ordered
 * list. Nothing here keeps state between calls: clock, pause and claim are passed in by the
 * caller.
 */
#include "platform/linux/usb_rules.h"

#include <algorithm>
#include <cctype>

#include "platform/device_descriptor.h"
#include "platform/quoted_text.h"
#include "platform/wire_format.h"

namespace pelk::platform::linux_backend {

bool operator==(const UsbLocation &a, const UsbLocation &b) {
  // Only the first depth ports count; what stands in the array behind them is ignored. Depth is
  // compared first, so that both ranges have the same length.
  return a.bus == b.bus && a.depth == b.depth &&
         std::equal(a.ports.begin(), a.ports.begin() + a.depth, b.ports.begin());
}

bool operator<(const UsbLocation &a, const UsbLocation &b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  // A path that is the beginning of another sorts first, which puts a hub before its devices.
  // Ports compare as numbers, so 1-2 comes before 1-10, unlike in a comparison of the texts.
  return std::lexicographical_compare(a.ports.begin(), a.ports.begin() + a.depth, b.ports.begin(),
                                      b.ports.begin() + b.depth);
}

std::string FormatLocation(const UsbLocation &location) {
  std::string text = std::to_string(location.bus);
  for (std::size_t i = 0; i < location.depth; ++i) {
    text += i == 0 ? '-' : '.';
    text += std::to_string(location.ports[i]);
  }
  return text;
}

namespace {

constexpr std::uint8_t kStillImageClass = 6;
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kTransferTypeBulk = 0x02;
constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::uint8_t kStringDescriptorType = 3;

// A decimal number from 1 to 255 (no sign, no leading zero).
bool ParseSmallNumber(const std::string &text, std::uint8_t &value) {
  // At most three digits, so the sum below cannot overflow; 256 to 999 are left for the range test
  // after the loop. Refusing a leading zero also refuses 0 itself.
  if (text.empty() || text.size() > 3 || text[0] == '0') return false;
  unsigned number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > 255) return false;
  value = static_cast<std::uint8_t>(number);
  return true;
}

// 1 to 4 hexadecimal digits, an optional "0x" before them.
bool ParseId(std::string text, std::uint16_t &value) {
  // The prefix goes only when something follows it: "0x4b8" becomes "4b8", while a bare "0x" stays
  // and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  if (text.empty() || text.size() > 4) return false;
  unsigned number = 0;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    number = number * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  // Four hexadecimal digits give at most 0xFFFF, so the cast loses nothing.
  value = static_cast<std::uint16_t>(number);
  return true;
}

std::string Trimmed(const std::string &text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// One entry; "" when it is sound, else its fault.
std::string ParseEntry(const std::string &entry, ScannerSetting &setting) {
  if (entry.empty()) return "empty entry";
  // A colon decides for an id pair, even if the entry also holds a dash; such an entry then fails
  // as an id and is not tried as a path.
  if (const std::size_t colon = entry.find(':'); colon != std::string::npos) {
    UsbId id;
    if (!ParseId(entry.substr(0, colon), id.vendorId))
      return "the vendor id must be 1 to 4 hexadecimal digits";
    if (!ParseId(entry.substr(colon + 1), id.productId))
      return "the product id must be 1 to 4 hexadecimal digits";
    // Added only after both halves parsed, so a faulty entry leaves setting as it was.
    setting.ids.push_back(id);
    return "";
  }
  const std::size_t dash = entry.find('-');
  if (dash == std::string::npos) return "expected VENDOR:PRODUCT (hexadecimal) or a bus-port path such as 1-2.3";
  UsbLocation location;
  if (!ParseSmallNumber(entry.substr(0, dash), location.bus)) return "the bus must be a number from 1 to 255";
  std::size_t start = dash + 1;
  for (;;) {
    const std::size_t dot = entry.find('.', start);
    const std::string port = entry.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Must come before the port is parsed: at depth 7 the next line would write past the end of
    // ports.
    if (location.depth == kUsbMaxPortDepth) return "a port path has at most 7 ports";
    if (!ParseSmallNumber(port, location.ports[location.depth]))
      return "each port must be a number from 1 to 255";
    ++location.depth;
    // For "1-2.3" the first round stores port 2 and finds a dot, the second stores port 3 and ends
    // with depth 2. A trailing dot leads to one more round with an empty port, which is refused.
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  setting.locations.push_back(location);
  return "";
}

bool IsBulk(const UsbEndpoint &endpoint) {
  return (endpoint.attributes & kTransferTypeMask) == kTransferTypeBulk;
}

// The interface's pipes when it has exactly one bulk-in and one bulk-out
// endpoint.
std::optional<ScannerInterface> BulkPair(const UsbInterface &interface) {
  ScannerInterface found;
  // The addresses filled in below hold the last endpoint seen in each direction, so they mean
  // something only because the counts are checked at the end. Endpoints 0x81 and 0x02, both bulk,
  // give a pair; a second bulk-in would give nothing.
  found.number = interface.number;
  int ins = 0;
  int outs = 0;
  for (const UsbEndpoint &endpoint : interface.endpoints) {
    if (!IsBulk(endpoint)) continue;
    if ((endpoint.address & kDirectionIn) != 0) {
      found.bulkIn = endpoint.address;
      ++ins;
    } else {
      found.bulkOut = endpoint.address;
      ++outs;
    }
  }
  if (ins != 1 || outs != 1) return std::nullopt;
  return found;
}

bool Named(const UsbDeviceInfo &device, const std::vector<UsbId> &table, const ScannerSetting &setting) {
  const auto sameId = [&device](const UsbId &id) {
    return id.vendorId == device.vendorId && id.productId == device.productId;
  };
  return std::any_of(table.begin(), table.end(), sameId) ||
         std::any_of(setting.ids.begin(), setting.ids.end(), sameId) ||
         std::find(setting.locations.begin(), setting.locations.end(), device.location) !=
             setting.locations.end();
}

}  // namespace

bool ParseScannerSetting(const char *text, ScannerSetting &out, std::string &error) {
  // Cleared before anything can fail. Entries are collected in parsed and moved to out only when
  // all are sound, so the sound entries before a faulty one never take effect.
  out = ScannerSetting{};
  error.clear();
  if (text == nullptr || *text == '\0') return true;
  const std::string setting = text;
  ScannerSetting parsed;
  std::size_t start = 0;
  for (int number = 1;; ++number) {
    const std::size_t comma = setting.find(',', start);
    const std::string given =
        setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Blanks are trimmed for parsing, but the message quotes the entry as given. An empty entry is
    // a fault, so "04b8:0142," fails at entry 2; only a wholly empty setting is accepted.
    const std::string fault = ParseEntry(Trimmed(given), parsed);
    if (!fault.empty()) {
      error = "PELKUSB_SCANNERS: entry " + std::to_string(number) + " " + text::Quoted(given) + ": " + fault;
      return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  out = std::move(parsed);
  return true;
}

std::optional<ScannerInterface> ScannerInterfaceOf(const UsbDeviceInfo &device,
                                                   const std::vector<UsbId> &table,
                                                   const ScannerSetting &setting) {
  if (!device.driver.empty() && device.driver != "usb") return std::nullopt;
  // An interface under usbfs counts as free although a program has claimed it: the device keeps
  // its place in the list, and the conflict is left to the claim made for a command.
  const auto free = [](const UsbInterface &interface) {
    return interface.driver.empty() || interface.driver == "usbfs";
  };
  for (const UsbInterface &interface : device.interfaces) {
    // The class alone is enough in this pass, so such a device needs no entry in the table or the
    // setting. One without a usable pair is passed over and the search goes on.
    if (interface.interfaceClass != kStillImageClass || !free(interface)) continue;
    if (auto pair = BulkPair(interface)) return pair;
  }
  // Reached when no free still-image interface had a pair. From here on the interface class no
  // longer matters, only the device's ids or location.
  if (!Named(device, table, setting)) return std::nullopt;
  for (const UsbInterface &interface : device.interfaces) {
    if (!free(interface)) continue;
    if (auto pair = BulkPair(interface)) return pair;
  }
  return std::nullopt;
}

std::vector<ScannerCandidate> OrderScanners(const std::vector<UsbDeviceInfo> &devices,
                                            const std::vector<UsbId> &table,
                                            const ScannerSetting &setting) {
  std::vector<ScannerCandidate> candidates;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].location.depth == 0) continue;  // a root hub
    if (auto interface = ScannerInterfaceOf(devices[i], table, setting))
      candidates.push_back(ScannerCandidate{i, *interface});
  }
  std::sort(candidates.begin(), candidates.end(), [&devices](const ScannerCandidate &a, const ScannerCandidate &b) {
    // Candidates hold indices into devices, so the sort moves only them and leaves the caller's
    // list alone. The resulting order does not depend on the order in which devices were listed,
    // as long as their locations differ.
    return devices[a.device].location < devices[b.device].location;
  });
  return candidates;
}

std::uint16_t FirstLanguageId(const std::uint8_t *descriptor, int length) {
  // bLength, bDescriptorType 3, then the language ids, 16 bits each.
  if (descriptor == nullptr || length < 4 || descriptor[0] < 4 || descriptor[1] != kStringDescriptorType) return 0;
  // Both the count read and the descriptor's own length were checked to reach 4, so these two
  // bytes are there. The bytes 04 03 09 04 give 0x0409.
  return ReadLE16(&descriptor[2]);
}

std::array<std::uint8_t, 8> DescriptorAnswer(const UsbDeviceInfo &device, std::uint16_t languageId) {
  return DeviceDescriptorAnswer(device.vendorId, device.productId, device.bcdDevice, languageId);
}

bool ClaimWithin(const std::function<ClaimOutcome()> &claim,
                 const std::function<void(std::uint32_t)> &pause,
                 const std::function<std::uint64_t()> &nowMs, std::uint32_t waitMs) {
  // The clock must not run backwards: the difference below is unsigned, and a negative one would
  // become huge and end the wait at once.
  const std::uint64_t start = nowMs();
  for (;;) {
    // The claim comes before the time check, so it is tried at least once even with waitMs 0, and
    // once more after the last pause.
    switch (claim()) {
      case ClaimOutcome::Taken: return true;
      case ClaimOutcome::Failed: return false;
      case ClaimOutcome::Busy: break;
    }
    const std::uint64_t waited = nowMs() - start;
    if (waited >= waitMs) return false;
    // The last pause is cut to the time left: with waitMs 25 and exact pauses, the tries fall at
    // 0, 10, 20 and 25 ms.
    pause(static_cast<std::uint32_t>(std::min<std::uint64_t>(kUsbClaimRetryMs, waitMs - waited)));
  }
}

bool ListStillServes(bool haveList, std::uint64_t listMadeMs, std::uint64_t nowMs, unsigned lastIndex,
                     unsigned index) {
  // With last index 2, index 3 is served from a list exactly 1000 ms old, but not at 1001 ms;
  // opening index 2 again asks for a new list whatever the age. A clock behind listMadeMs wraps to
  // a large age and also asks for a new one.
  return haveList && index != 0 && index > lastIndex && nowMs - listMadeMs <= kUsbListFreshMs;
}

}  // namespace pelk::platform::linux_backend
