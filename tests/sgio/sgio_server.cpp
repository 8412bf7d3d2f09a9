// One emulated removable drive for several programs: each program's
// preloaded answerer (sgio_shim.cpp with PELKUSB_SGIO_SERVER set) sends its
// SG_IO requests here, and the drive answers them one at a time, as a real
// drive does, logging each to PELKUSB_SGIO_LOG.
//
//   pelkusb_sgio_server SOCKET   listens on the Unix socket SOCKET (made
//                                anew) until it is terminated
//
// The drive also knows which program (by the peer's process id) holds its
// service lock, which no device of the class does, so that a test can see
// what the host's arbitration lets through:
//   PELKUSB_SGIO_WATCH  a file that gets, when the server is terminated, one
//                       line "grants G foreign F cleared C kills K
//                       slowest-recovery-ms R": locks granted, vendor-data
//                       and remote-call commands from a program that did
//                       not hold the lock, unlocks by a program other than a
//                       live holder, holders killed, and the longest time
//                       from a kill to the next lock granted
//   PELKUSB_SGIO_KILL   "N,M,...": the holder of the lock is killed with
//                       SIGKILL as the drive answers the Nth (Mth, ...)
//                       vendor-data request it gets, counted from 1: inside
//                       its service, before the fetch
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "emulator/command_set.h"
#include "sgio_wire.h"

namespace {

namespace emu = pelk::emu::commands;

std::mutex g_drive;  // the drive takes one command at a time; guards the watch below

struct Watch {
  pid_t holder = 0;
  std::set<unsigned long> killAt;
  std::set<pid_t> killed;
  unsigned long requests = 0;
  bool recovering = false;
  std::chrono::steady_clock::time_point killedAt;
  // Read by the termination handler.
  std::atomic<unsigned long> grants{0}, foreign{0}, cleared{0}, kills{0}, slowestMs{0};
} g_watch;

const char *g_summary = nullptr;

// A program this server killed stays a zombie until the test reaps it.
bool Alive(pid_t pid) { return pid != 0 && g_watch.killed.count(pid) == 0 && ::kill(pid, 0) == 0; }

std::uint32_t Word2(const std::vector<std::uint8_t> &reply) {
  if (reply.size() < 12) return 0;
  return static_cast<std::uint32_t>(reply[8]) | static_cast<std::uint32_t>(reply[9]) << 8 |
         static_cast<std::uint32_t>(reply[10]) << 16 | static_cast<std::uint32_t>(reply[11]) << 24;
}

// Under g_drive.
void Observe(pid_t program, const std::uint8_t *cdb, const std::vector<std::uint8_t> &data, bool answered) {
  if (!answered || cdb[0] != emu::OPCODE_VENDOR) return;
  Watch &watch = g_watch;
  const std::uint8_t group = cdb[10], operation = cdb[11];
  if (group == emu::GROUP_SERVICE && operation == emu::OP_LOCK && Word2(data) != 0) {
    watch.holder = program;
    ++watch.grants;
    if (watch.recovering) {
      watch.recovering = false;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            watch.killedAt).count();
      if (static_cast<unsigned long>(ms) > watch.slowestMs) watch.slowestMs = static_cast<unsigned long>(ms);
    }
  } else if (group == emu::GROUP_SERVICE && operation == emu::OP_UNLOCK) {
    if (watch.holder != 0 && watch.holder != program && Alive(watch.holder)) ++watch.cleared;
    watch.holder = 0;
  } else if (group == emu::GROUP_VENDOR_DATA || group == emu::GROUP_REMOTE_PROC) {
    if (program != watch.holder) ++watch.foreign;
    if (group == emu::GROUP_VENDOR_DATA && operation == 1 && watch.killAt.count(++watch.requests) != 0 &&
        program == watch.holder) {
      ::kill(program, SIGKILL);
      watch.killed.insert(program);
      ++watch.kills;
      watch.recovering = true;
      watch.killedAt = std::chrono::steady_clock::now();
    }
  }
}

void WriteSummary(int) {
  if (g_summary != nullptr) {
    char line[160];
    const int n = std::snprintf(line, sizeof line, "grants %lu foreign %lu cleared %lu kills %lu slowest-recovery-ms %lu\n",
                                g_watch.grants.load(), g_watch.foreign.load(), g_watch.cleared.load(),
                                g_watch.kills.load(), g_watch.slowestMs.load());
    FILE *out = std::fopen(g_summary, "w");
    if (out != nullptr) {
      std::fwrite(line, 1, static_cast<std::size_t>(n), out);
      std::fclose(out);
    }
  }
  ::_exit(0);
}

void Serve(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length);
  const pid_t program = peer.pid;
  const pelk::sgio::Watcher watch = [program](const std::uint8_t *cdb, const std::vector<std::uint8_t> &data,
                                              bool answered) { Observe(program, cdb, data, answered); };
  while (pelk::sgio::ServeOne(connection, g_drive, g_summary != nullptr ? watch : nullptr)) {
  }
  ::close(connection);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pelkusb_sgio_server SOCKET\n");
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "pelkusb_sgio_server: socket path too long\n");
    return 2;
  }
  g_summary = std::getenv("PELKUSB_SGIO_WATCH");
  if (const char *kills = std::getenv("PELKUSB_SGIO_KILL")) {
    for (char *end = nullptr; *kills != '\0'; kills = *end == ',' ? end + 1 : end) {
      g_watch.killAt.insert(std::strtoul(kills, &end, 10));
      if (end == kills) break;
    }
  }
  if (g_summary != nullptr) {
    struct sigaction terminate {};
    terminate.sa_handler = WriteSummary;
    ::sigaction(SIGTERM, &terminate, nullptr);
  }
  std::strcpy(address.sun_path, argv[1]);
  ::unlink(argv[1]);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("pelkusb_sgio_server");
    return 1;
  }
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::thread(Serve, connection).detach();
  }
}
