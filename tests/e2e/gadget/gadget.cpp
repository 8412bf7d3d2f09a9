// A USB device played by the project's device emulator: a userspace
// FunctionFS function (one interface, bulk-in on ep1, bulk-out on ep2) that
// speaks the Bulk-Only Transport on the device side and hands every command
// block to the emulator's BulkOnlyDevice, the same firmware model that the
// simulated platform drives.
//
//   pelkusb_gadget ids FILE DEVICE [--mass-storage]   prints "VENDOR PRODUCT KIND" of the device
//   pelkusb_gadget serve FFS-DIR FILE DEVICE [--mass-storage] [--result PATH] [--kill-holder PIDFILE]
//                                            [--expect-dir DIR] [--udc UDC-FILE UDC-NAME]
//
// FILE is a simulation file, as PELKUSB_SIM reads it; DEVICE names one of
// its devices: a drive letter ("E:") becomes a mass-storage interface
// (08/06/50) with a small medium, so that the kernel's usb-storage binds; a
// still-image index ("scan:0") becomes a still-image interface (06/01/01)
// with that scanner's vendor and product id, which no kernel driver takes;
// --mass-storage serves a scanner's entry (and its bulk-only faults) as
// mass storage instead.
//
// While it serves, the gadget watches the exchange: two services on the
// device at once (a service runs from a granted device lock to its release
// and belongs to one caller, told apart by the vendor-data code or the
// first argument byte of a call that it carries), guarded commands that
// arrive with the lock free, and a bulk-only command that interleaves with
// another (a command wrapper inside a data-out phase); guarded commands that
// arrive with the lock free are the firmware's own count. On SIGTERM it checks
// the memory expectations (files "<hex address>.bin" in --expect-dir) and
// writes one line:
//   GADGET-RESULT: device=scan:0 commands=N resets=N overlaps=N lockfree=N interleaves=N memory=M/N killed=PID
//
// --udc: the configfs file that binds the gadget, and the UDC it binds to;
// a replug fault of the file's device unbinds and binds it again.
//
// --kill-holder: when a call of the procedure "hold" has had its last
// "working" answer, the process whose pid PIDFILE holds is killed with
// SIGKILL right after that command's status wrapper: a holder that dies
// inside the service, with the device idle again.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>
#include <endian.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_platform.h"

namespace {

using pelk::emu::BulkOnlyDevice;

constexpr std::uint32_t CBW_LENGTH = 31;
constexpr std::uint32_t CSW_LENGTH = 13;
constexpr std::uint32_t HIGH_SPEED_PACKET = 512;
constexpr std::uint32_t MEDIUM_BLOCKS = 64;  // 32 KiB of zeros: enough for the kernel's probe
constexpr std::uint32_t MAX_DATA_PHASE = 1u << 20;
constexpr std::uint16_t DRIVE_VENDOR_ID = 0x1234;
constexpr std::uint16_t DRIVE_PRODUCT_ID = 0x5C01;  // outside the still-image table

std::uint32_t Le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "[gadget] %s\n", line);
}

// ---- which device of the file ---------------------------------------------

struct Choice {
  bool drive = false;
  std::string name;  // as given: "E:" or "scan:0"
  std::uint16_t vendorId = DRIVE_VENDOR_ID, productId = DRIVE_PRODUCT_ID;
  pelk::sim::SimDeviceConfig device;
};

bool Choose(const char *file, const char *name, Choice &choice) {
  pelk::sim::SimWorldConfig world;
  std::string error;
  if (!pelk::sim::LoadSimulationFile(file, world, error)) {
    std::fprintf(stderr, "pelkusb_gadget: %s: %s\n", file, error.c_str());
    return false;
  }
  choice.name = name;
  const std::string text(name);
  if (text.size() == 2 && text[1] == ':') {
    for (const auto &drive : world.drives)
      if (drive.letter == text[0] && drive.kind == pelk::emu::DriveKind::Removable) {
        choice.drive = true;
        choice.device = drive.device;
        return true;
      }
  } else if (text.rfind("scan:", 0) == 0) {
    const int index = std::atoi(text.c_str() + 5);
    for (const auto &scanner : world.scanners)
      if (scanner.index == index) {
        choice.vendorId = scanner.vendorId;
        choice.productId = scanner.productId;
        choice.device = scanner.device;
        return true;
      }
  }
  std::fprintf(stderr, "pelkusb_gadget: %s: no removable drive or scanner named %s\n", file, name);
  return false;
}

