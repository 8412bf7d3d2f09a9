// Removable drives over the kernel's SG_IO request. The direct pass-through
// record becomes one sg_io_hdr whose buffers are the record's own (the
// caller's data buffer and the record's sense area: nothing is copied), and
// the outcome goes back into the record as Windows leaves it there.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/linux_device.h"

namespace pelk::platform::linux_backend {

// A time limit of 0 seconds goes to the kernel as 0 ms, which makes it
// apply its own default limit (60 seconds for SG_IO on a disk node; the
// device's command timeout, 30 seconds unless changed, on a generic sg
// node): a command is never left without a bound, where "no limit" could
// hang the caller on a device that never answers. Larger values are
// seconds times 1000, held at the largest the kernel takes.
std::uint32_t SgIoTimeoutMs(std::uint32_t seconds);

// Fills header from the record. Returns false, leaving the request unsent,
// when the record is one that Windows refuses as an invalid parameter: a
// Length other than the record's, a command block of no byte or of more than
// 16, a sense area outside the record, a data length without a buffer, or a
// data phase that is neither in nor out.
bool ToSgIo(PASS_THROUGH_REQUEST &record, sg_io_hdr_t &header);

// The request's result from the ioctl's result and the header it filled:
// 0 when the ioctl failed or the host adapter or driver status says the
// command did not complete on the device (timeout, no connection, reset,
// aborted); otherwise 1, with the device's SCSI status in ScsiStatus, the
// count the device moved in DataTransferLength, and any sense bytes already
// in the record's sense area (the kernel wrote them there).
std::int32_t FromSgIo(int ioctlResult, const sg_io_hdr_t &header, PASS_THROUGH_REQUEST &record);

// Why FromSgIo failed the request, for the trace: the OS error of a failed
// ioctl (error is its errno), or the adapter's and driver's statuses.
std::string SgIoFailure(int ioctlResult, int error, const sg_io_hdr_t &header);

// Opens the device node read-write and non-blocking (a removable disk
// without a medium still opens). nullptr when it cannot be opened. Why an
// open or a request failed goes to the backend's trace (backend_trace.h).
std::unique_ptr<LinuxDevice> OpenSgDrive(const char *node);

}  // namespace pelk::platform::linux_backend
