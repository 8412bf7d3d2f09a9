/*
 * Accepts the test driver's connections and carries requests to a handler and replies back.
 * ServeLink binds the listener, publishes its port in a file and starts a detached thread per
 * connection, each with a handler of its own. Such a thread stays in Serve, where one buffer holds
 * first the request's input and then the reply. The threads share the stop flag, which
 * StopAfterReply sets and Serve tests after a reply has gone out.
 */
#include "tests/win32/usbscan/link_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/win32/usbscan/link_protocol.h"

namespace pelk::usbscan {
namespace {

std::atomic<bool> g_stop{false};

// Moves length bytes with as many calls of io(offset, count) as it takes.
template <typename Io>
bool MoveAll(std::size_t length, Io io) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = io(done, length - done);
    // 0 is end of stream and -1 an error; both give up. A 20-byte header arriving as 8 and 12
    // bytes takes done from 0 to 8 to 20, and a length of 0 succeeds without a call.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void *data, std::size_t length) {
  auto *bytes = static_cast<std::uint8_t *>(data);
  return MoveAll(length, [&](std::size_t at, std::size_t count) { return read(fd, bytes + at, count); });
}

bool WriteAll(int fd, const void *data, std::size_t length) {
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  return MoveAll(length, [&](std::size_t at, std::size_t count) { return write(fd, bytes + at, count); });
}

void Serve(int fd, LinkHandler &handler) {
  std::vector<std::uint8_t> data(LINK_MAX_PAYLOAD);
  std::uint32_t header[LINK_HEADER_WORDS];
  while (ReadAll(fd, header, sizeof header)) {
    LinkRequest request;
    request.op = header[0];
    request.code = header[1];
    request.inLength = header[2];
    // An oversized outLength is cut to the buffer's size, but an oversized inLength ends the
    // connection: its unread payload would be taken for the next header.
    request.outLength = std::min<std::uint32_t>(header[3], LINK_MAX_PAYLOAD);
    request.timeoutMs = header[4];
    if (request.inLength > LINK_MAX_PAYLOAD || !ReadAll(fd, data.data(), request.inLength)) break;
    std::uint32_t replyLength = 0;
    const std::uint32_t status = handler.Answer(request, data.data(), replyLength);
    const std::uint32_t reply[LINK_REPLY_WORDS] = {status, replyLength};
    if (!WriteAll(fd, reply, sizeof reply) || !WriteAll(fd, data.data(), replyLength)) break;
    if (g_stop) {
      Log("stopped");
      std::fflush(stderr);
      // Ends the other threads too, including the one blocked in accept. It skips stdio's own
      // flushing, hence the fflush before it.
      _exit(0);
    }
  }
  close(fd);
}

}  // namespace

void Log(const std::string &line) { std::fprintf(stderr, "[device_host] %s\n", line.c_str()); }

void StopAfterReply() { g_stop = true; }

int ServeLink(const std::string &addressText, std::uint16_t port, const std::string &portFile,
              const HandlerMaker &makeHandler) {
  // Writing to a connection the peer has closed now fails with -1 and ends that connection's loop,
  // not the process.
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "pelkusb_device_host: not an IPv4 address: %s\n", addressText.c_str());
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  if (listener >= 0) setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t size = sizeof address;
  // getsockname overwrites address, so after a request for port 0 sin_port holds the port the
  // system chose.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    std::perror("pelkusb_device_host: listen");
    return 1;
  }
  // Written only after listen has succeeded, so whoever reads the number can connect at once.
  std::FILE *file = std::fopen(portFile.c_str(), "w");
  if (file == nullptr) {
    std::perror(portFile.c_str());
    return 1;
  }
  std::fprintf(file, "%u\n", ntohs(address.sin_port));
  std::fclose(file);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  Log("serving on " + addressText + ":" + std::to_string(ntohs(address.sin_port)));
  for (long id = 0;; ++id) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // makeHandler runs here on the accepting thread; the closure then owns the handler until the
    // connection's thread is done.
    std::thread([fd, handler = makeHandler(id)] { Serve(fd, *handler); }).detach();
  }
}

}  // namespace pelk::usbscan
