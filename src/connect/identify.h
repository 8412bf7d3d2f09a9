// The identify command: the device proves it runs the maker's firmware by
// answering four bytes, "PELK".
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "transport/pass_through.h"

namespace pelk {

constexpr std::uint32_t IDENTIFY_LENGTH = 4;
constexpr std::array<std::uint8_t, IDENTIFY_LENGTH> PELK_SIGNATURE{{'P', 'E', 'L', 'K'}};
using IdentifyWord = std::array<std::uint8_t, IDENTIFY_LENGTH>;

// The packet for the identify command, its answer landing in word (zeroed).
inline CMD_PACKET MakeIdentifyPacket(IdentifyWord &word) {
  word.fill(0);
  return CMD_PACKET{OP_VENDOR_COMMAND, DIRECTION_IN, word.data(), IDENTIFY_LENGTH, 0,
                    {{GROUP_SERVICE, SERVICE_IDENTIFY, 0, 0, 0, 0}}, 0};
}

inline bool IsPelkSignature(const IdentifyWord &word) { return word == PELK_SIGNATURE; }

}  // namespace pelk
