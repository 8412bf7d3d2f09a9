// A program for the trace test's debugger: loads PelkUSB.dll and makes one
// call, named on the command line, so that the debugger sees exactly the
// trace of that call.
//
//   pelkusb_trace_child connect|available ID
//   pelkusb_trace_child getdata ID BYTES
//
// Exit code: the call's result (0 or 1), 100 for a usage error, 101 when the
// DLL cannot be loaded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pelkusb_dll.h"

int main(int argc, char **argv) {
  if (argc < 3) return 100;
  pelk::wintest::PelkUsbDll dll;
  std::string error;
  if (!dll.Load(&error)) return 101;

  std::int32_t const id = std::atoi(argv[2]);
  if (std::strcmp(argv[1], "connect") == 0) return dll.ConnectToDevice(id);
  if (std::strcmp(argv[1], "available") == 0) return dll.ConnectIsAvailable(id);
  if (std::strcmp(argv[1], "getdata") == 0 && argc >= 4) {
    std::uint32_t const bytes = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    std::vector<std::uint8_t> buffer(bytes);
    return dll.VenderCmd_GetData(id, 1, buffer.data(), bytes);
  }
  return 100;
}