// ---- descriptors ------------------------------------------------------------

struct EndpointPair {
  usb_interface_descriptor interface;
  usb_endpoint_descriptor_no_audio in;
  usb_endpoint_descriptor_no_audio out;
} __attribute__((packed));

struct Descriptors {
  usb_functionfs_descs_head_v2 header;
  __le32 fullSpeedCount, highSpeedCount;
  EndpointPair fullSpeed, highSpeed;
} __attribute__((packed));

constexpr char INTERFACE_NAME[] = "PelkUSB emulator";
struct Strings {
  usb_functionfs_strings_head header;
  __le16 language;
  char name[sizeof INTERFACE_NAME];
} __attribute__((packed));

static_assert(sizeof(EndpointPair) == 9 + 7 + 7, "interface and two endpoint descriptors");
static_assert(sizeof(Descriptors) == 12 + 8 + 2 * 23, "FunctionFS descriptor block");

void FillPair(EndpointPair &pair, std::uint8_t cls, std::uint8_t sub, std::uint8_t protocol,
              std::uint16_t packet) {
  pair.interface = {};
  pair.interface.bLength = sizeof pair.interface;
  pair.interface.bDescriptorType = USB_DT_INTERFACE;
  pair.interface.bNumEndpoints = 2;
  pair.interface.bInterfaceClass = cls;
  pair.interface.bInterfaceSubClass = sub;
  pair.interface.bInterfaceProtocol = protocol;
  pair.interface.iInterface = 1;
  for (auto *endpoint : {&pair.in, &pair.out}) {
    *endpoint = {};
    endpoint->bLength = sizeof *endpoint;
    endpoint->bDescriptorType = USB_DT_ENDPOINT;
    endpoint->bmAttributes = USB_ENDPOINT_XFER_BULK;
    endpoint->wMaxPacketSize = htole16(packet);
  }
  pair.in.bEndpointAddress = 1 | USB_DIR_IN;
  pair.out.bEndpointAddress = 2 | USB_DIR_OUT;
}

bool WriteDescriptors(int ep0, bool drive) {
  Descriptors d{};
  d.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  d.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  d.header.length = htole32(sizeof d);
  d.fullSpeedCount = htole32(3);
  d.highSpeedCount = htole32(3);
  const std::uint8_t cls = drive ? 0x08 : 0x06, sub = drive ? 0x06 : 0x01, protocol = drive ? 0x50 : 0x01;
  FillPair(d.fullSpeed, cls, sub, protocol, 64);
  FillPair(d.highSpeed, cls, sub, protocol, HIGH_SPEED_PACKET);
  Strings s{};
  s.header.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
  s.header.length = htole32(sizeof s);
  s.header.str_count = htole32(1);
  s.header.lang_count = htole32(1);
  s.language = htole16(0x0409);
  std::memcpy(s.name, INTERFACE_NAME, sizeof INTERFACE_NAME);
  if (write(ep0, &d, sizeof d) != static_cast<ssize_t>(sizeof d)) return false;
  return write(ep0, &s, sizeof s) == static_cast<ssize_t>(sizeof s);
}

// ---- what the gadget watches ------------------------------------------------

constexpr std::uint8_t OP_VENDOR = 0xC5;
constexpr std::uint8_t GROUP_REMOTE_PROC = 0x01;
constexpr std::uint8_t GROUP_VENDOR_DATA = 0x02;
constexpr std::uint8_t GROUP_SERVICE = 0xFF;
constexpr std::uint8_t SERVICE_IS_FINISH = 4;
constexpr std::uint8_t SERVICE_LOCK = 5;
constexpr std::uint8_t SERVICE_UNLOCK = 6;
constexpr std::uint8_t PROC_CALL = 3;

