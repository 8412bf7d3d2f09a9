#include "connect/enumerate.h"

#include <cctype>
#include <cstdio>

#include "connect/device_path.h"
#include "connect/drive_list.h"
#include "connect/identify.h"
#include "frame/CPelkUSB.h"
#include "frame/trace.h"
#include "transport/transmit.h"

namespace pelk {

namespace {

// The drive scan's own identify request: the transport's record with a
// short timeout, so a drive that does not answer holds the scan up briefly.
bool DriveIdentifies(char cDrive, HANDLE hDrive) {
  IdentifyWord word;
  const CMD_PACKET tPacket = MakeIdentifyPacket(word);
  return SendPassThrough(hDrive, tPacket, ENUM_IDENTIFY_TIMEOUT_SECONDS, cDrive) != 0 && IsPelkSignature(word);
}

}  // namespace

std::int32_t xOnDeviceFound(EnumerationCall &call, std::int32_t nDevice) {
  const std::int32_t id = nDevice < SCANNER_ID_BASE ? std::toupper(nDevice) - 64 : nDevice;
  call.hLastFoundDevice = id;
  if (call.fpUserEnumCallback == nullptr) return 0;
  return call.fpUserEnumCallback(call.pUserEnumContext, id) != 0 ? 1 : 0;
}

std::int32_t xEnumAvailableDevice(EnumerationCall &call) {
  const DriveScan scan;
  const DriveList drives;
  std::int32_t bGoOn = 1;

  // Every index is tried: a callback's 0 does not end this scan, only the
  // answer for the last scanner found decides whether drives follow.
  for (std::int32_t n = 0; n < SCANNER_INDEX_COUNT; ++n) {
    const DevicePath szPath = ScannerPath(n);
    HANDLE hScanner = platform::Devices().OpenDevice(szPath.data());
    if (hScanner == INVALID_HANDLE_VALUE) continue;
    TraceF("USBSCAN=%s\n", szPath.data());
    std::uint8_t descriptor[8] = {};
    if (platform::Devices().GetDeviceDescriptor(hScanner, descriptor) == 1)
      bGoOn = xOnDeviceFound(call, SCANNER_ID_BASE + n);
    platform::Devices().CloseDevice(hScanner);
  }

  drives.ForEach([&](const char *szRoot) {
    if (!bGoOn) return false;
    TraceF("sDrivePath=%s\n", szRoot);
    if (szRoot[0] == 'A') return true;
    if (platform::Devices().DriveType(szRoot) != DRIVE_REMOVABLE) return true;
    HANDLE hDrive = platform::Devices().OpenDevice(DrivePath(szRoot[0]).data());
    if (hDrive == INVALID_HANDLE_VALUE) return true;
    if (DriveIdentifies(szRoot[0], hDrive)) {
      bGoOn = xOnDeviceFound(call, static_cast<unsigned char>(szRoot[0]));
      if (!bGoOn) TraceS("[MsdcPelkHost] fpUserEnumCallback is broken!\r\n");
    }
    platform::Devices().CloseDevice(hDrive);
    return true;
  });
  return 1;
}

}  // namespace pelk
