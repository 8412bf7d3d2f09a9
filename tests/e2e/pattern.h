// What the end-to-end programs share: the byte patterns they write and
// check, and their clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace pelk::e2e {

// A reproducible byte pattern of its own for every seed.
inline std::vector<std::uint8_t> Pattern(std::uint32_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto &b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

inline double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace pelk::e2e