// Milliseconds of the monotonic clock, for the log.
std::string Stamp() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000);
  return text;
}

class Watch {
 public:
  Watch(std::optional<std::uint32_t> holdAddress, std::uint32_t holdPolls)
      : holdAddress_(holdAddress), holdPolls_(holdPolls) {}

  // One whole command as the device saw it; returns true when the holder is
  // to be killed now.
  bool Command(const pelk::emu::Cdb &cdb, const std::uint8_t *dataOut, std::uint32_t outLength,
               const std::uint8_t *dataIn, std::uint32_t inLength) {
    ++commands_;
    if (cdb[0] != OP_VENDOR) return false;
    const std::uint8_t group = cdb[10], operation = cdb[11];
    const bool replied = inLength >= 12;
    const std::uint32_t result = replied ? Le32(dataIn + 8) : 0;
    if (group == GROUP_SERVICE && operation == SERVICE_LOCK && replied && result == 1) {
      owner_.reset();
      inService_ = true;
      if (killed_) Log("%s lock granted", Stamp().c_str());
    } else if (group == GROUP_SERVICE && operation == SERVICE_UNLOCK) {
      if (killed_) Log("%s unlock (service of %03X)", Stamp().c_str(), owner_ ? *owner_ : 0);
      inService_ = false;
      owner_.reset();
    } else if (group == GROUP_VENDOR_DATA || (group == GROUP_REMOTE_PROC && operation == PROC_CALL)) {
      int key = -1;
      if (group == GROUP_VENDOR_DATA) key = cdb[12];
      else if (outLength > 0) key = 0x100 | dataOut[0];
      if (key >= 0) {
        if (owner_ && *owner_ != key) {
          ++overlaps_;
          Log("%s overlap: service of %03X saw a command of %03X", Stamp().c_str(), *owner_, key);
        }
        if (!inService_ && killed_) Log("%s command of %03X outside a service", Stamp().c_str(), key);
        owner_ = key;
      }
    }
    if (holdAddress_ && group == GROUP_REMOTE_PROC && operation == PROC_CALL) {
      const std::uint32_t address = static_cast<std::uint32_t>(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
      if (address == *holdAddress_) holdWorking_ = 0, holding_ = true;
    }
    if (holding_ && group == GROUP_SERVICE && operation == SERVICE_IS_FINISH && replied && result == 0 &&
        ++holdWorking_ == holdPolls_) {
      holding_ = false;
      killed_ = true;  // from here on the service changes are logged
      return true;
    }
    return false;
  }

  void Interleave() { ++interleaves_; }
  void Reset() { ++resets_; }

  std::string Summary() const {
    char text[200];
    std::snprintf(text, sizeof text, "commands=%u resets=%u overlaps=%u interleaves=%u", commands_,
                  resets_.load(), overlaps_, interleaves_);
    return text;
  }

 private:
  std::optional<std::uint32_t> holdAddress_;
  std::uint32_t holdPolls_;
  std::uint32_t holdWorking_ = 0;
  bool holding_ = false;
  bool killed_ = false;
  bool inService_ = false;
  std::optional<int> owner_;
  unsigned commands_ = 0, overlaps_ = 0, interleaves_ = 0;
  std::atomic<unsigned> resets_{0};
};

// ---- the function -------------------------------------------------------------

struct Gadget {
  int ep0 = -1, in = -1, out = -1;
  BulkOnlyDevice *device = nullptr;
  std::unique_ptr<Watch> watch;
  std::string killPidFile;
  std::string udcFile, udcName;  // where a replug fault unbinds and binds the UDC
  std::atomic<bool> enabled{false};
  std::atomic<unsigned> resetGeneration{0};
  std::atomic<unsigned> servedGeneration{0};  // the bulk loop is back at a command wrapper of this one
  pthread_t bulkThread{};
  std::atomic<int> killed{0};
};

Gadget g;

void OnInterrupt(int) {}  // only to end a blocked endpoint transfer

// FunctionFS: a read on an IN endpoint (or a write on an OUT one) halts it.
void Halt(int endpoint, const char *name) {
  std::uint8_t byte = 0;
  const ssize_t r = endpoint == g.in ? read(endpoint, &byte, 1) : write(endpoint, &byte, 1);
  Log("halted %s (%zd, %s)", name, r, r < 0 ? std::strerror(errno) : "");
}

// Ends the command under way and waits (a second at most) until the bulk
// loop is back waiting for a command wrapper: the reset's status stage is
// answered only then. A status wrapper queued after a halted data phase is
// not withdrawn: it waits on bulk-in until the host reads it, as on the
// class's devices.
void AbandonCommand() {
  const unsigned generation = ++g.resetGeneration;
  for (int i = 0; i < 1000 && g.servedGeneration != generation; ++i) {
    pthread_kill(g.bulkThread, SIGUSR1);
    usleep(1000);
  }
}

void *ControlLoop(void *) {
  usb_functionfs_event events[4];
  for (;;) {
    const ssize_t r = read(g.ep0, events, sizeof events);
    if (r < 0) {
      if (errno == EINTR) continue;
      Log("ep0 read: %s", std::strerror(errno));
      return nullptr;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(r) / sizeof events[0]; ++i) {
      const usb_functionfs_event &e = events[i];
      if (e.type == FUNCTIONFS_ENABLE) {
        g.device->Reset();  // a device plugged in again starts with a fresh transport
        g.enabled = true;
        Log("enabled");
      } else if (e.type == FUNCTIONFS_DISABLE || e.type == FUNCTIONFS_UNBIND) {
        g.enabled = false;
        ++g.resetGeneration;
        pthread_kill(g.bulkThread, SIGUSR1);
        Log("disabled");
      } else if (e.type == FUNCTIONFS_SETUP) {
        const usb_ctrlrequest &c = e.u.setup;
        if (c.bRequestType == 0xA1 && c.bRequest == 0xFE) {  // GET MAX LUN
          const std::uint8_t lun = 0;
          if (write(g.ep0, &lun, 1) < 0) Log("max lun reply: %s", std::strerror(errno));
        } else if (c.bRequestType == 0x21 && c.bRequest == 0xFF) {  // bulk-only mass storage reset
          // The command under way is abandoned; a locked-up device does not
          // answer (the request stalls).
          const bool answered = g.device->MassStorageReset();
          g.watch->Reset();
          AbandonCommand();
          if (answered) {
            if (read(g.ep0, nullptr, 0) < 0) Log("reset ack: %s", std::strerror(errno));
          } else if (write(g.ep0, nullptr, 0) < 0) {
          }
          Log("bulk-only reset%s", answered ? "" : " not answered");
        } else if (c.bRequestType & USB_DIR_IN) {
          if (read(g.ep0, nullptr, 0) < 0) {}  // unknown: stall
        } else {
          if (write(g.ep0, nullptr, 0) < 0) {}
        }
      }
    }
  }
}

// One transfer on a bulk endpoint; false when it did not complete (the host
// went away, or a reset abandoned the command). A kept transfer (the status
// wrapper of a halted data phase, already in the pipe) is not abandoned by a
// reset: it stays queued until the host reads it or the function goes away.
bool Transfer(int endpoint, std::uint8_t *data, std::uint32_t length, std::uint32_t *moved, unsigned generation,
              bool kept = false) {
  *moved = 0;
  while (kept || g.resetGeneration == generation) {
    const ssize_t r = endpoint == g.in ? write(endpoint, data, length) : read(endpoint, data, length);
    if (r >= 0) {
      *moved = static_cast<std::uint32_t>(r);
      return true;
    }
    if (errno != EINTR) return false;
  }
  return false;
}

void KillHolder() {
  std::FILE *file = std::fopen(g.killPidFile.c_str(), "r");
  int pid = 0;
  if (file != nullptr) {
    if (std::fscanf(file, "%d", &pid) != 1) pid = 0;
    std::fclose(file);
  }
  if (pid > 1 && kill(pid, SIGKILL) == 0) {
    g.killed = pid;
    Log("killed the holder %d inside its service", pid);
  } else {
    Log("no holder to kill (pid file %s)", g.killPidFile.c_str());
  }
}

// Halts one of the function's pipes where the model halted its own: the
// real pipe stays halted until the host clears it (the UDC answers that
// request itself), so the model's flag is cleared at once.
void HaltLike(BulkOnlyDevice::Pipe pipe) {
  if (pipe == BulkOnlyDevice::Pipe::In) Halt(g.in, "bulk-in");
  else Halt(g.out, "bulk-out");
  g.device->ClearHalt(pipe);
}

// The device unplugged itself (a replug fault): the UDC is unbound and bound
// again, as a cable pulled and pushed back.
void ReplugUdc() {
  if (g.udcFile.empty()) return;
  std::thread([] {
    for (const std::string &value : {std::string("\n"), g.udcName + "\n"}) {
      const int fd = open(g.udcFile.c_str(), O_WRONLY);
      if (fd >= 0) {
        if (write(fd, value.data(), value.size()) < 0) Log("UDC write: %s", std::strerror(errno));
        close(fd);
      }
      usleep(300000);
    }
    Log("replugged");
  }).detach();
}

// The pump: every byte the host writes goes to the model's bulk-out pipe,
// and what the model queues on its bulk-in pipe goes to the host, one
// bulk-only command at a time (wrapper, data, status), as the model's own
// phases run.
// After a halted data phase the status wrapper is queued at once, as the
// class's devices do, and stays queued until the host reads it: the host
// clears the halt and reads it.
void ServeBulk() {
  using Pipe = BulkOnlyDevice::Pipe;
  std::vector<std::uint8_t> cbw(HIGH_SPEED_PACKET), data(MAX_DATA_PHASE), csw(HIGH_SPEED_PACKET);
  for (;;) {
    const unsigned generation = g.resetGeneration;
    g.servedGeneration = generation;
    if (!g.enabled) {
      usleep(5000);
      continue;
    }
    const std::uint32_t replugs = g.device->Fw().Replugs();
    std::uint32_t n = 0, ignored = 0;
    if (!Transfer(g.out, cbw.data(), HIGH_SPEED_PACKET, &n, generation)) {
      usleep(2000);
      continue;
    }
    if (!g.device->BulkOut(cbw.data(), n, &ignored)) {
      if (g.device->Stalled(Pipe::Out)) HaltLike(Pipe::Out);
      if (g.device->Fw().Replugs() != replugs) ReplugUdc();
      Log("command wrapper of %u bytes not taken", n);
      continue;
    }
    if (g.device->Stalled()) {
      // A meaningless command wrapper: both pipes halt until the host's
      // reset recovery.
      Log("invalid command wrapper (%u bytes)", n);
      if (g.device->Stalled(Pipe::In)) HaltLike(Pipe::In);
      if (g.device->Stalled(Pipe::Out)) HaltLike(Pipe::Out);
      continue;
    }
    pelk::emu::Cdb cdb{};
    std::memcpy(cdb.data(), cbw.data() + 15, std::min<std::uint32_t>(cbw[14], 16));
    const std::uint32_t expected = std::min(Le32(cbw.data() + 8), MAX_DATA_PHASE);
    const bool dataIn = (cbw[12] & 0x80) != 0;
    std::uint32_t outLength = 0, inLength = 0;
    bool silent = false, halted = false;
    if (!dataIn && expected > 0) {
      // A zero-length write tells whether the pipe halts for this phase.
      if (!g.device->BulkOut(data.data(), 0, &ignored)) {
        if (g.device->Stalled(Pipe::Out)) HaltLike(Pipe::Out), halted = true;
      } else {
        while (outLength < expected) {
          std::uint32_t got = 0;
          if (!Transfer(g.out, data.data() + outLength, expected - outLength, &got, generation) || got == 0) break;
          if (got == CBW_LENGTH && Le32(data.data() + outLength) == 0x43425355 && expected - outLength != CBW_LENGTH) {
            g.watch->Interleave();
            Log("a command wrapper arrived inside a data-out phase of %u bytes", expected);
          }
          outLength += got;
        }
        if (outLength < expected) continue;  // abandoned by a reset or an unplug
        if (!g.device->BulkOut(data.data(), outLength, &ignored) && g.device->Stalled(Pipe::Out))
          HaltLike(Pipe::Out), halted = true;
      }
    } else if (dataIn && expected > 0) {
      if (g.device->BulkIn(data.data(), expected, &inLength)) {
        std::uint32_t sent = 0;
        if (inLength > 0 && !Transfer(g.in, data.data(), inLength, &sent, generation)) continue;
        // Less than asked, ending on a whole packet: no short packet tells
        // the host the phase is over, so the pipe halts.
        if (inLength < expected && inLength % HIGH_SPEED_PACKET == 0) {
          Halt(g.in, "bulk-in");
          halted = true;
        }
      } else if (g.device->Stalled(Pipe::In)) {
        HaltLike(Pipe::In);
        halted = true;
      } else {
        silent = true;  // the firmware went silent: neither data nor status comes
      }
    }
    if (g.device->Fw().Replugs() != replugs) {
      ReplugUdc();
      continue;
    }
    if (silent) continue;
    std::uint32_t cswLength = 0;
    if (!g.device->BulkIn(csw.data(), CSW_LENGTH, &cswLength)) {
      if (!g.device->Stalled(Pipe::In)) continue;  // silent
      HaltLike(Pipe::In);
      halted = true;
      if (!g.device->BulkIn(csw.data(), CSW_LENGTH, &cswLength)) continue;
    }
    const bool kill = g.watch->Command(cdb, data.data(), outLength, data.data(), inLength);
    std::uint32_t sent = 0;
    if (cswLength > 0 && !Transfer(g.in, csw.data(), cswLength, &sent, generation, halted)) continue;
    if (kill && !g.killPidFile.empty()) KillHolder();
  }
}

// ---- memory expectations ------------------------------------------------------

std::string CheckMemory(const std::string &dir) {
  if (dir.empty()) return "unchecked";
  DIR *d = opendir(dir.c_str());
  unsigned total = 0, matched = 0;
  struct dirent *entry;
  while (d != nullptr && (entry = readdir(d)) != nullptr) {
    const std::string name = entry->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
    const std::uint32_t address = static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 16));
    std::FILE *file = std::fopen((dir + "/" + name).c_str(), "rb");
    if (file == nullptr) continue;
    std::vector<std::uint8_t> expected;
    std::uint8_t chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) expected.insert(expected.end(), chunk, chunk + got);
    std::fclose(file);
    ++total;
    const std::vector<std::uint8_t> actual =
        g.device->Fw().ReadMemory(address, static_cast<std::uint32_t>(expected.size()));
    if (actual == expected) {
      ++matched;
    } else {
      std::size_t at = 0;
      while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
      Log("memory at 0x%08X: first difference at +%zu of %zu bytes", address, at, expected.size());
    }
  }
  if (d != nullptr) closedir(d);
  return std::to_string(matched) + "/" + std::to_string(total);
}

