/*
 * Gives the base answers for requests that a kind of device does not override: result 0, or an
 * unsupported code for clearing a halt and for the bulk-only reset.
 */
#include "platform/linux/linux_device.h"

namespace pelk::platform::linux_backend {

std::int32_t LinuxDevice::PassThroughDirect(PASS_THROUGH_REQUEST *) { return 0; }

std::int32_t LinuxDevice::GetDeviceDescriptor(std::uint8_t *) { return 0; }

// The count is zeroed so that a caller who reads it after the failure finds no stale number; a
// null transferred is accepted.
std::int32_t LinuxDevice::WritePipe(const void *, std::uint32_t, std::uint32_t *transferred) {
  if (transferred != nullptr) *transferred = 0;
  return 0;
}

std::int32_t LinuxDevice::ReadPipe(void *, std::uint32_t, std::uint32_t *transferred) {
  if (transferred != nullptr) *transferred = 0;
  return 0;
}

// A device without pipes has no bulk-only command to keep apart.
std::int32_t LinuxDevice::BeginBulkCommand() { return 0; }

void LinuxDevice::EndBulkCommand() {}

std::int32_t LinuxDevice::ClearHalt(BulkPipe) { return PIPE_CLEAR_UNSUPPORTED; }
std::int32_t LinuxDevice::ResetBulkOnly() { return BULK_RESET_UNSUPPORTED; }

}  // namespace pelk::platform::linux_backend
