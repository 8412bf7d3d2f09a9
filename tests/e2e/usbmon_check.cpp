// The library's capture of one exchange (PELKUSB_PCAP) against the kernel's
// own record of it (usbmon's text interface), transfer by transfer.
//
//   pelkusb_e2e_usbmon scanner|drive CAPTURE USBMON_TEXT
//
// Still-image road: the library made every bulk transfer itself, so both
// records must hold the same bulk transfers in the same order: submission
// and completion, direction, length, status and the leading data bytes
// (usbmon's text shows at most 32 of each). Drive road: the kernel's
// usb-storage made the exchange; each of the maker's commands (opcodes 0xC3
// to 0xC5) must stand in both with the same command block, data direction,
// data length and status-wrapper status (tags and the kernel's own commands
// aside). Prints one line per difference and a summary; exits 1 on any.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/capture/usbmon_pcap.h"

namespace {

using pelk::platform::capture::PcapFileHeader;
using pelk::platform::capture::PcapRecordHeader;
using pelk::platform::capture::UsbmonHeader;

constexpr std::size_t TEXT_DATA = 32;  // usbmon's text shows this much data

struct Transfer {
  char event;   // 'S' or 'C'
  bool in;      // bulk-in
  std::uint32_t length;
  std::int32_t status;
  std::vector<std::uint8_t> data;  // at most TEXT_DATA bytes
};

bool ReadCapture(const char *path, std::vector<Transfer> &out) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(PcapFileHeader)) return false;
  std::size_t at = sizeof(PcapFileHeader);
  while (at + sizeof(PcapRecordHeader) + sizeof(UsbmonHeader) <= bytes.size()) {
    PcapRecordHeader record{};
    UsbmonHeader header{};
    std::memcpy(&record, bytes.data() + at, sizeof record);
    std::memcpy(&header, bytes.data() + at + sizeof record, sizeof header);
    if (record.capturedLength < sizeof header || at + sizeof record + record.capturedLength > bytes.size()) return false;
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data()) + at + sizeof record + sizeof header;
    at += sizeof record + record.capturedLength;
    if (header.transferType != pelk::platform::capture::USB_TRANSFER_BULK) continue;
    Transfer transfer{static_cast<char>(header.type), (header.endpoint & 0x80) != 0, header.length, header.status, {}};
    const std::size_t count = header.capturedLength < TEXT_DATA ? header.capturedLength : TEXT_DATA;
    transfer.data.assign(data, data + count);
    out.push_back(std::move(transfer));
  }
  return at == bytes.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "TAG TIME S Bo:1:002:2 -115 31 = 55534243 ..." and its completions.
bool ReadUsbmon(const char *path, std::vector<Transfer> &out) {
  std::ifstream file(path);
  if (!file) return false;
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string tag, time, event, address, status, length;
    if (!(words >> tag >> time >> event >> address)) continue;
    if (address.size() < 2 || address[0] != 'B' || (event != "S" && event != "C")) continue;
    if (!(words >> status >> length)) continue;
    Transfer transfer{event[0], address[1] == 'i', static_cast<std::uint32_t>(std::stoul(length)),
                      static_cast<std::int32_t>(std::stol(status)), {}};
    std::string marker;
    if (words >> marker && marker == "=") {
      for (std::string word; words >> word && transfer.data.size() < TEXT_DATA;) {
        for (std::size_t i = 0; i + 1 < word.size(); i += 2) {
          const int high = HexDigit(word[i]), low = HexDigit(word[i + 1]);
          if (high < 0 || low < 0) break;
          transfer.data.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
      }
    }
    out.push_back(std::move(transfer));
  }
  return true;
}

std::string Describe(const Transfer &t) {
  char text[96];
  std::snprintf(text, sizeof text, "%c B%c len %u status %d, %zu data bytes", t.event, t.in ? 'i' : 'o', t.length,
                t.status, t.data.size());
  return text;
}

