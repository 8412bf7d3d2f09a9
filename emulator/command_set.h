// The command blocks the firmware knows, as both the firmware and the fault
// model read them, and the device's byte order. Internal to the emulator.
#pragma once

#include <cstdint>

#include "emulator/fault.h"

namespace pelk::emu::commands {

constexpr std::uint8_t OPCODE_MEMORY_READ = 0xC3;
constexpr std::uint8_t OPCODE_MEMORY_WRITE = 0xC4;
constexpr std::uint8_t OPCODE_VENDOR = 0xC5;

constexpr std::uint8_t GROUP_REMOTE_PROC = 0x01;
constexpr std::uint8_t GROUP_VENDOR_DATA = 0x02;
constexpr std::uint8_t GROUP_SERVICE = 0xFF;

constexpr std::uint8_t OP_IDENTIFY = 2;
constexpr std::uint8_t OP_IS_LOCK = 3;
constexpr std::uint8_t OP_IS_FINISH = 4;
constexpr std::uint8_t OP_LOCK = 5;
constexpr std::uint8_t OP_UNLOCK = 6;

// Numbers inside a command block are most significant byte first.
inline std::uint32_t BigEndian32(const Cdb &cdb, std::size_t at) {
  return static_cast<std::uint32_t>(cdb[at]) << 24 | static_cast<std::uint32_t>(cdb[at + 1]) << 16 |
         static_cast<std::uint32_t>(cdb[at + 2]) << 8 | cdb[at + 3];
}

// Numbers in the bulk-only wrappers and in the replies are least
// significant byte first.
inline std::uint32_t LittleEndian32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void PutLittleEndian32(std::uint8_t *out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The four commands with the 16-byte reply: lock query, finish query, lock, unlock.
inline bool IsLockFamily(const Cdb &cdb) {
  return cdb[0] == OPCODE_VENDOR && cdb[10] == GROUP_SERVICE && cdb[11] >= OP_IS_LOCK && cdb[11] <= OP_UNLOCK;
}

inline bool IsIdentify(const Cdb &cdb) {
  return cdb[0] == OPCODE_VENDOR && cdb[10] == GROUP_SERVICE && cdb[11] == OP_IDENTIFY;
}

}  // namespace pelk::emu::commands
