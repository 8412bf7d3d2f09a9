#include <cstdio>

#include "connect/device_path.h"
#include "connect/drive_list.h"
#include "connect/identify.h"
#include "connect/supported_scanners.h"
#include "frame/CPelkUSB.h"
#include "frame/trace.h"
#include "platform/wire_format.h"

namespace pelk {
namespace {

constexpr char SCANNER_DEVICE_CHARACTER = 'u';

// "PELKUSB_EVENT_" and the device character: every process that connects to
// the same drive letter, or to any scanner, meets the same event.
struct EventName {
  explicit EventName(char cDevice) { szName[sizeof szName - 2] = cDevice; }
  char szName[16] = "PELKUSB_EVENT__";
};

HANDLE OpenOrCreateServiceEvent(char cDevice, const char *szCreateLine) {
  EventName name(cDevice);
  HANDLE hEvent = platform::System().OpenNamedEvent(name.szName);
  if (hEvent == nullptr) {
    if (szCreateLine != nullptr) TraceS(szCreateLine);
    hEvent = platform::System().CreateNamedEvent(name.szName);
  }
  return hEvent;
}

}  // namespace

std::int32_t CPelkUSB::ConnectToDrive(char cDrive) {
  if (cDrive < 'A' || cDrive > 'Z') return 0;
  char szRoot[4];
  std::snprintf(szRoot, sizeof szRoot, "%c:\\", cDrive);
  if (platform::Devices().DriveType(szRoot) != DRIVE_REMOVABLE) return 0;

  xReplaceDisk(platform::Devices().OpenDevice(DrivePath(cDrive).data()));
  if (m_hDisk == INVALID_HANDLE_VALUE) return 0;

  // By pass-through whatever m_cDevice still says: the handle is a volume,
  // also when Reconnect runs on the scanner slot, whose m_cDevice changes
  // only once the drive has identified.
  IdentifyWord word;
  const CMD_PACKET tPacket = MakeIdentifyPacket(word);
  // A failed transfer keeps the handle: the drive may answer a later identify.
  if (!xTransmitPassThrough(tPacket, cDrive)) return 0;
  if (!IsPelkSignature(word)) {
    xReplaceDisk(INVALID_HANDLE_VALUE);
    return 0;
  }

  if (m_cDevice != cDrive && m_hService != nullptr) {
    platform::System().CloseEvent(m_hService);
    m_hService = nullptr;
  }
  if (m_hService == nullptr) m_hService = OpenOrCreateServiceEvent(cDrive, nullptr);
  m_cDevice = cDrive;
  return 1;
}

std::int32_t CPelkUSB::ConnectToScanner(std::int32_t hDevice) {
  HANDLE hScanner = platform::Devices().OpenDevice(ScannerPath(hDevice - SCANNER_ID_BASE).data());
  if (hScanner == INVALID_HANDLE_VALUE) return 0;

  std::uint8_t descriptor[8] = {};
  if (platform::Devices().GetDeviceDescriptor(hScanner, descriptor) != 1) {
    platform::Devices().CloseDevice(hScanner);
    xReplaceDisk(INVALID_HANDLE_VALUE);
    return 0;
  }
  const std::uint32_t vid = ReadLE16(&descriptor[0]);
  const std::uint32_t pid = ReadLE16(&descriptor[2]);
  TraceF("[ConnectToScanner]vid=0x%04X, pid=0x%04X", vid, pid);

  if (!IsSupportedScanner(vid, pid)) {
    TraceS("[ConnectToScanner]Scanner not match!");
    platform::Devices().CloseDevice(hScanner);
    return 0;
  }
  TraceS("[ConnectToScanner]find scanner!");

  // A slot that holds an event keeps it, whichever name it has.
  if (m_hService == nullptr) {
    TraceS("[ConnectToScanner]m_hService == NULL");
    m_hService = OpenOrCreateServiceEvent(SCANNER_DEVICE_CHARACTER, "[ConnectToScanner]m_hService == NULL (2)");
  }
  m_cDevice = hDevice;
  xReplaceDisk(hScanner);
  TraceF("[ConnectToScanner]m_cDevice = %d", hDevice);
  return 1;
}

std::int32_t CPelkUSB::IsAvailable() {
  IdentifyWord word;
  CMD_PACKET tPacket = MakeIdentifyPacket(word);
  if (!xTransmitToDevice(&tPacket)) return 0;
  return IsPelkSignature(word) ? 1 : 0;
}

std::int32_t CPelkUSB::Reconnect() {
  const DriveScan scan;  // the list, the types and the connect from one reading
  DriveList drives;
  xReplaceDisk(INVALID_HANDLE_VALUE);
  std::int32_t bConnected = 0;
  drives.ForEach([&](const char *szRoot) {
    if (szRoot[0] == 'A') return true;
    if (platform::Devices().DriveType(szRoot) != DRIVE_REMOVABLE) return true;
    bConnected = ConnectToDrive(szRoot[0]);
    return bConnected == 0;
  });
  if (bConnected) return 1;
  // A drive whose identify transfer failed left its handle here.
  xReplaceDisk(INVALID_HANDLE_VALUE);
  return 0;
}

}  // namespace pelk
