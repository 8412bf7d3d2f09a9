#include "devices.h"

#include "PelkUSB.h"
#include "text.h"

namespace pelkusb {

std::vector<std::int32_t> FindDevices(Library &library) {
  std::vector<std::int32_t> found;
  // Called from inside the library: nothing may be thrown through it.
  auto collect = [](void *pContext, std::int32_t hDevice) -> std::int32_t {
    try {
      static_cast<std::vector<std::int32_t> *>(pContext)->push_back(hDevice);
      return 1;
    } catch (...) {
      return 0;
    }
  };
  std::int32_t ran = PelkUSB_EnumAvailableDevice(&found, collect);
  library.Check(ran != 0, "device enumeration");
  return found;
}

StillImageIds ConnectStillImage(Library &library, std::int32_t hDevice) {
  StillImageIds result;
  result.connected = PelkUSB_ConnectToDevice(hDevice) != 0;
  result.ids = Library::ScannerIdsInTrace(library.TakeTrace());
  return result;
}

bool Identifies(Library &library, std::int32_t hDevice) {
  const bool there = PelkUSB_ConnectToDevice(hDevice) != 0 && PelkUSB_ConnectIsAvailable(hDevice) != 0;
  library.TakeTrace();  // a device not there yet is no failure to show
  return there;
}

}  // namespace pelkusb
