// The DLL's 4 MiB MemoryWrite and MemoryRead on the still-image road under
// Wine against a plain Win32 loop of the same transfers on the same device:
// for each 64 KiB piece a 31-byte command wrapper (WriteFile), the data
// phase (WriteFile or ReadFile) and the 13-byte status wrapper (ReadFile).
// Prints one line per direction with both times and their ratio (plain over
// the DLL's: 1.0 means the DLL adds nothing). Run by .ci/wine.sh with the
// still-image driver and the device host; exits 1 when a transfer fails.
//
// The two go in turns, each first in every other round, so that neither
// always meets the device host's and the server's state the other left;
// each round gives one ratio, and the median of the rounds' ratios and
// times is printed, with the spread of the ratios.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pelkusb_dll.h"

namespace {

constexpr std::int32_t kScanner0 = 256;
constexpr std::uint32_t kAddress = 0, kTotal = 4u << 20, kPiece = 0x10000;
constexpr int kRounds = 11;  // odd: the median is one round's

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One memory command the way the library frames it: the vendor command
// block (opcode, address and length most significant byte first) in a
// command wrapper.
void Wrapper(std::uint8_t (&cbw)[31], std::uint32_t tag, bool read, std::uint32_t address, std::uint32_t length) {
  std::memset(cbw, 0, sizeof cbw);
  std::memcpy(cbw, "USBC", 4);
  std::memcpy(cbw + 4, &tag, 4);
  std::memcpy(cbw + 8, &length, 4);
  cbw[12] = read ? 0x80 : 0x00;
  cbw[14] = 16;
  std::uint8_t *cdb = cbw + 15;
  cdb[0] = read ? 0xC3 : 0xC4;
  cdb[1] = 0x07;
  for (int i = 0; i < 4; ++i) {
    cdb[2 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    cdb[6 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
}

// The plain loop: 4 MiB in 64 KiB commands on an open handle.
bool PlainLoop(HANDLE device, bool read, std::vector<std::uint8_t> &data, std::uint32_t &tag) {
  for (std::uint32_t done = 0; done < kTotal; done += kPiece) {
    std::uint8_t cbw[31], csw[13];
    Wrapper(cbw, ++tag, read, kAddress + done, kPiece);
    DWORD moved = 0;
    if (!::WriteFile(device, cbw, sizeof cbw, &moved, nullptr)) return false;
    const BOOL phase = read ? ::ReadFile(device, &data[done], kPiece, &moved, nullptr)
                            : ::WriteFile(device, &data[done], kPiece, &moved, nullptr);
    if (!phase || moved != kPiece) return false;
    if (!::ReadFile(device, csw, sizeof csw, &moved, nullptr) || moved != sizeof csw || csw[12] != 0) return false;
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  pelk::wintest::PelkUsbDll dll;
  std::string error;
  if (!dll.Load(&error) || dll.ConnectToDevice(kScanner0) != 1) {
    std::printf("no still-image device 256: %s\n", error.c_str());
    return 1;
  }
  HANDLE const device = ::CreateFileA("\\\\.\\USBSCAN0", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<std::uint8_t> data(kTotal, 0x3C);
  std::uint32_t tag = 0x70000000;
  for (bool read : {false, true}) {
    std::vector<double> library, loop, ratio;
    for (int round = 0; round < kRounds; ++round) {
      std::int32_t ok = 1;
      bool plain = true;
      double times[2] = {};  // the DLL's, the plain loop's
      for (int turn = 0; turn < 2; ++turn) {
        const bool dllTurn = (turn == 0) == (round % 2 == 0);
        const auto start = std::chrono::steady_clock::now();
        if (dllTurn)
          ok = read ? dll.MemoryRead(kScanner0, kAddress, kTotal, data.data())
                    : dll.MemoryWrite(kScanner0, kAddress, kTotal, data.data());
        else
          plain = PlainLoop(device, read, data, tag);
        times[dllTurn ? 0 : 1] = Seconds(start);
      }
      if (ok != 1 || !plain) {
        std::printf("%s failed (library %d, plain loop %d)\n", read ? "MemoryRead" : "MemoryWrite", ok, plain);
        return 1;
      }
      library.push_back(times[0]);
      loop.push_back(times[1]);
      ratio.push_back(times[1] / times[0]);
    }
    std::printf("%s 4 MiB: DLL %.1f ms, plain Win32 loop %.1f ms, ratio %.2f (rounds %.2f to %.2f; medians of %d)\n",
                read ? "MemoryRead" : "MemoryWrite", Median(library) * 1e3, Median(loop) * 1e3, Median(ratio),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                kRounds);
  }
  ::CloseHandle(device);
  return 0;
}
