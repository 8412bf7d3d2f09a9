/*
 * Sends SCSI pass-through records to a Linux device node with the SG_IO ioctl and turns the
 * kernel's outcome back into the record. OpenSgDrive opens the node and hands out a device that
 * owns the descriptor. A request on it runs through ToSgIo, the ioctl and FromSgIo in that order,
 * and SgIoFailure words the trace line when the result is 0. The kernel header points into the
 * caller's record, so the record must stay in place until the ioctl returns.
 */
#include "platform/linux/sg_drive.h"
#include "platform/linux/backend_trace.h"
#include "platform/linux/drive_map.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace pelk::platform::linux_backend {
namespace {

// The driver status's low nibble (the kernel's DRIVER_ values); the high
// nibble holds suggestions that older kernels add.
constexpr unsigned kDriverStatusMask = 0x0F;
constexpr unsigned kDriverOk = 0x00;
constexpr unsigned kDriverSense = 0x08;  // sense data came back: an answer
constexpr unsigned kHostOk = 0x00;       // DID_OK

// Taken from the record's own array, so that an accepted CdbLength can never make the kernel read
// past Cdb.
constexpr std::size_t kMaxCommandBlock = sizeof(SCSI_PASS_THROUGH_DIRECT::Cdb);

void Report(const std::string &message) { BackendTrace(("[SG_IO] " + message + "\n").c_str()); }

std::string ErrnoText(int error) {
  return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

class SgDrive final : public LinuxDevice {
 public:
  SgDrive(int fd, std::string node) : fd_(fd), node_(std::move(node)) {}
  // The object owns the descriptor from its construction on; nothing else here closes it.
  ~SgDrive() override { ::close(fd_); }

  std::int32_t PassThroughDirect(PASS_THROUGH_REQUEST *record) override {
    if (record == nullptr) return 0;
    sg_io_hdr_t header;
    if (!ToSgIo(*record, header)) {
      Report(node_ + ": the record was refused before sending");
      return 0;
    }
    // Not repeated on EINTR: an interrupted request may have reached the
    // device, and the core's commands are not all safe to send twice.
    const int result = ::ioctl(fd_, SG_IO, &header);
    // Saved at once, because the calls that follow may change errno before the trace line is
    // built.
    const int error = errno;
    // A device that answers with an error status still gives 1 here; 0 means that the command did
    // not complete, and only that is traced.
    const std::int32_t answered = FromSgIo(result, header, *record);
    if (answered == 0) Report(node_ + ": " + SgIoFailure(result, error, header));
    return answered;
  }

  std::string Location() const override { return node_; }

  bool UsbIds(const std::string &sysfsRoot, std::uint16_t &vendorId, std::uint16_t &productId) const override {
    struct stat info {};
    // SG_IO works on disk nodes (block) and generic sg nodes (character), so both kinds pass. The
    // device numbers come from the open descriptor, not from the path, so a node reached through a
    // link is still looked up as the device it leads to.
    if (::fstat(fd_, &info) != 0 || (!S_ISBLK(info.st_mode) && !S_ISCHR(info.st_mode))) return false;
    return UsbIdsInSysfs(sysfsRoot, S_ISBLK(info.st_mode), major(info.st_rdev), minor(info.st_rdev), vendorId,
                         productId);
  }

 private:
  int fd_;
  std::string node_;
};

}  // namespace

std::uint32_t SgIoTimeoutMs(std::uint32_t seconds) {
  constexpr std::uint64_t kLargest = std::numeric_limits<unsigned int>::max();
  // Multiplied in 64 bits, since 32 would wrap: 4294967 seconds still fit as 4294967000 ms, while
  // 4294968 seconds exceed the limit and are held at 4294967295.
  const std::uint64_t ms = std::uint64_t{seconds} * 1000;
  return static_cast<std::uint32_t>(ms < kLargest ? ms : kLargest);
}

bool ToSgIo(PASS_THROUGH_REQUEST &record, sg_io_hdr_t &header) {
  // Fields not set below must be zero for the kernel, among them the flags and the scatter list
  // count; a refused record also leaves a defined header.
  std::memset(&header, 0, sizeof header);
  SCSI_PASS_THROUGH_DIRECT &sptd = record.sptd;
  if (sptd.Length != SPTD_LENGTH) return false;
  if (sptd.CdbLength == 0 || sptd.CdbLength > kMaxCommandBlock) return false;
  // The offset counts from the start of the whole record, not of sptd. The sum is made in 64 bits
  // so that a huge offset cannot wrap round to a small one and pass.
  if (std::uint64_t{sptd.SenseInfoOffset} + sptd.SenseInfoLength > sizeof record) return false;
  const std::uint32_t length = sptd.DataTransferLength;
  if (length > 0 && sptd.DataBuffer == nullptr) return false;

  int direction = SG_DXFER_NONE;
  if (length > 0) {
    if (sptd.DataIn == SCSI_IOCTL_DATA_IN) {
      direction = SG_DXFER_FROM_DEV;
    } else if (sptd.DataIn == SCSI_IOCTL_DATA_OUT) {
      direction = SG_DXFER_TO_DEV;
    } else {
      return false;
    }
  } else if (sptd.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED) {
    // Without data the direction stays SG_DXFER_NONE whichever of the known DataIn values was
    // given; only values beyond them are refused.
    return false;
  }

  header.interface_id = 'S';
  header.dxfer_direction = direction;
  header.cmd_len = sptd.CdbLength;
  header.cmdp = sptd.Cdb;
  header.dxfer_len = length;
  header.dxferp = length > 0 ? sptd.DataBuffer : nullptr;
  header.mx_sb_len = sptd.SenseInfoLength;
  header.sbp = sptd.SenseInfoLength > 0
                   ? reinterpret_cast<unsigned char *>(&record) + sptd.SenseInfoOffset
                   : nullptr;
  header.timeout = SgIoTimeoutMs(sptd.TimeOutValue);
  return true;
}

std::int32_t FromSgIo(int ioctlResult, const sg_io_hdr_t &header, PASS_THROUGH_REQUEST &record) {
  if (ioctlResult < 0) return 0;
  if (header.host_status != kHostOk) return 0;
  // Masked so that a suggestion in the high nibble does not hide the answer: 0x18 becomes 0x08,
  // sense data present, and counts as completed.
  const unsigned driver = header.driver_status & kDriverStatusMask;
  if (driver != kDriverOk && driver != kDriverSense) return 0;

  SCSI_PASS_THROUGH_DIRECT &sptd = record.sptd;
  sptd.ScsiStatus = header.status;
  // A residue outside 0..length (a driver that cannot count) leaves the
  // length as it was asked rather than inventing a count.
  if (header.resid > 0 && static_cast<std::uint32_t>(header.resid) <= sptd.DataTransferLength) {
    // resid is what was not moved: 512 bytes asked with a residue of 112 leave 400. The test for a
    // positive value comes before the cast, which would turn a negative residue into a large
    // count.
    sptd.DataTransferLength -= static_cast<std::uint32_t>(header.resid);
  }
  return 1;
}

std::string SgIoFailure(int ioctlResult, int error, const sg_io_hdr_t &header) {
  // Tested first, since the header's statuses describe a request only when the ioctl itself
  // succeeded.
  if (ioctlResult < 0) return "ioctl failed: " + ErrnoText(error);
  char statuses[96];
  std::snprintf(statuses, sizeof statuses, "host status 0x%02X, driver status 0x%02X",
                static_cast<unsigned>(header.host_status), static_cast<unsigned>(header.driver_status));
  return std::string("not completed on the device: ") + statuses;
}

std::unique_ptr<LinuxDevice> OpenSgDrive(const char *node) {
  // Read-write, because the kernel refuses many commands on a descriptor opened only for reading.
  // O_CLOEXEC keeps programs started later from inheriting the drive.
  const int fd = ::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    Report(std::string("open ") + node + " failed: " + ErrnoText(errno));
    return nullptr;
  }
  return std::make_unique<SgDrive>(fd, node);
}

}  // namespace pelk::platform::linux_backend
