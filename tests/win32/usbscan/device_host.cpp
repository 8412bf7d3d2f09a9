// The device behind the still-image test driver (usbscan_driver.c): a Linux
// program that plays every still-image device of a simulation file with the
// project's emulator, the same BulkOnlyDevice the simulated platform and the
// USB gadget drive, and answers the driver's requests over loopback TCP
// (link_protocol.h).
//
//   pelkusb_device_host PORT-FILE FILE [--listen ADDRESS[:PORT]]
//   pelkusb_device_host PORT-FILE --usb DEVICE [--index N] [--listen ADDRESS[:PORT]]
//
// It listens on a free port of 127.0.0.1 (or where --listen says), writes
// the port number to PORT-FILE and serves until SIGTERM. With --usb it
// plays no emulator: it forwards every request to the real still-image
// device DEVICE on this machine's USB (VID:PID, BUS/ADDRESS as lsusb shows
// them, or a bus-port path), served as index N (0 unless told), through
// libusb (usb_forward.h); its one text command is "stop". A transfer that the device does not
// answer waits out the time limit the driver passes with it
// (IOCTL_SET_TIMEOUT of the handle) and fails as the scanner driver fails
// it; a halted pipe fails its transfers at once until its halt is cleared.
//
// It watches each device's bulk-only commands: a command is open from its
// command wrapper to its status wrapper (or to the reset that abandons it)
// and belongs to the connection, that is the handle, that sent it. A
// transfer of another handle while it is open is counted ("crossed"), a
// command wrapper among them as well ("interleaves").
//
// Test programs send text commands (LINK_CONTROL):
//   load FILE                 a fresh world from FILE; handles of the old
//                             one reach nothing
//   stats INDEX               "commands=N interleaves=N crossed=N resets=N killed=N
//                             takeover_ms=N" (from the kill to a survivor's
//                             first lock command; -1 when none came)
//   kill-holder INDEX POLLS   after the next call of the procedure "hold",
//                             whose first argument word is a token that the
//                             caller's command line ends with, kill that
//                             process with SIGKILL when its POLLS-th finish
//                             query has arrived (its reply and status
//                             wrapper still queued)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_platform.h"
#include "tests/win32/usbscan/link_protocol.h"
#include "tests/win32/usbscan/link_server.h"
#include "tests/win32/usbscan/usb_forward.h"
#include "tests/win32/usbscan/usbscan_codes.h"

