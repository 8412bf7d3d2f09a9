// A program for the trace test's debugger: loads PelkUSB.dll and makes the
// calls named on the command line, in order, so that the debugger sees
// exactly the trace of those calls.
//
//   pelkusb_trace_child CALL...     CALL: connect ID | available ID | getdata ID BYTES |
//                                         timeout ID SECONDS | gettimeout ID | sim VALUE
//
// "sim" sets PELKUSB_SIM in the program's environment for the calls after it.
// Exit code: the last call's result (0 or 1, a timeout for gettimeout), 100
// for a usage error, 101 when the DLL cannot be loaded.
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

  int result = 100;
  for (int i = 1; i + 1 < argc;) {
    std::int32_t const id = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "connect") == 0) {
      result = dll.ConnectToDevice(id);
      i += 2;
    } else if (std::strcmp(argv[i], "available") == 0) {
      result = dll.ConnectIsAvailable(id);
      i += 2;
    } else if (std::strcmp(argv[i], "timeout") == 0 && i + 2 < argc) {
      result = dll.Cfg_DeviceTimeOutSet(id, static_cast<std::uint32_t>(std::strtoul(argv[i + 2], nullptr, 10)));
      i += 3;
    } else if (std::strcmp(argv[i], "gettimeout") == 0) {
      result = static_cast<int>(dll.Cfg_DeviceTimeOutGet(id));
      i += 2;
    } else if (std::strcmp(argv[i], "sim") == 0) {
      // The C runtime's copy of the environment, which the DLL reads.
      if (_putenv_s("PELKUSB_SIM", argv[i + 1]) != 0) return 100;
      i += 2;
    } else if (std::strcmp(argv[i], "getdata") == 0 && i + 2 < argc) {
      std::uint32_t const bytes = static_cast<std::uint32_t>(std::strtoul(argv[i + 2], nullptr, 10));
      std::vector<std::uint8_t> buffer(bytes);
      result = dll.VenderCmd_GetData(id, 1, buffer.data(), bytes);
      i += 3;
    } else {
      return 100;
    }
  }
  return result;
}
