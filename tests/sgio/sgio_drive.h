// The emulated removable drive that answers SG_IO requests, shared by the
// preloaded answerer (sgio_shim.cpp), which plays it inside the program, and
// the device server (sgio_server.cpp), which plays one drive for several
// programs at once.
//
//   PELKUSB_SGIO_LOG  where each command is appended, one line each:
//                     "<16 block bytes in hex> in|out <length> <timeout ms> <status>"
//   PELKUSB_SGIO_REPLY_BUFFER  "one": a firmware with one reply buffer for
//                     all vendor-data codes
#pragma once

#include <scsi/sg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "emulator/emulator.h"

namespace pelk::sgio {

// The most drives one answerer plays (one per marker file).
constexpr std::size_t MAX_DRIVES = 8;

// Drive `index` (0 for the first marker file), each with memory of its own.
inline pelk::emu::DriveDevice &Drive(std::size_t index = 0) {
  // Built on first use and never destroyed: Wine's threads may still issue
  // requests while the process exits.
  static pelk::emu::DriveDevice *drives[MAX_DRIVES] = {};
  static std::mutex guard;
  std::lock_guard<std::mutex> lock(guard);
  if (drives[index] == nullptr) {
    pelk::emu::FirmwareConfig config;
    config.memorySize = 1u << 20;
    config.keepLog = false;
    // PELKUSB_SGIO_REPLY_BUFFER=one: the firmware's vendor-data replies all
    // pass through one buffer (FirmwareConfig::oneReplyBuffer).
    const char *replies = std::getenv("PELKUSB_SGIO_REPLY_BUFFER");
    config.oneReplyBuffer = replies != nullptr && std::strcmp(replies, "one") == 0;
    config.procedures = {{"invert", 0x00100100, pelk::emu::InvertProcedure(), 0},
                         {"echo", 0x00100200, pelk::emu::EchoProcedure(), 0}};
    drives[index] = new pelk::emu::DriveDevice(static_cast<char>('E' + index), pelk::emu::DriveKind::Removable, config);
  }
  return *drives[index];
}

inline void Log(const pelk::emu::Cdb &cdb, bool dataIn, unsigned length, unsigned timeout, int status) {
  const char *path = std::getenv("PELKUSB_SGIO_LOG");
  if (path == nullptr) return;
  std::FILE *log = std::fopen(path, "a");
  if (log == nullptr) return;
  for (std::uint8_t byte : cdb) std::fprintf(log, "%02X", byte);
  std::fprintf(log, " %s %u %u %d\n", dataIn ? "in" : "out", length, timeout, status);
  std::fclose(log);
}

// Answers one request as the kernel would; -1 with errno set when the
// device never answers.
inline int AnswerSgIo(sg_io_hdr_t *request, std::size_t drive = 0) {
  if (request == nullptr || request->interface_id != 'S' || request->cmd_len > 16) {
    errno = EINVAL;
    return -1;
  }
  pelk::emu::Cdb cdb{};
  std::memcpy(cdb.data(), request->cmdp, request->cmd_len);
  bool const dataIn = request->dxfer_direction == SG_DXFER_FROM_DEV;
  auto *data = static_cast<std::uint8_t *>(request->dxferp);

  pelk::emu::Completion const done = Drive(drive).Execute(cdb, dataIn, data, request->dxfer_len);
  Log(cdb, dataIn, request->dxfer_len, request->timeout, done.answered ? done.status : -1);
  if (!done.answered) {
    errno = ETIMEDOUT;
    return -1;
  }
  request->status = done.status;
  request->masked_status = static_cast<unsigned char>(done.status >> 1);
  request->host_status = 0;
  request->driver_status = 0;
  request->resid = static_cast<int>(request->dxfer_len - done.transferred);
  request->sb_len_wr = 0;
  request->duration = 0;
  request->info = done.status == pelk::emu::SCSI_GOOD ? 0 : SG_INFO_CHECK;
  if (done.status == pelk::emu::SCSI_CHECK_CONDITION) {
    const auto sense = Drive(drive).TakeSense();
    std::size_t const n = request->mx_sb_len < sense.size() ? request->mx_sb_len : sense.size();
    if (request->sbp != nullptr && n > 0) std::memcpy(request->sbp, sense.data(), n);
    request->sb_len_wr = static_cast<unsigned char>(n);
    request->driver_status = 0x08;  // DRIVER_SENSE
  }
  return 0;
}

}  // namespace pelk::sgio
