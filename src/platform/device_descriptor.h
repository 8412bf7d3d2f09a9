// The 8-byte answer of the still-image driver's descriptor request: vendor
// id, product id, bcdDevice and language id, 16 bits little-endian each.
#pragma once

#include <array>
#include <cstdint>

#include "platform/wire_format.h"

namespace pelk::platform {

inline std::array<std::uint8_t, 8> DeviceDescriptorAnswer(std::uint16_t vendorId, std::uint16_t productId,
                                                         std::uint16_t bcdDevice, std::uint16_t languageId) {
  const std::uint16_t fields[4] = {vendorId, productId, bcdDevice, languageId};
  std::array<std::uint8_t, 8> answer{};
  for (std::size_t i = 0; i < 4; ++i) WriteLE16(&answer[2 * i], fields[i]);
  return answer;
}

}  // namespace pelk::platform
