// Linux: the kernel's uevents, read from a netlink socket. Block devices
// (a drive) and USB devices (a still-image device) are announced there as
// soon as the kernel has them, before any daemon has seen them, and without
// one running.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "notices.h"

namespace pelkusb {

struct DeviceNotices::Impl {
  int fd = -1;
};

DeviceNotices::DeviceNotices() : impl_(std::make_unique<Impl>()) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own group
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return;
  }
  impl_->fd = fd;
}

DeviceNotices::~DeviceNotices() {
  if (impl_->fd >= 0) close(impl_->fd);
}

bool DeviceNotices::Listening() const { return impl_->fd >= 0; }

namespace {

// Whether one uevent ("ACTION@DEVPATH\0KEY=VALUE\0...") adds or removes a
// block or USB device.
bool Matters(const char *message, std::size_t size) {
  bool plugged = false;
  bool kind = false;
  for (std::size_t at = 0; at < size;) {
    const char *field = message + at;
    const std::size_t length = strnlen(field, size - at);
    const std::string_view text(field, length);
    if (text == "ACTION=add" || text == "ACTION=remove" || text == "ACTION=bind" || text == "ACTION=unbind") {
      plugged = true;
    }
    if (text == "SUBSYSTEM=block" || text == "SUBSYSTEM=usb" || text == "SUBSYSTEM=scsi_generic") kind = true;
    at += length + 1;
  }
  return plugged && kind;
}

}  // namespace

bool DeviceNotices::Wait(std::uint32_t milliseconds) {
  if (impl_->fd < 0) {
    usleep(milliseconds * 1000u);
    return false;
  }
  pollfd wanted{impl_->fd, POLLIN, 0};
  const int ready = poll(&wanted, 1, static_cast<int>(milliseconds));
  if (ready <= 0) return false;
  bool noticed = false;
  char message[8192];
  for (;;) {
    const ssize_t got = recv(impl_->fd, message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    // ENOBUFS: notices were lost while nobody read; that is a notice too.
    if (got < 0) return noticed || errno == ENOBUFS;
    noticed = noticed || Matters(message, static_cast<std::size_t>(got));
  }
}

}  // namespace pelkusb