namespace {

using namespace pelk::usbscan;
using pelk::emu::BulkOnlyDevice;
using Pipe = BulkOnlyDevice::Pipe;

constexpr std::uint32_t CBW_LENGTH = 31, CSW_LENGTH = 13;
constexpr std::uint8_t OP_VENDOR = 0xC5, GROUP_REMOTE_PROC = 0x01, GROUP_SERVICE = 0xFF;
constexpr std::uint8_t SERVICE_IS_FINISH = 4, SERVICE_LOCK = 5, PROC_CALL = 3;

std::uint32_t Le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One still-image device and what the host has seen on it.
struct Served {
  int index = 0;
  BulkOnlyDevice *device = nullptr;
  std::mutex mutex;  // the fields below
  std::condition_variable cancelled;
  unsigned cancels = 0;  // IOCTL_CANCEL_IO so far: a waiting transfer ends
  long owner = -1;       // the connection whose command is open
  std::array<std::uint8_t, 4> tag{};
  std::string openCommand;  // its opcode, group and operation, for the log
  std::uint32_t openReplugs = 0;  // the device's replugs when it was opened
  unsigned commands = 0, interleaves = 0, crossed = 0, resets = 0, killed = 0;
  // From the kill to the first lock command of a survivor; -1 until then.
  std::chrono::steady_clock::time_point killedAt{};
  long takeoverMs = -1;
  // kill-holder
  bool armed = false, holding = false;
  std::uint32_t holdAddress = 0, holdPolls = 0, pollsSeen = 0;
  std::uint32_t holderToken = 0;
  long holder = -1;  // the connection that called "hold": only its finish queries count
};

struct World {
  std::unique_ptr<pelk::sim::SimPlatform> platform;
  std::map<int, std::unique_ptr<Served>> devices;
};

std::mutex g_worldMutex;
// Old worlds stay alive: a connection of one may still be in a request.
std::vector<std::unique_ptr<World>> g_worlds;
std::vector<int> g_firstIndices;  // what LINK_LIST reports: the devices the driver makes

bool LoadWorld(const std::string &file, std::string &error) {
  pelk::sim::SimWorldConfig config;
  if (!pelk::sim::LoadSimulationFile(file.c_str(), config, error)) return false;
  // The device's waits (delay faults) are the host's real time; the
  // library's clock is its own business.
  config.clock = pelk::sim::ClockMode::Real;
  config.drives.clear();
  auto world = std::make_unique<World>();
  world->platform = pelk::sim::MakePlatform(config);
  for (const auto &scanner : config.scanners) {
    auto served = std::make_unique<Served>();
    served->index = scanner.index;
    served->device = world->platform->Devices().Scanner(scanner.index);
    for (const auto &procedure : scanner.device.firmware.procedures)
      if (procedure.name == "hold") served->holdAddress = procedure.address;
    world->devices[scanner.index] = std::move(served);
  }
  std::lock_guard<std::mutex> lock(g_worldMutex);
  if (g_worlds.empty())
    for (const auto &entry : world->devices) g_firstIndices.push_back(entry.first);
  g_worlds.push_back(std::move(world));
  return true;
}

Served *Current(int index) {
  std::lock_guard<std::mutex> lock(g_worldMutex);
  if (g_worlds.empty()) return nullptr;
  auto found = g_worlds.back()->devices.find(index);
  return found == g_worlds.back()->devices.end() ? nullptr : found->second.get();
}

// The process whose command line ends with the argument TOKEN (a Wine
// program shows its Windows command line there); 0 when none or several do.
int ProcessWithToken(std::uint32_t token) {
  const std::string wanted = std::to_string(token);
  int found = 0, matches = 0;
  DIR *proc = opendir("/proc");
  while (dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 1) continue;
    std::FILE *file = std::fopen(("/proc/" + std::string(entry->d_name) + "/cmdline").c_str(), "rb");
    if (file == nullptr) continue;
    char buffer[4096];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    std::string line(buffer, n);
    for (char &c : line)
      if (c == '\0') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.find("--worker ") == std::string::npos || line.size() < wanted.size() + 1 ||
        line.compare(line.size() - wanted.size() - 1, std::string::npos, " " + wanted) != 0)
      continue;
    found = pid;
    ++matches;
  }
  if (proc != nullptr) closedir(proc);
  return matches == 1 ? found : 0;
}

// One handle of the driver (or one test program's control connection).
class Connection final : public LinkHandler {
 public:
  explicit Connection(long id) : id_(id) {}

  std::uint32_t Answer(const LinkRequest &request, std::uint8_t *data, std::uint32_t &replyLength) override {
    data_ = data;
    return Request(request.op, request.code, request.inLength, request.outLength, request.timeoutMs, replyLength);
  }

 private:
  std::uint32_t Request(std::uint32_t op, std::uint32_t code, std::uint32_t inLength, std::uint32_t outLength,
                        std::uint32_t timeoutMs, std::uint32_t &replyLength) {
    switch (op) {
      case LINK_LIST: {
        std::lock_guard<std::mutex> lock(g_worldMutex);
        for (int index : g_firstIndices) {
          if (replyLength + 4 > outLength) break;
          std::memcpy(&data_[replyLength], &index, 4);
          replyLength += 4;
        }
        return LINK_STATUS_SUCCESS;
      }
      case LINK_OPEN:
        served_ = Current(static_cast<int>(code));
        if (served_ == nullptr) return LINK_STATUS_DEVICE_NOT_CONNECTED;
        replugs_ = served_->device->Fw().Replugs();
        return LINK_STATUS_SUCCESS;
      case LINK_CONTROL:
        return Control(std::string(reinterpret_cast<const char *>(data_), inLength), outLength, replyLength);
    }
    // A device gone from the world, or unplugged and plugged in since this
    // handle was opened, answers nothing on it.
    if (served_ == nullptr || Current(served_->index) != served_ ||
        served_->device->Fw().Replugs() != replugs_)
      return LINK_STATUS_DEVICE_NOT_CONNECTED;
    switch (op) {
      case LINK_WRITE: return Write(inLength, timeoutMs, replyLength);
      case LINK_READ: return Read(outLength, timeoutMs, replyLength);
      case LINK_IOCTL: return Ioctl(code, inLength, outLength, replyLength);
    }
    return LINK_STATUS_INVALID_DEVICE_REQUEST;
  }