int Usage() {
  std::fprintf(stderr,
               "usage: pelkusb_gadget ids FILE DEVICE [--mass-storage]\n"
               "       pelkusb_gadget serve FFS-DIR FILE DEVICE [--mass-storage] [--result PATH] [--kill-holder PIDFILE] "
               "[--expect-dir DIR] [--udc UDC-FILE UDC-NAME]\n");
  return 2;
}

}  // namespace

// A still-image entry served as mass storage: its bulk-only faults reach the
// kernel's usb-storage, under the drive's ids.
void AsMassStorage(Choice &choice) {
  choice.drive = true;
  choice.vendorId = DRIVE_VENDOR_ID;
  choice.productId = DRIVE_PRODUCT_ID;
}

int main(int argc, char **argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "ids") == 0) {
    Choice choice;
    if (!Choose(argv[2], argv[3], choice)) return 3;
    if (argc == 5 && std::strcmp(argv[4], "--mass-storage") == 0) AsMassStorage(choice);
    else if (argc == 5) return Usage();
    std::printf("0x%04x 0x%04x %s\n", choice.vendorId, choice.productId, choice.drive ? "drive" : "scanner");
    return 0;
  }
  if (argc < 5 || std::strcmp(argv[1], "serve") != 0) return Usage();
  const std::string ffs = argv[2];
  std::string resultPath, expectDir;
  bool massStorage = false;
  for (int i = 5; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--mass-storage") {
      massStorage = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (option == "--result") resultPath = argv[++i];
    else if (option == "--kill-holder") g.killPidFile = argv[++i];
    else if (option == "--expect-dir") expectDir = argv[++i];
    else if (option == "--udc" && i + 2 < argc) g.udcFile = argv[++i], g.udcName = argv[++i];
    else return Usage();
  }
  Choice choice;
  if (!Choose(argv[3], argv[4], choice)) return 3;
  if (massStorage) AsMassStorage(choice);
  setvbuf(stderr, nullptr, _IOLBF, 0);

  // The device is built by the simulation file's own code, stuck cells and
  // all, as the one scanner of a world of its own; a drive gets a medium.
  pelk::sim::SimWorldConfig world;
  pelk::sim::SimScannerConfig scanner;
  scanner.vendorId = choice.vendorId;
  scanner.productId = choice.productId;
  scanner.device = choice.device;
  if (choice.drive) scanner.device.firmware.diskBlocks = MEDIUM_BLOCKS;
  world.scanners.push_back(scanner);
  std::unique_ptr<pelk::sim::SimPlatform> platform = pelk::sim::MakePlatform(world);
  g.device = platform->Devices().Scanner(0);

  std::optional<std::uint32_t> holdAddress;
  std::uint32_t holdPolls = choice.device.firmware.busyPolls;
  for (const auto &procedure : choice.device.firmware.procedures)
    if (procedure.name == "hold") holdAddress = procedure.address, holdPolls += procedure.busyPolls;
  g.watch = std::make_unique<Watch>(holdAddress, holdPolls);

  g.ep0 = open((ffs + "/ep0").c_str(), O_RDWR);
  if (g.ep0 < 0 || !WriteDescriptors(g.ep0, choice.drive)) {
    Log("%s/ep0: %s", ffs.c_str(), std::strerror(errno));
    return 1;
  }
  g.in = open((ffs + "/ep1").c_str(), O_RDWR);
  g.out = open((ffs + "/ep2").c_str(), O_RDWR);
  if (g.in < 0 || g.out < 0) {
    Log("ep1/ep2: %s", std::strerror(errno));
    return 1;
  }

  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterrupt;  // no SA_RESTART: a blocked transfer returns EINTR
  sigaction(SIGUSR1, &interrupt, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // only the main thread takes them, below

  g.bulkThread = pthread_self();
  pthread_t bulk, control;
  pthread_create(&bulk, nullptr, [](void *) -> void * { ServeBulk(); return nullptr; }, nullptr);
  g.bulkThread = bulk;
  pthread_create(&control, nullptr, ControlLoop, nullptr);
  Log("serving %s as %s (%04x:%04x)", choice.name.c_str(), choice.drive ? "mass storage" : "still image",
      choice.vendorId, choice.productId);
  std::printf("GADGET-READY\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  const pelk::emu::Firmware &firmware = g.device->Fw();
  std::string line = "GADGET-RESULT: device=" + choice.name + " " + g.watch->Summary() +
                     " lockfree=" + std::to_string(firmware.Violations().size()) +
                     " memory=" + CheckMemory(expectDir) + " killed=" + std::to_string(g.killed.load());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!resultPath.empty()) {
    std::FILE *file = std::fopen(resultPath.c_str(), "w");
    if (file != nullptr) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }
  _exit(0);  // the serving threads are blocked in transfers; nothing is left to flush
}
