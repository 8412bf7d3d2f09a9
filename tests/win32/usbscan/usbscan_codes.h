// The scanner driver's control codes and records (as usbscan.h defines
// them) that the device host answers, for its emulated and its forwarded
// devices alike.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelk::usbscan {

constexpr std::uint32_t IOCTL_CANCEL_IO = 0x80002004;
constexpr std::uint32_t IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018;
constexpr std::uint32_t IOCTL_RESET_PIPE = 0x8000201C;
constexpr std::uint32_t IOCTL_SEND_USB_REQUEST = 0x80002024;
constexpr std::uint32_t IOCTL_GET_PIPE_CONFIGURATION = 0x80002028;
// PIPE_TYPE
constexpr std::uint32_t EVENT_PIPE = 0, READ_DATA_PIPE = 1, WRITE_DATA_PIPE = 2, ALL_PIPE = 3;
// A transfer's limit when the handle set none.
constexpr std::uint32_t NO_LIMIT = 0xFFFFFFFF;

// One USBSCAN_PIPE_INFORMATION: packet size, endpoint address, interval,
// and the pipe's type (RAW_PIPE_TYPE: USB's transfer type, 2 = bulk).
struct PipeInformation {
  std::uint16_t packetSize = 0;
  std::uint8_t address = 0, interval = 0;
  std::uint32_t type = 0;
};
static_assert(sizeof(PipeInformation) == 8, "USBSCAN_PIPE_INFORMATION is 8 bytes");

// USBSCAN_PIPE_CONFIGURATION: a count, then room for eight pipes.
constexpr std::uint32_t kPipeConfigurationSize = 4 + 8 * sizeof(PipeInformation);

// Writes the record of pipes (at most eight) to out; gives its size.
inline std::uint32_t WritePipeConfiguration(const std::vector<PipeInformation> &pipes, std::uint8_t *out) {
  std::memset(out, 0, kPipeConfigurationSize);
  const std::uint32_t count = pipes.size() < 8 ? static_cast<std::uint32_t>(pipes.size()) : 8;
  std::memcpy(out, &count, 4);  // the host is little-endian, as the record
  std::memcpy(out + 4, pipes.data(), count * sizeof(PipeInformation));
  return kPipeConfigurationSize;
}

}  // namespace pelk::usbscan
