// The DLL's 4 MiB MemoryWrite and MemoryRead on the still-image road under
// Wine against a plain Win32 loop of the same transfers on the same device:
// for each 64 KiB piece a 31-byte command wrapper (WriteFile), the data
// phase (WriteFile or ReadFile) and the 13-byte status wrapper (ReadFile).
// Prints one line per direction with both times and their ratio (plain over
// the DLL's: 1.0 means the DLL adds nothing). Run by .ci/wine.sh with the
// still-image driver and the device host; exits 1 when a transfer fails.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pelkusb_dll.h"

namespace {

constexpr std::int32_t kScanner0 = 256;
constexpr std::uint32_t kAddress = 0, kTotal = 4u << 20, kPiece = 0x10000;
constexpr int kRounds = 5;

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
    double best[2] = {1e9, 1e9};  // the DLL's, the plain loop's
    for (int round = 0; round < kRounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      const std::int32_t ok = read ? dll.MemoryRead(kScanner0, kAddress, kTotal, data.data())
                                   : dll.MemoryWrite(kScanner0, kAddress, kTotal, data.data());
      const double library = Seconds(start);
      start = std::chrono::steady_clock::now();
      const bool plain = PlainLoop(device, read, data, tag);
      const double loop = Seconds(start);
      if (ok != 1 || !plain) {
        std::printf("%s failed (library %d, plain loop %d)\n", read ? "MemoryRead" : "MemoryWrite", ok, plain);
        return 1;
      }
      if (library < best[0]) best[0] = library;
      if (loop < best[1]) best[1] = loop;
    }
    std::printf("%s 4 MiB: DLL %.1f ms, plain Win32 loop %.1f ms, ratio %.2f\n", read ? "MemoryRead" : "MemoryWrite",
                best[0] * 1e3, best[1] * 1e3, best[1] / best[0]);
  }
  ::CloseHandle(device);
  return 0;
}
