// The twelve exports: trace line and guards, then the slot's member.
#include "PelkUSB.h"
#include "connect/drive_list.h"
#include "connect/enumerate.h"
#include "frame/CPelkUSB.h"
#include "frame/last_failure.h"
#include "frame/trace.h"
#include "world/world.h"

using pelk::CPelkUSB;
using pelk::SlotFor;

namespace {
// Enumeration and connect begin in the world that PELKUSB_SIM names now:
// a changed setting closes what the slots hold, through the old world, and
// then switches to a fresh one.
void FollowSetting() {
  pelk::platform::WorldChange change;
  if (!change.Due()) return;
  pelk::ResetLibraryState();
  change.Switch();
}

// A thread the platform does not serve gets nothing done: the call fails
// before any of it runs, so it cannot disturb the served thread's slots.
bool Refused() { return pelk::platform::System().RefusesThisThread(); }

// The slot of a call on a served thread; nullptr also for a refused one.
CPelkUSB *ServedSlot(int32_t hDevice) { return Refused() ? nullptr : SlotFor(hDevice); }
}  // namespace

extern "C" {

PELKUSB_API int32_t PelkUSB_EnumAvailableDevice(void *pContext,
                                                PelkUSB_EnumCallback fpUserEnumCallback) {
  FollowSetting();
  const pelk::ExportCall call;
  if (fpUserEnumCallback == nullptr || pContext == nullptr || Refused()) return 0;
  pelk::EnumerationCall enumeration;
  enumeration.fpUserEnumCallback = fpUserEnumCallback;
  enumeration.pUserEnumContext = pContext;
  pelk::xEnumAvailableDevice(enumeration);
  return 1;
}

PELKUSB_API int32_t PelkUSB_GetFirstAvailableDevice(void) {
  FollowSetting();
  const pelk::ExportCall call;
  if (Refused()) return 0;
  // No callback: the scan only records the device found last.
  pelk::EnumerationCall enumeration;
  pelk::xEnumAvailableDevice(enumeration);
  return enumeration.hLastFoundDevice;
}

PELKUSB_API int32_t PelkUSB_ConnectToDevice(int32_t hDevice) {
  if (hDevice == 0) return 0;
  FollowSetting();
  const pelk::ExportCall call;
  if (Refused()) return 0;
  pelk::TraceF("PelkUSB_ConnectToDevice,hDevice=%d\n", hDevice);
  CPelkUSB *slot = SlotFor(hDevice);
  if (slot == nullptr) return 0;
  if (hDevice > pelk::SCANNER_SLOT) return slot->ConnectToScanner(hDevice);
  const pelk::DriveScan scan;
  return slot->ConnectToDrive(static_cast<char>(64 + hDevice));
}

PELKUSB_API int32_t PelkUSB_ConnectIsAvailable(int32_t hDevice) {
  const pelk::ExportCall call;
  CPelkUSB *slot = ServedSlot(hDevice);
  return slot != nullptr ? slot->IsAvailable() : 0;
}

PELKUSB_API int32_t PelkUSB_VenderCmd_GetData(int32_t hDevice, uint8_t byCmd, void *pBuffer,
                                              uint32_t dwBytes) {
  const pelk::ExportCall call;
  if (Refused()) return 0;
  pelk::TraceF("PelkUSB_VenderCmd_GetData,hDevice=%d,dwBytes=%d\n", hDevice,
               static_cast<int>(dwBytes));
  CPelkUSB *slot = SlotFor(hDevice);
  return slot != nullptr ? slot->VenderCmd_GetData(byCmd, pBuffer, dwBytes) : 0;
}

PELKUSB_API int32_t PelkUSB_VenderCmd_SetData(int32_t hDevice, uint8_t byCmd, const void *pBuffer,
                                              uint32_t dwBytes) {
  const pelk::ExportCall call;
  CPelkUSB *slot = ServedSlot(hDevice);
  return slot != nullptr ? slot->VenderCmd_SetData(byCmd, pBuffer, dwBytes) : 0;
}

PELKUSB_API int32_t PelkUSB_MemoryWrite(int32_t hDevice, uint32_t dwAddress, uint32_t dwBytes,
                                        const void *pBuffer) {
  const pelk::ExportCall call;
  CPelkUSB *slot = ServedSlot(hDevice);
  return slot != nullptr ? slot->MemoryWrite(dwAddress, dwBytes, pBuffer) : 0;
}

PELKUSB_API int32_t PelkUSB_MemoryRead(int32_t hDevice, uint32_t dwAddress, uint32_t dwBytes,
                                       void *pBuffer) {
  const pelk::ExportCall call;
  CPelkUSB *slot = ServedSlot(hDevice);
  return slot != nullptr ? slot->MemoryRead(dwAddress, dwBytes, pBuffer) : 0;
}

PELKUSB_API uint32_t PelkUSB_GetProcAddress(int32_t hDevice, const char *szProcName) {
  const pelk::ExportCall call;
  if (szProcName == nullptr) return 0;
  CPelkUSB *slot = ServedSlot(hDevice);
  return slot != nullptr ? slot->GetProcAddress(szProcName) : 0;
}

PELKUSB_API int32_t PelkUSB_Call(int32_t hDevice, uint32_t dwProcAddress, void *pBuffer,
                                 uint32_t dwBytes) {
  const pelk::ExportCall call;
  if (pBuffer == nullptr) return 0;
  CPelkUSB *slot = ServedSlot(hDevice);
  return slot != nullptr ? slot->Call(dwProcAddress, pBuffer, dwBytes) : 0;
}

PELKUSB_API uint32_t PelkUSB_Cfg_DeviceTimeOutGet(int32_t hDevice) {
  const pelk::ExportCall call;
  CPelkUSB *slot = SlotFor(hDevice);
  return slot != nullptr ? slot->Cfg_DeviceTimeOutGet() : 0;
}

PELKUSB_API int32_t PelkUSB_Cfg_DeviceTimeOutSet(int32_t hDevice, uint32_t dwTimeOut) {
  const pelk::ExportCall call;
  CPelkUSB *slot = SlotFor(hDevice);
  if (slot == nullptr) return 0;
  slot->Cfg_DeviceTimeOutSet(dwTimeOut);
  return 1;
}

}  // extern "C"