  // A command of another handle is open: this transfer would take its bytes
  // or give it this handle's.
  void CheckCrossing(bool commandWrapper) {
    std::lock_guard<std::mutex> lock(served_->mutex);
    // A replug ended the command: the device starts afresh.
    if (served_->device->Fw().Replugs() != served_->openReplugs) served_->owner = -1;
    if (served_->owner < 0 || served_->owner == id_) return;
    ++served_->crossed;
    if (commandWrapper) ++served_->interleaves;
    Log("handle " + std::to_string(id_) + " reached the open command " + served_->openCommand + " of handle " +
        std::to_string(served_->owner) + (commandWrapper ? " with a command wrapper" : ""));
  }

  void Close() {
    std::lock_guard<std::mutex> lock(served_->mutex);
    served_->owner = -1;
  }

  // What a transfer the device did not take ends with.
  std::uint32_t Failed(Pipe pipe, std::uint32_t timeoutMs) {
    if (served_->device->Stalled(pipe)) return LINK_STATUS_UNSUCCESSFUL;
    if (served_->device->Fw().Replugs() != replugs_) return LINK_STATUS_DEVICE_NOT_CONNECTED;
    return Wait(timeoutMs) ? LINK_STATUS_IO_TIMEOUT : LINK_STATUS_CANCELLED;
  }

  // Waits out a time limit; false when a cancel ended the wait first.
  bool Wait(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(served_->mutex);
    const unsigned cancels = served_->cancels;
    const auto until = [&] { return served_->cancels != cancels; };
    if (ms == NO_LIMIT) {
      served_->cancelled.wait(lock, until);
      return false;
    }
    return !served_->cancelled.wait_for(lock, std::chrono::milliseconds(ms), until);
  }

  // A delay fault: the transfer answers that late, or not within its limit.
  bool Delay(Pipe pipe, std::uint32_t timeoutMs) {
    const std::uint32_t ms = served_->device->TakeDelayMs(pipe);
    if (ms == 0) return true;
    if (timeoutMs != NO_LIMIT && ms > timeoutMs) {
      Wait(timeoutMs);
      return false;
    }
    Wait(ms);
    return true;
  }

  std::uint32_t Write(std::uint32_t length, std::uint32_t timeoutMs, std::uint32_t &replyLength) {
    BulkOnlyDevice &device = *served_->device;
    const bool wrapper = length == CBW_LENGTH && std::memcmp(data_, "USBC", 4) == 0;
    CheckCrossing(wrapper);
    if (pendingPid_ && !wrapper && length >= 4) {
      std::lock_guard<std::mutex> lock(served_->mutex);
      served_->holderToken = Le32(data_);
      pendingPid_ = false;
    }
    const std::size_t before = device.CbwCount();
    std::uint32_t written = 0;
    const bool taken = device.BulkOut(data_, length, &written);
    if (device.CbwCount() != before && taken) Opened();
    if (!Delay(Pipe::Out, timeoutMs)) return LINK_STATUS_IO_TIMEOUT;
    if (!taken) return Failed(Pipe::Out, timeoutMs);
    std::memcpy(data_, &written, 4);
    replyLength = 4;
    return LINK_STATUS_SUCCESS;
  }

