// One of many programs that share drive E: through the device server, whose
// firmware passes every vendor-data reply through one buffer: each round
// sets a block tagged with the program's own code and the round under that
// code and fetches it back. Were two services to interleave, the fetch would
// bring another program's block. Built for Linux and for Windows (the Wine
// stage).
//
//   pelkusb_tagged_client CODE ROUNDS [CONNECTS]
// Connects CONNECTS times first (1 by default). Prints "failed F wrong W"
// (calls that failed, blocks that came back wrong) and exits 0 when both
// are 0, 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PelkUSB.h"

namespace {

constexpr std::int32_t kDriveE = 5;
constexpr std::uint32_t kBlockSize = 64;

void Tag(std::uint8_t (&block)[kBlockSize], std::uint32_t code, std::uint32_t round) {
  for (std::uint32_t i = 0; i < kBlockSize; ++i) block[i] = static_cast<std::uint8_t>(code * 7 + round * 13 + i);
  std::memcpy(block, &code, 4);
  std::memcpy(block + 4, &round, 4);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) return 2;
  const auto code = static_cast<std::uint8_t>(std::atoi(argv[1]));
  const int rounds = std::atoi(argv[2]);
  const int connects = argc == 4 ? std::atoi(argv[3]) : 1;
  int failed = 0;
  int wrong = 0;
  for (int i = 0; i < connects; ++i) {
    if (PelkUSB_ConnectToDevice(kDriveE) != 1) {
      std::printf("failed 1 wrong 0 (connect)\n");
      return 1;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    std::uint8_t block[kBlockSize];
    Tag(block, code, static_cast<std::uint32_t>(round));
    if (PelkUSB_VenderCmd_SetData(kDriveE, code, block, kBlockSize) != 1) {
      ++failed;
      continue;
    }
    std::uint8_t fetched[kBlockSize] = {};
    if (PelkUSB_VenderCmd_GetData(kDriveE, code, fetched, kBlockSize) != 1) {
      ++failed;
    } else if (std::memcmp(fetched, block, kBlockSize) != 0) {
      ++wrong;
    }
  }
  std::printf("failed %d wrong %d\n", failed, wrong);
  return failed == 0 && wrong == 0 ? 0 : 1;
}
