// What a user would write instead of the library: the device's vendor
// commands sent by hand, through SG_IO on the drive's SCSI generic node, or
// as Bulk-Only Transport round trips over libusb on the still-image device.
// The guest runs it to prove the gadget on the real stack without the
// library, and as the plain loop the library's memory figures are measured
// against (the same bytes in the same 64 KiB commands).
//
//   pelkusb_e2e_raw sg  [BUS-FILTER]           the removable disk whose INQUIRY vendor is "PELKUSB "
//   pelkusb_e2e_raw usb VID PID [BUS-FILTER]   the still-image device VID:PID
//
// BUS-FILTER: a text the device's sysfs path must contain (e.g. vhci_hcd).
// Prints "  ok ..." / "  FAIL ..." lines, a "RAW-FIGURES: road=... write=MB/s
// read=MB/s" line and "raw: N passed, M failed"; exits 1 on a failure.
#include <dirent.h>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pattern.h"

namespace {

using pelk::e2e::Pattern;
using pelk::e2e::Seconds;

using Cdb = std::array<std::uint8_t, 16>;
constexpr std::uint32_t CHUNK = 65536;
constexpr std::uint32_t FIGURE_BYTES = 4u << 20;
constexpr int FIGURE_PASSES = 3;
constexpr std::uint32_t MEMORY_BASE = 0;
constexpr unsigned TIMEOUT_MS = 15000;

int passed = 0, failed = 0;

void Check(bool ok, const std::string &what) {
  (ok ? passed : failed)++;
  std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
}

Cdb Command(std::uint8_t opcode, std::uint32_t address, std::uint32_t length, std::uint8_t group = 0,
            std::uint8_t operation = 0) {
  Cdb cdb{};
  cdb[0] = opcode;
  cdb[1] = 7;
  for (int i = 0; i < 4; ++i) {
    cdb[2 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    cdb[6 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
  cdb[10] = group;
  cdb[11] = operation;
  return cdb;
}
const Cdb IDENTIFY = Command(0xC5, 0, 4, 0xFF, 2);
Cdb MemoryRead(std::uint32_t address, std::uint32_t length) { return Command(0xC3, address, length); }
Cdb MemoryWrite(std::uint32_t address, std::uint32_t length) { return Command(0xC4, address, length); }

// One road: a command block with its data phase; true when the device
// answered GOOD and moved everything.
class Road {
 public:
  virtual ~Road() = default;
  virtual bool Run(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length) = 0;
  virtual const char *Name() const = 0;
};

void CommonChecks(Road &road) {
  std::uint8_t signature[4] = {};
  Check(road.Run(IDENTIFY, true, signature, 4) && std::memcmp(signature, "PELK", 4) == 0,
        std::string(road.Name()) + ": identify answers PELK");

  // 1 MiB in 64 KiB commands, read back and compared.
  const std::uint32_t total = 1u << 20;
  const std::vector<std::uint8_t> out = Pattern(total, 7);
  std::vector<std::uint8_t> back(total);
  bool ok = true;
  for (std::uint32_t at = 0; at < total && ok; at += CHUNK)
    ok = road.Run(MemoryWrite(MEMORY_BASE + at, CHUNK), false, const_cast<std::uint8_t *>(out.data()) + at, CHUNK);
  for (std::uint32_t at = 0; at < total && ok; at += CHUNK)
    ok = road.Run(MemoryRead(MEMORY_BASE + at, CHUNK), true, back.data() + at, CHUNK);
  Check(ok && back == out, std::string(road.Name()) + ": 1 MiB written and read back in 64 KiB commands");

  // The plain loop the library is measured against: the best of three
  // passes each way.
  const std::vector<std::uint8_t> figure = Pattern(FIGURE_BYTES, 11);
  std::vector<std::uint8_t> figureBack(FIGURE_BYTES);
  double write = 1e9, read = 1e9;
  for (int pass = 0; pass < FIGURE_PASSES && ok; ++pass) {
    double t0 = Seconds();
    for (std::uint32_t at = 0; at < FIGURE_BYTES && ok; at += CHUNK)
      ok = road.Run(MemoryWrite(MEMORY_BASE + at, CHUNK), false, const_cast<std::uint8_t *>(figure.data()) + at, CHUNK);
    write = std::min(write, Seconds() - t0);
    t0 = Seconds();
    for (std::uint32_t at = 0; at < FIGURE_BYTES && ok; at += CHUNK)
      ok = road.Run(MemoryRead(MEMORY_BASE + at, CHUNK), true, figureBack.data() + at, CHUNK);
    read = std::min(read, Seconds() - t0);
    ok = ok && figureBack == figure;
  }
  Check(ok, std::string(road.Name()) + ": 4 MiB figure loop moved every byte");
  if (ok)
    std::printf("RAW-FIGURES: road=%s write=%.2f read=%.2f\n", road.Name(), FIGURE_BYTES / write / 1e6,
                FIGURE_BYTES / read / 1e6);
}

// ---- SG_IO ------------------------------------------------------------------

std::string ReadLine(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  char line[256] = {};
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = 0;
  std::fclose(f);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool FindDisk(const char *filter, std::string &sg, std::string &block) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    DIR *d = opendir("/sys/class/scsi_generic");
    struct dirent *e;
    while (d != nullptr && (e = readdir(d)) != nullptr) {
      const std::string name = e->d_name;
      if (name[0] == '.') continue;
      const std::string device = "/sys/class/scsi_generic/" + name + "/device";
      if (ReadLine(device + "/vendor") != "PELKUSB") continue;
      char real[PATH_MAX];
      if (filter != nullptr && (realpath(device.c_str(), real) == nullptr || std::strstr(real, filter) == nullptr))
        continue;
      DIR *b = opendir((device + "/block").c_str());
      struct dirent *be;
      while (b != nullptr && (be = readdir(b)) != nullptr)
        if (be->d_name[0] != '.') block = be->d_name;
      if (b != nullptr) closedir(b);
      sg = "/dev/" + name;
      if (!block.empty()) {
        closedir(d);
        return true;
      }
    }
    if (d != nullptr) closedir(d);
    usleep(100000);
  }
  return false;
}

class SgRoad : public Road {
 public:
  explicit SgRoad(int fd) : fd_(fd) {}
  const char *Name() const override { return "sg"; }
  bool Run(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length) override {
    Cdb block = cdb;
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = 16;
    h.cmdp = block.data();
    h.dxfer_direction = length == 0 ? SG_DXFER_NONE : dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    h.dxferp = data;
    h.dxfer_len = length;
    h.sbp = sense_;
    h.mx_sb_len = sizeof sense_;
    h.timeout = TIMEOUT_MS;
    if (ioctl(fd_, SG_IO, &h) != 0) return false;
    lastStatus = h.status;
    lastHost = h.host_status;
    return h.status == 0 && h.host_status == 0 && h.driver_status == 0 && h.resid == 0;
  }
  int lastStatus = 0, lastHost = 0;
  std::uint8_t sense_[32] = {};

 private:
  int fd_;
};

int RunSg(const char *filter) {
  std::string sg, block;
  if (!FindDisk(filter, sg, block)) {
    Check(false, "sg: no removable PELKUSB disk appeared within 30 s");
    return 1;
  }
  std::printf("raw: %s is /dev/%s\n", sg.c_str(), block.c_str());
  Check(ReadLine("/sys/block/" + block + "/removable") == "1", "sg: /sys/block/" + block + "/removable is 1");
  const int fd = open(sg.c_str(), O_RDWR | O_NONBLOCK);
  Check(fd >= 0, "sg: open " + sg);
  if (fd < 0) return 1;
  SgRoad road(fd);
  CommonChecks(road);
  // A command the firmware does not know comes back as CHECK CONDITION
  // with its sense, and the next command works.
  std::uint8_t data[8];
  const bool good = road.Run(Command(0xC5, 0, 8, 0x07, 1), true, data, 8);
  Check(!good && road.lastStatus == 2 && (road.sense_[2] & 0x0F) == 5 && road.sense_[12] == 0x20,
        "sg: unknown command: CHECK CONDITION, ILLEGAL REQUEST / INVALID OPCODE");
  std::uint8_t signature[4] = {};
  Check(road.Run(IDENTIFY, true, signature, 4) && std::memcmp(signature, "PELK", 4) == 0,
        "sg: identify after the failed command");
  close(fd);
  return 0;
}

// ---- libusb -----------------------------------------------------------------

class UsbRoad : public Road {
 public:
  UsbRoad(libusb_device_handle *h, std::uint8_t in, std::uint8_t out) : h_(h), in_(in), out_(out) {}
  const char *Name() const override { return "usb"; }
  // One whole command: wrapper, data, status wrapper (after a stall, the
  // halt is cleared and the status read).
  bool Run(const Cdb &cdb, bool dataIn, std::uint8_t *data, std::uint32_t length) override {
    std::uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
    const std::uint32_t tag = ++tag_;
    for (int i = 0; i < 4; ++i) {
      cbw[4 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
      cbw[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    cbw[12] = dataIn ? 0x80 : 0x00;
    cbw[14] = 16;
    std::memcpy(cbw + 15, cdb.data(), 16);
    int n = 0;
    if (libusb_bulk_transfer(h_, out_, cbw, sizeof cbw, &n, TIMEOUT_MS) != 0 || n != 31) return false;
    stalled = false;
    if (length > 0) {
      const int r = libusb_bulk_transfer(h_, dataIn ? in_ : out_, data, static_cast<int>(length), &n, TIMEOUT_MS);
      if (r == LIBUSB_ERROR_PIPE) {
        stalled = true;
        libusb_clear_halt(h_, dataIn ? in_ : out_);
      } else if (r != 0) {
        return false;
      }
    }
    std::uint8_t csw[13] = {};
    int r = libusb_bulk_transfer(h_, in_, csw, sizeof csw, &n, TIMEOUT_MS);
    if (r == LIBUSB_ERROR_PIPE) {
      libusb_clear_halt(h_, in_);
      r = libusb_bulk_transfer(h_, in_, csw, sizeof csw, &n, TIMEOUT_MS);
    }
    if (r != 0 || n != 13 || std::memcmp(csw, "USBS", 4) != 0) return false;
    std::uint32_t got = 0, residue = 0;
    for (int i = 3; i >= 0; --i) got = got << 8 | csw[4 + i], residue = residue << 8 | csw[8 + i];
    status = csw[12];
    return got == tag && status == 0 && residue == 0 && !stalled;
  }
  int status = 0;
  bool stalled = false;

 private:
  libusb_device_handle *h_;
  std::uint8_t in_, out_;
  std::uint32_t tag_ = 0;
};

// A context of its own for each look: without udev (as in the guest) a
// context never hears of a device that arrives after it was made.
libusb_device_handle *OpenUsb(libusb_context **ctx, int vid, int pid, const char *filter) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (libusb_init(ctx) != 0) return nullptr;
    libusb_device **list;
    const ssize_t count = libusb_get_device_list(*ctx, &list);
    libusb_device_handle *h = nullptr;
    for (ssize_t i = 0; i < count && h == nullptr; ++i) {
      libusb_device_descriptor dd;
      if (libusb_get_device_descriptor(list[i], &dd) != 0 || dd.idVendor != vid || dd.idProduct != pid) continue;
      char path[64], real[PATH_MAX] = "";
      std::snprintf(path, sizeof path, "/sys/bus/usb/devices/usb%d", libusb_get_bus_number(list[i]));
      if (realpath(path, real) == nullptr) real[0] = 0;
      if (filter != nullptr && std::strstr(real, filter) == nullptr) continue;
      const int opened = libusb_open(list[i], &h);
      if (opened != 0) {
        h = nullptr;
        if (attempt % 50 == 0) std::printf("raw: %04x:%04x on %s does not open: %s\n", vid, pid, real, libusb_error_name(opened));
      }
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    if (h != nullptr) return h;
    libusb_exit(*ctx);
    *ctx = nullptr;
    usleep(100000);
  }
  return nullptr;
}

int RunUsb(int vid, int pid, const char *filter) {
  libusb_context *ctx = nullptr;
  libusb_device_handle *h = OpenUsb(&ctx, vid, pid, filter);
  Check(h != nullptr, "usb: the still-image device appeared and opened");
  if (h == nullptr) return 1;
  Check(libusb_claim_interface(h, 0) == 0, "usb: interface 0 claimed (no kernel driver holds it)");
  UsbRoad road(h, 0x81, 0x02);

  std::uint8_t lun = 0xEE;
  Check(libusb_control_transfer(h, 0xA1, 0xFE, 0, 0, &lun, 1, TIMEOUT_MS) == 1 && lun == 0,
        "usb: GET MAX LUN answers 0");
  CommonChecks(road);

  // A failed command with a data-in phase: the pipe stalls, the status
  // wrapper says 1, and REQUEST SENSE tells why.
  std::uint8_t data[8];
  Check(!road.Run(Command(0xC5, 0, 8, 0x07, 1), true, data, 8) && road.stalled && road.status == 1,
        "usb: unknown command: data phase stalled, status 1");
  Cdb requestSense{0x03, 0, 0, 0, 18};
  std::uint8_t sense[18] = {};
  Check(road.Run(requestSense, true, sense, 18) && sense[2] == 5 && sense[12] == 0x20,
        "usb: REQUEST SENSE: ILLEGAL REQUEST / INVALID OPCODE");
  Check(libusb_control_transfer(h, 0x21, 0xFF, 0, 0, nullptr, 0, TIMEOUT_MS) == 0 &&
            libusb_clear_halt(h, 0x81) == 0 && libusb_clear_halt(h, 0x02) == 0,
        "usb: bulk-only reset acknowledged, halts cleared");
  std::uint8_t signature[4] = {};
  Check(road.Run(IDENTIFY, true, signature, 4) && std::memcmp(signature, "PELK", 4) == 0,
        "usb: identify after the reset");
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_exit(ctx);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && std::strcmp(argv[1], "sg") == 0) {
    RunSg(argc > 2 ? argv[2] : nullptr);
  } else if (argc >= 4 && std::strcmp(argv[1], "usb") == 0) {
    RunUsb(static_cast<int>(std::strtol(argv[2], nullptr, 16)), static_cast<int>(std::strtol(argv[3], nullptr, 16)),
           argc > 4 ? argv[4] : nullptr);
  } else {
    std::fprintf(stderr, "usage: pelkusb_e2e_raw sg [BUS-FILTER] | usb VID PID [BUS-FILTER]\n");
    return 2;
  }
  std::printf("raw: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
