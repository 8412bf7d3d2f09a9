// SG_IO requests carried over a Unix stream socket from the preloaded
// answerer to the device server, so that several programs reach one
// emulated drive: the request's fixed part and its data out, then the
// kernel's answer, its data in and its sense bytes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sgio_drive.h"

namespace pelk::sgio {

struct WireRequest {
  std::uint8_t cdb[16];
  std::uint8_t cmdLen;
  std::uint8_t mxSbLen;
  std::int32_t direction;
  std::uint32_t length;
  std::uint32_t timeout;
};

struct WireReply {
  std::int32_t result;  // of the ioctl
  std::int32_t error;   // errno when it failed
  std::uint8_t status;
  std::uint8_t sbLenWr;
  std::uint16_t hostStatus;
  std::uint16_t driverStatus;
  std::int32_t resid;
  std::uint32_t info;
};

constexpr std::uint32_t kLargestData = 1u << 20;

inline bool SendAll(int fd, const void *data, std::size_t length) {
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  while (length > 0) {
    const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool ReceiveAll(int fd, void *data, std::size_t length) {
  auto *bytes = static_cast<std::uint8_t *>(data);
  while (length > 0) {
    const ssize_t n = ::recv(fd, bytes, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The program's side: the request goes to the server and its answer comes
// back into the request, as the kernel would leave it. -1 with errno EIO
// when the server cannot be reached.
inline int ForwardSgIo(int socket, sg_io_hdr_t *request) {
  if (request == nullptr || request->interface_id != 'S' || request->cmd_len > 16 ||
      request->dxfer_len > kLargestData) {
    errno = EINVAL;
    return -1;
  }
  WireRequest wire{};
  std::memcpy(wire.cdb, request->cmdp, request->cmd_len);
  wire.cmdLen = request->cmd_len;
  wire.mxSbLen = request->mx_sb_len;
  wire.direction = request->dxfer_direction;
  wire.length = request->dxfer_len;
  wire.timeout = request->timeout;
  const bool out = request->dxfer_direction == SG_DXFER_TO_DEV && request->dxfer_len > 0;
  const bool in = request->dxfer_direction == SG_DXFER_FROM_DEV && request->dxfer_len > 0;
  WireReply reply{};
  if (!SendAll(socket, &wire, sizeof wire) ||
      (out && !SendAll(socket, request->dxferp, request->dxfer_len)) ||
      !ReceiveAll(socket, &reply, sizeof reply) ||
      (in && !ReceiveAll(socket, request->dxferp, request->dxfer_len))) {
    errno = EIO;
    return -1;
  }
  std::uint8_t sense[256];
  if (reply.sbLenWr > 0 && !ReceiveAll(socket, sense, reply.sbLenWr)) {
    errno = EIO;
    return -1;
  }
  if (reply.result != 0) {
    errno = reply.error;
    return -1;
  }
  request->status = reply.status;
  request->masked_status = static_cast<unsigned char>(reply.status >> 1);
  request->host_status = reply.hostStatus;
  request->driver_status = reply.driverStatus;
  request->resid = reply.resid;
  request->info = reply.info;
  request->duration = 0;
  request->sb_len_wr = reply.sbLenWr;
  if (request->sbp != nullptr && reply.sbLenWr > 0) std::memcpy(request->sbp, sense, reply.sbLenWr);
  return 0;
}

// Told of every command the drive answered, while the drive is still held:
// the command block, the data (in or out) and whether the ioctl went through.
using Watcher = std::function<void(const std::uint8_t *cdb, const std::vector<std::uint8_t> &data, bool answered)>;

// The server's side: one request read from socket and answered by the
// emulated drive, which is held through drive while it answers. Returns
// false when the program has gone.
inline bool ServeOne(int socket, std::mutex &drive, const Watcher &watch = nullptr) {
  WireRequest wire{};
  if (!ReceiveAll(socket, &wire, sizeof wire) || wire.cmdLen > 16 || wire.length > kLargestData) {
    return false;
  }
  std::vector<std::uint8_t> data(wire.length);
  const bool out = wire.direction == SG_DXFER_TO_DEV && wire.length > 0;
  const bool in = wire.direction == SG_DXFER_FROM_DEV && wire.length > 0;
  if (out && !ReceiveAll(socket, data.data(), data.size())) return false;
  std::uint8_t sense[256] = {};
  sg_io_hdr_t request{};
  request.interface_id = 'S';
  request.dxfer_direction = wire.direction;
  request.cmd_len = wire.cmdLen;
  request.cmdp = wire.cdb;
  request.dxfer_len = wire.length;
  request.dxferp = data.empty() ? nullptr : data.data();
  request.mx_sb_len = wire.mxSbLen;
  request.sbp = sense;
  request.timeout = wire.timeout;
  WireReply reply{};
  {
    std::lock_guard<std::mutex> lock(drive);
    reply.result = AnswerSgIo(&request);
    reply.error = reply.result != 0 ? errno : 0;
    if (watch) watch(wire.cdb, data, reply.result == 0);
  }
  reply.status = request.status;
  reply.sbLenWr = reply.result == 0 ? request.sb_len_wr : 0;
  reply.hostStatus = request.host_status;
  reply.driverStatus = request.driver_status;
  reply.resid = request.resid;
  reply.info = request.info;
  return SendAll(socket, &reply, sizeof reply) && (!in || SendAll(socket, data.data(), data.size())) &&
         SendAll(socket, sense, reply.sbLenWr);
}

}  // namespace pelk::sgio
