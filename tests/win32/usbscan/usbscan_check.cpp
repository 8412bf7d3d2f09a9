// The scanner driver's interface on \\.\USBSCAN0 as a plain Win32 program
// uses it, without the DLL: the requests the DLL does not make (the pipe
// configuration) and the time limit of a lone read. Run by
// tests/e2e/wine_forward.sh on the device the guest's forwarder serves,
// before the DLL's checks, which then show the device still in step.
// (IOCTL_CANCEL_IO cannot be shown here: the test driver completes each
// request before Wine hands it the next, so a cancel arrives only once the
// read it should end is over.)
//
//   pelkusb_usbscan_check.exe VID PID      (hexadecimal)
//
// Prints one line per check; exits 1 when any fails.
#include <windows.h>
#include <winioctl.h>
// The scanner driver's codes and records.
#include <usbscan.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

int failures = 0;

bool Check(bool ok, const char *what, DWORD error = 0) {
  std::printf("%s: %s", ok ? "ok" : "FAIL", what);
  if (!ok && error != 0) std::printf(" (error %lu)", static_cast<unsigned long>(error));
  std::printf("\n");
  if (!ok) ++failures;
  return ok;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool SetTimeouts(HANDLE device, ULONG seconds) {
  USBSCAN_TIMEOUT limits{};
  limits.TimeoutRead = limits.TimeoutWrite = limits.TimeoutEvent = seconds;
  DWORD moved = 0;
  return DeviceIoControl(device, IOCTL_SET_TIMEOUT, &limits, sizeof limits, nullptr, 0, &moved, nullptr) != 0;
}

// A read of the bulk-in pipe while the device has nothing to send: its
// result, its error and how long it took.
struct LoneRead {
  BOOL ok = FALSE;
  DWORD error = 0;
  double seconds = 0;
};

LoneRead ReadNothing(HANDLE device) {
  unsigned char buffer[512];
  DWORD moved = 0;
  LoneRead read;
  const auto start = std::chrono::steady_clock::now();
  read.ok = ReadFile(device, buffer, sizeof buffer, &moved, nullptr);
  read.error = read.ok ? 0 : GetLastError();
  read.seconds = Seconds(start);
  return read;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pelkusb_usbscan_check VID PID\n");
    return 2;
  }
  const auto vendor = static_cast<USHORT>(std::strtoul(argv[1], nullptr, 16));
  const auto product = static_cast<USHORT>(std::strtoul(argv[2], nullptr, 16));
  HANDLE device = CreateFileA("\\\\.\\USBSCAN0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (!Check(device != INVALID_HANDLE_VALUE, "\\\\.\\USBSCAN0 opens", GetLastError())) return 1;

  DEVICE_DESCRIPTOR descriptor{};
  DWORD moved = 0;
  const BOOL described = DeviceIoControl(device, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &descriptor,
                                         sizeof descriptor, &moved, nullptr);
  Check(described && moved == sizeof descriptor && descriptor.usVendorId == vendor &&
            descriptor.usProductId == product,
        "the device descriptor has the device's ids", described ? 0 : GetLastError());

  USBSCAN_PIPE_CONFIGURATION pipes{};
  const BOOL configured = DeviceIoControl(device, IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &pipes, sizeof pipes,
                                          &moved, nullptr);
  int bulkIn = 0, bulkOut = 0;
  for (ULONG i = 0; configured && i < pipes.NumberOfPipes && i < MAX_NUM_PIPES; ++i) {
    const USBSCAN_PIPE_INFORMATION &pipe = pipes.PipeInfo[i];
    if (pipe.PipeType != USBSCAN_PIPE_BULK || pipe.MaximumPacketSize == 0) continue;
    ++((pipe.EndpointAddress & 0x80) != 0 ? bulkIn : bulkOut);
  }
  Check(configured && bulkIn == 1 && bulkOut == 1, "the pipe configuration: one bulk-in and one bulk-out pipe",
        configured ? 0 : GetLastError());

  // A read that nothing answers ends at the handle's limit.
  Check(SetTimeouts(device, 1) != 0, "IOCTL_SET_TIMEOUT of 1 s", GetLastError());
  const LoneRead timed = ReadNothing(device);
  char what[128];
  std::snprintf(what, sizeof what, "a read with nothing to read fails with ERROR_SEM_TIMEOUT after %.2f s",
                timed.seconds);
  Check(!timed.ok && timed.error == ERROR_SEM_TIMEOUT && timed.seconds > 0.8 && timed.seconds < 5, what,
        timed.error);

  ULONG both = ALL_PIPE;
  Check(DeviceIoControl(device, IOCTL_RESET_PIPE, &both, sizeof both, nullptr, 0, &moved, nullptr) != 0,
        "IOCTL_RESET_PIPE of both pipes", GetLastError());
  CloseHandle(device);
  return failures == 0 ? 0 : 1;
}
