// One of the programs that share drive E: through the device server: sets
// and fetches vendor data under its own code, and writes and reads back
// memory of its own, round after round. The service's named event keeps the
// two programs' services apart; were they to interleave, a fetch would
// return the other program's block.
//
//   pelkusb_two_programs_client CODE ROUNDS
// Exits 0 when every call succeeded with the data it should; otherwise
// prints the first failure and exits 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "PelkUSB.h"

namespace {

constexpr std::int32_t kDriveE = 5;

int Fail(const char *what, unsigned code, int round) {
  std::fprintf(stderr, "client %02X: round %d: %s\n", code, round, what);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const auto code = static_cast<std::uint8_t>(std::strtoul(argv[1], nullptr, 16));
  const int rounds = std::atoi(argv[2]);
  if (PelkUSB_ConnectToDevice(kDriveE) != 1) return Fail("connect failed", code, -1);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::uint8_t> block(32);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(code + round + i);
    if (PelkUSB_VenderCmd_SetData(kDriveE, code, block.data(), 32) != 1) return Fail("set failed", code, round);
    std::vector<std::uint8_t> fetched(32, 0);
    if (PelkUSB_VenderCmd_GetData(kDriveE, code, fetched.data(), 32) != 1) return Fail("get failed", code, round);
    if (fetched != block) return Fail("fetched another block", code, round);

    const std::uint32_t address = 0x1000u * code + 0x40u * static_cast<std::uint32_t>(round);
    if (PelkUSB_MemoryWrite(kDriveE, address, 32, block.data()) != 1) return Fail("memory write failed", code, round);
    std::vector<std::uint8_t> read(32, 0);
    if (PelkUSB_MemoryRead(kDriveE, address, 32, read.data()) != 1) return Fail("memory read failed", code, round);
    if (read != block) return Fail("memory read back differs", code, round);
  }
  return 0;
}
