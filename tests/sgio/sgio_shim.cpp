// A Linux shared object preloaded into a program whose SG_IO requests it
// answers: the Linux backend's own, and Wine's for the Windows build (Wine
// hands IOCTL_SCSI_PASS_THROUGH_DIRECT on a volume handle to SG_IO on the
// file behind it). It answers SG_IO on one marker file with the device
// emulator, as a drive with the maker's firmware would, and passes every
// other ioctl on unchanged.
//
//   PELKUSB_SGIO_DEVICE  the marker file (what dosdevices/e:: points at under
//                        Wine, what PELKUSB_DRIVES maps E: to on Linux); or
//                        several, separated by ':', each a drive of its own
//                        (in this program; the server plays the first)
//   PELKUSB_SGIO_LOG     where each command is appended (sgio_drive.h)
//   PELKUSB_SGIO_SERVER  if set, the Unix socket of a device server
//                        (sgio_server.cpp) that plays the drive for several
//                        programs; the requests go there instead
//
// Without PELKUSB_SGIO_DEVICE it answers nothing itself.
#include <dlfcn.h>
#include <scsi/sg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "sgio_drive.h"
#include "sgio_wire.h"

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn RealIoctl() {
  static IoctlFn const real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return real;
}

// Which marker file fd is open on (0 for the first), or -1 for none.
int MarkerIndex(int fd) {
  const char *paths = std::getenv("PELKUSB_SGIO_DEVICE");
  struct stat opened {};
  if (paths == nullptr || ::fstat(fd, &opened) != 0) return -1;
  const std::string list(paths);
  std::size_t index = 0;
  for (std::size_t start = 0; start <= list.size() && index < pelk::sgio::MAX_DRIVES; ++index) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    struct stat marker {};
    const std::string path = list.substr(start, end - start);
    if (::stat(path.c_str(), &marker) == 0 && marker.st_dev == opened.st_dev && marker.st_ino == opened.st_ino) {
      return static_cast<int>(index);
    }
    start = end + 1;
  }
  return -1;
}

// The request through the device server, over one connection per process
// made at the first request; the server's answer is the drive's.
int ForwardToServer(const char *socketPath, sg_io_hdr_t *request) {
  static std::mutex guard;
  static int connection = -1;
  std::lock_guard<std::mutex> lock(guard);
  if (connection < 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      errno = EIO;
      return -1;
    }
    connection = fd;
  }
  return pelk::sgio::ForwardSgIo(connection, request);
}

int Answer(sg_io_hdr_t *request, int drive) {
  const char *server = std::getenv("PELKUSB_SGIO_SERVER");
  if (server != nullptr && *server != '\0') return ForwardToServer(server, request);
  return pelk::sgio::AnswerSgIo(request, static_cast<std::size_t>(drive));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  if (request == SG_IO) {
    const int drive = MarkerIndex(fd);
    if (drive >= 0) return Answer(static_cast<sg_io_hdr_t *>(argument), drive);
  }
  IoctlFn const real = RealIoctl();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, request, argument);
}
