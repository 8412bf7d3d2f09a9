// One emulated removable drive for several programs: each program's
// preloaded answerer (sgio_shim.cpp with PELKUSB_SGIO_SERVER set) sends its
// SG_IO requests here, and the drive answers them one at a time, as a real
// drive does, logging each to PELKUSB_SGIO_LOG.
//
//   pelkusb_sgio_server SOCKET   listens on the Unix socket SOCKET (made
//                                anew) until it is terminated
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "sgio_wire.h"

namespace {

std::mutex g_drive;  // the drive takes one command at a time

void Serve(int connection) {
  while (pelk::sgio::ServeOne(connection, g_drive)) {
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
  std::strcpy(address.sun_path, argv[1]);
  ::unlink(argv[1]);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0) {
    std::perror("pelkusb_sgio_server");
    return 1;
  }
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::thread(Serve, connection).detach();
  }
}
