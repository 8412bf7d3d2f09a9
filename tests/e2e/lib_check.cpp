// The library's checks in the end-to-end guest: a program of the user's
// kind, through the twelve exports of the shipped libpelkusb.so only, on the
// one device the gadget presents (a removable drive or a still-image device).
//
//   pelkusb_e2e_lib basic ROAD EXPECT-DIR      enumerate, connect, identify, timeouts, vendor
//                                              data, 1 MiB of memory at an unaligned address,
//                                              procedures; the memory written is left in
//                                              EXPECT-DIR for the gadget to compare with its own
//   pelkusb_e2e_lib many ROAD N PIDFILE        N workers at once, then a holder of the service
//                                              that the gadget kills inside it while N workers
//                                              wait for the service (its pid in
//                                              PIDFILE); each a process of its own
//   pelkusb_e2e_lib figures ROAD               MemoryWrite and MemoryRead of 4 MiB, timed
//   pelkusb_e2e_lib exchange ROAD              one exchange of each kind (memory outside the
//                                              device's included), for the wire log and trace
//                                              that are compared with the simulated one
//   pelkusb_e2e_lib fault ROAD FAULT [UDC-FILE UDC-NAME]
//                                              one injected fault (signature, no_answer,
//                                              check_condition, stall_in, csw_wrong_tag,
//                                              csw_bad_signature, replug, or unplug: the UDC
//                                              unbound between two commands)
//   pelkusb_e2e_lib worker ROAD ID ROUNDS [MARK-FILE]   (started by many)
//   pelkusb_e2e_lib holder ROAD PIDFILE        (started by many)
//   pelkusb_e2e_lib clock [TIME]               the wall clock in ms since 1970, now or at a
//                                              time of pelkusb monitor ("...T17:40:01.123Z"),
//                                              for the delays of the tool's waits
//   pelkusb_e2e_lib uevents                    until killed, one line per kernel uevent as it
//                                              comes: "MS ACTION SUBSYSTEM DEVPATH"
//
// ROAD is "drive" or "scanner". Prints "  ok ..." / "  FAIL ..." lines and
// exits 1 on a failure.
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "pattern.h"