int CompareScanner(const std::vector<Transfer> &captured, const std::vector<Transfer> &kernel) {
  int differences = 0;
  const std::size_t n = captured.size() < kernel.size() ? captured.size() : kernel.size();
  for (std::size_t i = 0; i < n && differences < 10; ++i) {
    const Transfer &a = captured[i], &b = kernel[i];
    // A submission's status is the kernel's "in progress"; usbmon's text
    // shows the data of a completion only as far as the transfer moved.
    const bool same = a.event == b.event && a.in == b.in && a.length == b.length &&
                      (a.event == 'S' || a.status == b.status) && a.data == b.data;
    if (!same) {
      std::printf("USBMON-DIFF: transfer %zu: capture %s, kernel %s\n", i, Describe(a).c_str(), Describe(b).c_str());
      ++differences;
    }
  }
  if (captured.size() != kernel.size()) {
    std::printf("USBMON-DIFF: %zu bulk transfer events in the capture, %zu in the kernel's record\n",
                captured.size(), kernel.size());
    ++differences;
  }
  return differences;
}

// A command of the maker's in a record: its block, direction, length and
// the status of its status wrapper (-1: none seen).
struct Command {
  std::vector<std::uint8_t> block;
  bool in;
  std::uint32_t length;
  int status;
};

std::vector<Command> MakersCommands(const std::vector<Transfer> &transfers) {
  std::vector<Command> commands;
  bool open = false;
  for (const Transfer &t : transfers) {
    if (t.event == 'S' && !t.in && t.data.size() >= 31 && std::memcmp(t.data.data(), "USBC", 4) == 0) {
      open = t.data[15] >= 0xC3 && t.data[15] <= 0xC5;
      if (open) {
        const std::uint32_t length = t.data[8] | t.data[9] << 8 | t.data[10] << 16 | std::uint32_t{t.data[11]} << 24;
        commands.push_back({std::vector<std::uint8_t>(t.data.begin() + 15, t.data.begin() + 31),
                            (t.data[12] & 0x80) != 0, length, -1});
      }
    } else if (open && t.event == 'C' && t.in && t.length == 13 && t.data.size() == 13 &&
               std::memcmp(t.data.data(), "USBS", 4) == 0) {
      commands.back().status = t.data[12];
      open = false;
    }
  }
  return commands;
}

int CompareDrive(const std::vector<Transfer> &captured, const std::vector<Transfer> &kernel) {
  const std::vector<Command> a = MakersCommands(captured), b = MakersCommands(kernel);
  int differences = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size() && differences < 10; ++i) {
    if (a[i].block != b[i].block || a[i].in != b[i].in || a[i].length != b[i].length || a[i].status != b[i].status) {
      std::printf("USBMON-DIFF: command %zu: opcode %02X length %u status %d in the capture, opcode %02X length %u "
                  "status %d in the kernel's record\n",
                  i, a[i].block[0], a[i].length, a[i].status, b[i].block[0], b[i].length, b[i].status);
      ++differences;
    }
  }
  if (a.size() != b.size() || a.empty()) {
    std::printf("USBMON-DIFF: %zu commands in the capture, %zu in the kernel's record\n", a.size(), b.size());
    ++differences;
  }
  return differences;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || (std::strcmp(argv[1], "scanner") != 0 && std::strcmp(argv[1], "drive") != 0)) {
    std::fprintf(stderr, "usage: pelkusb_e2e_usbmon scanner|drive CAPTURE USBMON_TEXT\n");
    return 2;
  }
  std::vector<Transfer> captured, kernel;
  if (!ReadCapture(argv[2], captured)) {
    std::printf("USBMON-DIFF: %s is not a whole capture\n", argv[2]);
    return 1;
  }
  if (!ReadUsbmon(argv[3], kernel)) {
    std::printf("USBMON-DIFF: cannot read %s\n", argv[3]);
    return 1;
  }
  const bool scanner = std::strcmp(argv[1], "scanner") == 0;
  const int differences = scanner ? CompareScanner(captured, kernel) : CompareDrive(captured, kernel);
  std::printf("USBMON: %s: %zu bulk transfer events captured, %zu in the kernel's record, %d differences\n", argv[1],
              captured.size(), kernel.size(), differences);
  return differences == 0 ? 0 : 1;
}