  // A command wrapper the device took: the command is this handle's until
  // its status wrapper is read.
  void Opened() {
    pelk::emu::Cdb cdb{};
    std::memcpy(cdb.data(), &data_[15], 16);
    const std::uint32_t length = Le32(&data_[8]);
    std::uint32_t kill = 0;
    {
      std::lock_guard<std::mutex> lock(served_->mutex);
      served_->owner = id_;
      served_->openReplugs = served_->device->Fw().Replugs();
      std::memcpy(served_->tag.data(), &data_[4], 4);
      char text[32];
      std::snprintf(text, sizeof text, "%02X/%02X/%02X", cdb[0], cdb[10], cdb[11]);
      served_->openCommand = text;
      ++served_->commands;
      const bool vendor = cdb[0] == OP_VENDOR;
      if (served_->killed > 0 && served_->takeoverMs < 0 && vendor && cdb[10] == GROUP_SERVICE &&
          cdb[11] == SERVICE_LOCK)
        served_->takeoverMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - served_->killedAt)
                                                    .count());
      if (served_->armed && vendor && cdb[10] == GROUP_REMOTE_PROC && cdb[11] == PROC_CALL) {
        const std::uint32_t address = static_cast<std::uint32_t>(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
        if (address == served_->holdAddress && length >= 4) {
          served_->holding = true;
          served_->holder = id_;
          served_->pollsSeen = 0;
          pendingPid_ = true;  // the pid comes with the data phase
        }
      }
      // Other programs' finish queries (their probes of an idle service)
      // are not the holder's.
      if (served_->holding && served_->holder == id_ && vendor && cdb[10] == GROUP_SERVICE &&
          cdb[11] == SERVICE_IS_FINISH && ++served_->pollsSeen == served_->holdPolls) {
        served_->armed = served_->holding = false;
        kill = served_->holderToken;
      }
    }
    if (kill == 0) return;
    const int pid = ProcessWithToken(kill);
    if (pid > 1 && ::kill(pid, SIGKILL) == 0) {
      std::lock_guard<std::mutex> lock(served_->mutex);
      ++served_->killed;
      served_->killedAt = std::chrono::steady_clock::now();
      Log("killed the holder " + std::to_string(pid) + " inside its finish query");
    } else {
      Log("no single process with the token " + std::to_string(kill));
    }
  }

  std::uint32_t Read(std::uint32_t length, std::uint32_t timeoutMs, std::uint32_t &replyLength) {
    BulkOnlyDevice &device = *served_->device;
    CheckCrossing(false);
    std::uint32_t moved = 0;
    const bool answered = device.BulkIn(data_, length, &moved);
    if (!Delay(Pipe::In, timeoutMs)) return LINK_STATUS_IO_TIMEOUT;
    if (!answered) return Failed(Pipe::In, timeoutMs);
    replyLength = moved;
    if (moved == CSW_LENGTH) {
      std::lock_guard<std::mutex> lock(served_->mutex);
      if (std::memcmp(data_, "USBS", 4) == 0 || std::memcmp(&data_[4], served_->tag.data(), 4) == 0)
        served_->owner = -1;
    }
    return LINK_STATUS_SUCCESS;
  }

  std::uint32_t Ioctl(std::uint32_t code, std::uint32_t inLength, std::uint32_t outLength,
                      std::uint32_t &replyLength) {
    BulkOnlyDevice &device = *served_->device;
    switch (code) {
      case IOCTL_GET_DEVICE_DESCRIPTOR: {
        if (outLength < 8) return LINK_STATUS_BUFFER_TOO_SMALL;
        if (!device.DescriptorRequest()) return LINK_STATUS_UNSUCCESSFUL;
        const std::array<std::uint8_t, 8> descriptor = device.Descriptor();
        std::memcpy(data_, descriptor.data(), 8);
        replyLength = 8;
        return LINK_STATUS_SUCCESS;
      }
      case IOCTL_GET_PIPE_CONFIGURATION: {
        // The emulator's two bulk pipes, 512-byte packets.
        if (outLength < kPipeConfigurationSize) return LINK_STATUS_BUFFER_TOO_SMALL;
        replyLength = WritePipeConfiguration({{512, 0x81, 0, 2}, {512, 0x02, 0, 2}}, data_);
        return LINK_STATUS_SUCCESS;
      }
      case IOCTL_RESET_PIPE: {
        if (inLength < 4) return LINK_STATUS_INVALID_PARAMETER;
        const std::uint32_t pipe = Le32(data_);
        bool cleared = true;
        if (pipe == READ_DATA_PIPE || pipe == ALL_PIPE) cleared = device.ClearHalt(Pipe::In) && cleared;
        if (pipe == WRITE_DATA_PIPE || pipe == ALL_PIPE) cleared = device.ClearHalt(Pipe::Out) && cleared;
        if (pipe < READ_DATA_PIPE || pipe > ALL_PIPE) return LINK_STATUS_INVALID_PARAMETER;
        return cleared ? LINK_STATUS_SUCCESS : LINK_STATUS_UNSUCCESSFUL;
      }
      case IOCTL_CANCEL_IO: {
        std::lock_guard<std::mutex> lock(served_->mutex);
        ++served_->cancels;
        served_->cancelled.notify_all();
        return LINK_STATUS_SUCCESS;
      }
      case IOCTL_SEND_USB_REQUEST: {
        LINK_USB_REQUEST request{};
        if (inLength < sizeof request) return LINK_STATUS_INVALID_PARAMETER;
        std::memcpy(&request, data_, sizeof request);
        if (request.request_type == 0x21 && request.request == 0xFF && request.length == 0) {
          // The class's bulk-only mass storage reset: the open command is
          // abandoned. A locked-up device does not answer (the request stalls).
          const bool answered = device.MassStorageReset();
          {
            std::lock_guard<std::mutex> lock(served_->mutex);
            ++served_->resets;
          }
          Close();
          return answered ? LINK_STATUS_SUCCESS : LINK_STATUS_UNSUCCESSFUL;
        }
        if (request.request_type == 0xA1 && request.request == 0xFE && request.direction_in && request.length >= 1) {
          data_[0] = 0;  // GET MAX LUN: one logical unit
          replyLength = 1;
          return LINK_STATUS_SUCCESS;
        }
        return LINK_STATUS_UNSUCCESSFUL;  // an unknown request stalls
      }
    }
    return LINK_STATUS_INVALID_DEVICE_REQUEST;
  }

  std::uint32_t Control(const std::string &text, std::uint32_t outLength, std::uint32_t &replyLength) {
    std::istringstream in(text);
    std::string verb, answer;
    in >> verb;
    if (verb == "load") {
      std::string file, error;
      std::getline(in >> std::ws, file);
      answer = LoadWorld(file, error) ? "ok" : "error: " + error;
    } else if (verb == "stats" || verb == "kill-holder") {
      int index = -1;
      in >> index;
      Served *served = Current(index);
      if (served == nullptr) {
        answer = "error: no device " + std::to_string(index);
      } else if (verb == "stats") {
        std::lock_guard<std::mutex> lock(served->mutex);
        answer = "commands=" + std::to_string(served->commands) + " interleaves=" +
                 std::to_string(served->interleaves) + " crossed=" + std::to_string(served->crossed) +
                 " resets=" + std::to_string(served->resets) + " killed=" + std::to_string(served->killed) +
                 " takeover_ms=" + std::to_string(served->takeoverMs);
      } else {
        std::lock_guard<std::mutex> lock(served->mutex);
        in >> served->holdPolls;
        served->armed = served->holdAddress != 0 && served->holdPolls > 0;
        served->holding = false;
        answer = served->armed ? "ok" : "error: no procedure \"hold\" or no polls";
      }
    } else {
      answer = "error: unknown command";
    }
    replyLength = std::min<std::uint32_t>(static_cast<std::uint32_t>(answer.size()), outLength);
    std::memcpy(data_, answer.data(), replyLength);
    return LINK_STATUS_SUCCESS;
  }

  long id_;
  std::uint8_t *data_ = nullptr;  // the request's input, then its reply
  Served *served_ = nullptr;
  std::uint32_t replugs_ = 0;
  bool pendingPid_ = false;  // a call of "hold" was taken: its data phase carries the pid
};

}  // namespace


namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: pelkusb_device_host PORT-FILE SIMULATION-FILE [--listen ADDRESS[:PORT]]\n"
               "       pelkusb_device_host PORT-FILE --usb VID:PID|BUS/ADDRESS|BUS-PORTS [--index N] "
               "[--listen ADDRESS[:PORT]]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return Usage();
  std::string address = "127.0.0.1", usb, file;
  long port = 0, index = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const bool valued = option == "--listen" || option == "--usb" || option == "--index";
    if (valued && i + 1 == argc) return Usage();
    char *end = nullptr;
    if (option == "--listen") {
      address = argv[++i];
      const std::size_t colon = address.find(':');
      if (colon != std::string::npos) {
        port = std::strtol(address.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || port < 0 || port > 65535) return Usage();
        address.resize(colon);
      }
    } else if (option == "--usb") {
      usb = argv[++i];
    } else if (option == "--index") {
      index = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || index < 0 || index > 999) return Usage();
    } else if (file.empty() && option.compare(0, 2, "--") != 0) {
      file = option;
    } else {
      return Usage();
    }
  }
  if (usb.empty() == file.empty()) return Usage();
  std::string error;
  HandlerMaker makeHandler;
  if (!usb.empty()) {
    std::shared_ptr<UsbForward> forward = OpenUsbForward(usb, error);
    if (forward == nullptr) {
      std::fprintf(stderr, "pelkusb_device_host: %s: %s\n", usb.c_str(), error.c_str());
      return 3;
    }
    makeHandler = [forward, index](long) { return MakeForwardHandler(forward, static_cast<int>(index)); };
  } else {
    if (!LoadWorld(file, error)) {
      std::fprintf(stderr, "pelkusb_device_host: %s\n", error.c_str());
      return 3;
    }
    Log("playing " + file);
    makeHandler = [](long id) -> std::unique_ptr<LinkHandler> { return std::make_unique<Connection>(id); };
  }
  return ServeLink(address, static_cast<std::uint16_t>(port), argv[1], makeHandler);
}