namespace {

using pelk::e2e::Pattern;
using pelk::e2e::Seconds;

constexpr std::uint32_t SCANNER_ID = 256;
constexpr std::uint32_t ECHO_ADDRESS = 0x00100000;
constexpr std::uint32_t CHECKSUM_ADDRESS = 0x00100100;
constexpr std::uint32_t FIGURE_BYTES = 4u << 20;
constexpr int FIGURE_PASSES = 3;

int failures = 0;

bool Check(bool ok, const std::string &what) {
  if (!ok) ++failures;
  std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  return ok;
}

bool IsDrive(const char *road) { return std::strcmp(road, "drive") == 0; }

int32_t Collect(void *context, int32_t id) {
  static_cast<std::vector<int32_t> *>(context)->push_back(id);
  return 1;
}

// The road's one device, connected; 0 when there is none.
int32_t Connect(const char *road) {
  const int32_t id = PelkUSB_GetFirstAvailableDevice();
  const bool right = IsDrive(road) ? (id >= 1 && id <= 26) : id == static_cast<int32_t>(SCANNER_ID);
  if (!right || PelkUSB_ConnectToDevice(id) != 1) return 0;
  return id;
}

int Basic(const char *road, const std::string &expectDir) {
  std::vector<int32_t> ids;
  Check(PelkUSB_EnumAvailableDevice(&ids, Collect) == 1 && ids.size() == 1, "enumeration reports one device");
  const int32_t first = PelkUSB_GetFirstAvailableDevice();
  if (!Check(IsDrive(road) ? first >= 1 && first <= 26 : first == static_cast<int32_t>(SCANNER_ID),
             "the first available device is the " + std::string(road) + " (" + std::to_string(first) + ")"))
    return 1;
  if (!ids.empty()) Check(ids[0] == first, "the enumeration reported it");
  if (!Check(PelkUSB_ConnectToDevice(first) == 1, "connect")) return 1;
  Check(PelkUSB_ConnectIsAvailable(first) == 1, "the connected device identifies");

  Check(PelkUSB_Cfg_DeviceTimeOutGet(first) == 15, "timeout 15 s at load");
  Check(PelkUSB_Cfg_DeviceTimeOutSet(first, 7) == 1 && PelkUSB_Cfg_DeviceTimeOutGet(first) == 7,
        "timeout set to 7 s");
  PelkUSB_Cfg_DeviceTimeOutSet(first, 15);

  const std::vector<std::uint8_t> block = Pattern(4096, 3);
  std::vector<std::uint8_t> back(4096);
  Check(PelkUSB_VenderCmd_SetData(first, 0x21, block.data(), 4096) == 1 &&
            PelkUSB_VenderCmd_GetData(first, 0x21, back.data(), 4096) == 1 && back == block,
        "vendor data set and got back (4096 bytes, code 0x21)");

  // Unaligned at both ends, across many 64 KiB commands.
  const std::uint32_t address = 0x00010003, length = (1u << 20) + 5;
  const std::vector<std::uint8_t> out = Pattern(length, 5);
  std::vector<std::uint8_t> in(length);
  const bool wrote = PelkUSB_MemoryWrite(first, address, length, out.data()) == 1;
  Check(wrote && PelkUSB_MemoryRead(first, address, length, in.data()) == 1 && in == out,
        "1 MiB + 5 bytes of memory at 0x00010003 written and read back");
  if (wrote) {
    char name[64];
    std::snprintf(name, sizeof name, "/%08X.bin", address);
    std::FILE *file = std::fopen((expectDir + name).c_str(), "wb");
    if (file != nullptr) {
      std::fwrite(out.data(), 1, out.size(), file);
      std::fclose(file);
    }
  }

  Check(PelkUSB_GetProcAddress(first, "checksum") == CHECKSUM_ADDRESS, "procedure checksum looked up");
  Check(PelkUSB_GetProcAddress(first, "no-such-procedure") == 0, "an unknown procedure answers 0");
  std::uint8_t args[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Check(PelkUSB_Call(first, CHECKSUM_ADDRESS, args, sizeof args) == 1 && args[0] == 36 && args[1] == 0,
        "checksum called: 36");
  Check(PelkUSB_ConnectIsAvailable(first) == 1, "still available at the end");
  return failures == 0 ? 0 : 1;
}

// The wall clock, as file times are.
double WallSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

bool Exists(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// Vendor data and calls of its own (code and first argument byte 0x40 + id,
// so that the gadget tells the services apart), for a number of rounds;
// MARK-FILE (if given) is made once the first service (a vendor data set)
// is done.
int Worker(const char *road, int id, int rounds, const char *markFile) {
  const int32_t device = Connect(road);
  if (device == 0) {
    std::printf("worker %d: no device\n", id);
    return 1;
  }
  const std::uint8_t code = static_cast<std::uint8_t>(0x40 + id);
  int bad = 0;
  const double start = Seconds();
  for (int round = 0; round < rounds; ++round) {
    const std::vector<std::uint8_t> block = Pattern(512, static_cast<std::uint32_t>(id * 1000 + round));
    std::vector<std::uint8_t> back(512);
    const bool set = PelkUSB_VenderCmd_SetData(device, code, block.data(), 512) == 1;
    if (round == 0 && set && markFile != nullptr) {
      if (std::FILE *f = std::fopen(markFile, "w")) std::fclose(f);
    }
    if (!set || PelkUSB_VenderCmd_GetData(device, code, back.data(), 512) != 1 || back != block) {
      ++bad;
      std::printf("worker %d: round %d: vendor data lost or corrupted\n", id, round);
    }
    std::vector<std::uint8_t> args = Pattern(64, static_cast<std::uint32_t>(id * 7000 + round));
    args[0] = code;
    const std::vector<std::uint8_t> sent = args;
    if (PelkUSB_GetProcAddress(device, "echo") != ECHO_ADDRESS ||
        PelkUSB_Call(device, ECHO_ADDRESS, args.data(), 64) != 1 || args != sent) {
      ++bad;
      std::printf("worker %d: round %d: call lost or corrupted\n", id, round);
    }
  }
  std::printf("worker %d: %d rounds, %d bad, %.1f s\n", id, rounds, bad, Seconds() - start);
  return bad == 0 ? 0 : 1;
}

int Holder(const char *road, const char *pidFile) {
  const int32_t device = Connect(road);
  if (device == 0) return 1;
  const std::uint32_t hold = PelkUSB_GetProcAddress(device, "hold");
  std::FILE *file = std::fopen(pidFile, "w");
  if (file == nullptr) return 1;
  std::fprintf(file, "%d\n", static_cast<int>(getpid()));
  std::fclose(file);
  std::uint8_t args[16] = {0x7F};
  PelkUSB_Call(device, hold, args, sizeof args);  // the gadget kills this process inside the call
  std::printf("holder: the call returned; it should have been killed inside it\n");
  return 3;
}

pid_t Spawn(const char *self, std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(self));
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  return pid;
}

bool WaitFor(const std::string &path, double seconds) {
  for (const double start = Seconds(); Seconds() - start < seconds; usleep(50000))
    if (Exists(path.c_str())) return true;
  return false;
}

int WaitAll(const std::vector<pid_t> &workers) {
  int good = 0;
  for (pid_t worker : workers) {
    int status = 0;
    waitpid(worker, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++good;
  }
  return good;
}

// Several programs on one device: first `count` workers at once; then a
// holder of the service that the gadget kills inside it, with all `count`
// workers waiting for the service. The event knows its holder: the first
// worker in line meets the death at once, takes the service over and
// clears the dead holder's device lock, and the others follow one at a
// time.
int Many(const char *self, const char *road, int count, const char *pidFile) {
  // This process keeps the device's event alive for the others, as a
  // long-running program of the bench would.
  const int32_t device = Connect(road);
  if (!Check(device != 0, std::string("the parent connected the ") + road)) return 1;
  std::vector<pid_t> workers;
  for (int i = 0; i < count; ++i) workers.push_back(Spawn(self, {"worker", road, std::to_string(i), "5"}));
  int good = WaitAll(workers);
  Check(good == count, std::to_string(good) + " of " + std::to_string(count) +
                           " workers at once: 5 rounds each, nothing lost or corrupted");

  const std::string mark = std::string(pidFile) + ".in";
  std::remove(pidFile);
  std::remove(mark.c_str());
  const pid_t holder = Spawn(self, {"holder", road, pidFile});
  WaitFor(pidFile, 60);
  usleep(200000);  // the holder is inside its call
  // They come to the service at different moments, as programs do, and are
  // served in that order.
  // The holder's death is looked for every 5 ms meanwhile (left as a
  // zombie, so the first worker's mark can be timed from it).
  double diedAt = 0;
  auto look = [&diedAt, holder] {
    siginfo_t info{};
    if (diedAt == 0 && waitid(P_PID, holder, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == holder)
      diedAt = WallSeconds();
  };
  workers.clear();
  for (int i = 0; i < count; ++i) {
    workers.push_back(Spawn(self, {"worker", road, std::to_string(i), "3", mark}));
    for (int step = 0; step < 60; ++step, usleep(5000)) look();
  }
  for (int step = 0; step < 24000 && diedAt == 0; ++step, usleep(5000)) look();
  int status = 0;
  waitpid(holder, &status, 0);
  Check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the holder was killed with SIGKILL inside its service");
  const bool in = WaitFor(mark, 120);
  struct stat marked {};
  const double after = in && stat(mark.c_str(), &marked) == 0
                           ? static_cast<double>(marked.st_mtim.tv_sec) + marked.st_mtim.tv_nsec / 1e9 - diedAt
                           : 1e9;
  // Within 2 s under the emulated CPU: the survivor's own commands of that
  // first service (taking over, clearing the lock, the set, the close) take
  // most of it on the slowest road (the still-image device over USB/IP).
  Check(in && after <= 2.0, "a waiting worker's first service ended " +
                                std::to_string(static_cast<int>(after * 1000)) + " ms after the holder died");
  good = WaitAll(workers);
  Check(good == count, std::to_string(good) + " of " + std::to_string(count) +
                           " workers waiting when the holder died: 3 rounds each, nothing lost or corrupted");
  return failures == 0 ? 0 : 1;
}

int Figures(const char *road) {
  const int32_t device = Connect(road);
  if (!Check(device != 0, "connect")) return 1;
  // The best of three passes each way, as the plain loop takes its own.
  const std::vector<std::uint8_t> out = Pattern(FIGURE_BYTES, 11);
  std::vector<std::uint8_t> in(FIGURE_BYTES);
  double write = 1e9, readTime = 1e9;
  bool ok = true;
  for (int pass = 0; pass < FIGURE_PASSES && ok; ++pass) {
    double t0 = Seconds();
    ok = PelkUSB_MemoryWrite(device, 0, FIGURE_BYTES, out.data()) == 1;
    write = std::min(write, Seconds() - t0);
    t0 = Seconds();
    ok = ok && PelkUSB_MemoryRead(device, 0, FIGURE_BYTES, in.data()) == 1 && in == out;
    readTime = std::min(readTime, Seconds() - t0);
  }
  if (!Check(ok, "4 MiB written and read back through MemoryWrite / MemoryRead")) return 1;
  std::printf("LIB-FIGURES: road=%s write=%.2f read=%.2f\n", IsDrive(road) ? "sg" : "usb",
              FIGURE_BYTES / write / 1e6, FIGURE_BYTES / readTime / 1e6);
  return 0;
}

// One exchange of every kind, on the road's device named directly (no
// enumeration, which would look at every device the platform has): its wire
// log and trace are compared with the simulated platform's for the same
// exchange.
// Memory outside the device's (4 MiB in the guest's device file) is
// refused; on the still-image road the device halts the data phase's pipe
// and still sends its status wrapper. Each time the next command works.
void OutsideMemory(int32_t device) {
  constexpr std::uint32_t MEMORY_END = 0x00400000;
  std::uint8_t bytes[16] = {};
  for (int round = 0; round < 2; ++round) {
    Check(PelkUSB_MemoryRead(device, MEMORY_END - 8, sizeof bytes, bytes) == 0, "a read across the end of memory fails");
    Check(PelkUSB_ConnectIsAvailable(device) == 1, "the next command works");
    Check(PelkUSB_MemoryWrite(device, MEMORY_END - 8, sizeof bytes, bytes) == 0,
          "a write across the end of memory fails");
    std::uint8_t in[9] = {};
    Check(PelkUSB_MemoryRead(device, 0x2001, sizeof in, in) == 1 && in[0] == 9 && in[8] == 1,
          "the next command works");
  }
}

int Exchange(const char *road) {
  const int32_t device = IsDrive(road) ? 'D' - 64 : static_cast<int32_t>(SCANNER_ID);
  if (!Check(PelkUSB_ConnectToDevice(device) == 1, "connect")) return 1;
  Check(PelkUSB_ConnectIsAvailable(device) == 1, "identify");
  std::uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, back[16] = {};
  Check(PelkUSB_VenderCmd_SetData(device, 0x22, block, sizeof block) == 1 &&
            PelkUSB_VenderCmd_GetData(device, 0x22, back, sizeof back) == 1 && std::memcmp(block, back, 16) == 0,
        "vendor data");
  std::uint8_t out[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1}, in[9] = {};
  Check(PelkUSB_MemoryWrite(device, 0x2001, sizeof out, out) == 1 &&
            PelkUSB_MemoryRead(device, 0x2001, sizeof in, in) == 1 && std::memcmp(out, in, 9) == 0,
        "memory at an unaligned address");
  OutsideMemory(device);
  const std::uint32_t echo = PelkUSB_GetProcAddress(device, "echo");
  std::uint8_t args[8] = {0xA0, 1, 2, 3, 4, 5, 6, 7};
  Check(echo == ECHO_ADDRESS && PelkUSB_Call(device, echo, args, sizeof args) == 1 && args[0] == 0xA0,
        "procedure looked up and called");
  return failures == 0 ? 0 : 1;
}

// Writes a value to the configfs file that binds the gadget to its UDC:
// "" unplugs the device, the UDC's name plugs it in again.
bool WriteUdc(const char *file, const char *value) {
  std::FILE *f = std::fopen(file, "w");
  if (f == nullptr) return false;
  const bool ok = std::fprintf(f, "%s\n", value) > 0;
  return std::fclose(f) == 0 && ok;
}

// Connects again until the device answers, for a device that was away.
bool ConnectAgain(int32_t device) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (PelkUSB_ConnectToDevice(device) == 1 && PelkUSB_ConnectIsAvailable(device) == 1) return true;
    usleep(200000);
  }
  return false;
}

// One injected fault (the simulation file the gadget reads arms it at the
// second memory read, or at the identify command): the library's result for
// the command it strikes, then the next command once the device recovers.
// "any" results are those of the mass-storage road, where the kernel turns a
// bad status wrapper into a reset of its own: they are printed, not judged.
int Fault(const char *road, const std::string &fault, const char *udcFile, const char *udcName) {
  const int32_t device = IsDrive(road) ? 'D' - 64 : static_cast<int32_t>(SCANNER_ID);
  const bool bulkFault = fault.rfind("csw_", 0) == 0;
  if (fault == "signature") {
    if (IsDrive(road)) {
      Check(PelkUSB_ConnectToDevice(device) == 0, "a drive that answers another signature is not connected");
      Check(PelkUSB_ConnectToDevice(device) == 1 && PelkUSB_ConnectIsAvailable(device) == 1,
            "the next connect, answered with PELK, connects");
    } else {
      Check(PelkUSB_ConnectToDevice(device) == 1, "the still-image device connects by its ids");
      Check(PelkUSB_ConnectIsAvailable(device) == 0, "another signature: not available");
      Check(PelkUSB_ConnectIsAvailable(device) == 1, "the next identify answers PELK: available");
    }
    return failures == 0 ? 0 : 1;
  }
  if (!Check(PelkUSB_ConnectToDevice(device) == 1, "connect")) return 1;
  PelkUSB_Cfg_DeviceTimeOutSet(device, 2);  // a drive that does not answer fails after 2 s
  std::uint8_t buffer[64];
  Check(PelkUSB_MemoryRead(device, 0x3000, sizeof buffer, buffer) == 1, "the first memory read");
  if (fault == "unplug") {
    Check(udcFile != nullptr && WriteUdc(udcFile, ""), "unplugged (the UDC unbound)");
    usleep(500000);
  }
  const double t0 = Seconds();
  const int32_t result = PelkUSB_MemoryRead(device, 0x3000, sizeof buffer, buffer);
  const double took = Seconds() - t0;
  char what[160];
  std::snprintf(what, sizeof what, "%s: the struck memory read answers %d after %.1f s", fault.c_str(), result, took);
  if (IsDrive(road) && bulkFault) std::printf("  note (mass-storage road) %s\n", what);
  else Check(result == 0, what);
  if (fault == "unplug") Check(WriteUdc(udcFile, udcName), "plugged in again (the UDC bound)");
  bool next = PelkUSB_MemoryRead(device, 0x3000, sizeof buffer, buffer) == 1;
  if (!next && (fault == "replug" || fault == "unplug" || fault == "no_answer" || IsDrive(road))) {
    // A device that went away, or that the kernel reset, is connected again.
    next = ConnectAgain(device) && PelkUSB_MemoryRead(device, 0x3000, sizeof buffer, buffer) == 1;
  }
  Check(next, "the next memory read after the device recovered works");
  return failures == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: pelkusb_e2e_lib basic|many|figures|worker|holder ROAD ...\n");
  return 2;
}

long long NowMs();

// The wall clock in milliseconds since 1970: now, or at a monitor's time.
int Clock(const char *time) {
  if (time == nullptr) {
    std::printf("%lld\n", NowMs());
    return 0;
  }
  std::tm parts{};
  int ms = 0;
  if (std::sscanf(time, "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                  &parts.tm_min, &parts.tm_sec, &ms) != 7) {
    return Usage();
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  std::printf("%lld\n", static_cast<long long>(timegm(&parts)) * 1000 + ms);
  return 0;
}

long long NowMs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The kernel's uevents as they come, each stamped with the wall clock.
int Uevents() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return 1;
  char message[8192];
  for (;;) {
    const ssize_t got = recv(fd, message, sizeof message - 1, 0);
    if (got <= 0) continue;
    message[got] = '\0';
    std::string action, subsystem, path;
    for (ssize_t at = 0; at < got;) {
      const std::string field(message + at);
      if (field.rfind("ACTION=", 0) == 0) action = field.substr(7);
      if (field.rfind("SUBSYSTEM=", 0) == 0) subsystem = field.substr(10);
      if (field.rfind("DEVPATH=", 0) == 0) path = field.substr(8);
      at += static_cast<ssize_t>(field.size()) + 1;
    }
    std::printf("%lld %s %s %s\n", NowMs(), action.c_str(), subsystem.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && std::strcmp(argv[1], "clock") == 0 && argc <= 3) return Clock(argc == 3 ? argv[2] : nullptr);
  if (argc == 2 && std::strcmp(argv[1], "uevents") == 0) return Uevents();
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const char *road = argv[2];
  if (!IsDrive(road) && std::strcmp(road, "scanner") != 0) return Usage();
  if (command == "basic" && argc == 4) return Basic(road, argv[3]);
  if (command == "many" && argc == 5) return Many("/proc/self/exe", road, std::atoi(argv[3]), argv[4]);
  if (command == "figures" && argc == 3) return Figures(road);
  if (command == "exchange" && argc == 3) return Exchange(road);
  if (command == "fault" && (argc == 4 || argc == 6))
    return Fault(road, argv[3], argc == 6 ? argv[4] : nullptr, argc == 6 ? argv[5] : nullptr);
  if (command == "worker" && (argc == 5 || argc == 6))
    return Worker(road, std::atoi(argv[3]), std::atoi(argv[4]), argc == 6 ? argv[5] : nullptr);
  if (command == "holder" && argc == 4) return Holder(road, argv[3]);
  return Usage();
}
