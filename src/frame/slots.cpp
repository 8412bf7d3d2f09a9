#include <new>

#include "connect/enumerate.h"
#include "frame/CPelkUSB.h"
#include "transport/bulk_only.h"

namespace pelk {

// Constructed in slot order at load and destroyed in reverse at unload, as
// any static array is.
CPelkUSB g_DeviceSlots[DEVICE_SLOT_COUNT];

CPelkUSB::~CPelkUSB() {
  if (m_hDisk != INVALID_HANDLE_VALUE) platform::Devices().CloseDevice(m_hDisk);
  if (m_hService != nullptr) platform::System().CloseEvent(m_hService);
}

void CPelkUSB::xReplaceDisk(HANDLE hNew) {
  // The slot owns its device handle: a connect that puts another one (or
  // none) in its place closes it rather than losing it.
  if (m_hDisk != INVALID_HANDLE_VALUE && m_hDisk != hNew) platform::Devices().CloseDevice(m_hDisk);
  m_hDisk = hNew;
}

std::uint32_t CPelkUSB::Cfg_DeviceTimeOutGet() const { return m_dwTimeOut; }

void CPelkUSB::Cfg_DeviceTimeOutSet(std::uint32_t dwTimeOut) { m_dwTimeOut = dwTimeOut; }

CPelkUSB *SlotFor(std::int32_t hDevice) {
  if (hDevice <= 0) return nullptr;
  return hDevice > SCANNER_SLOT ? &g_DeviceSlots[SCANNER_SLOT] : &g_DeviceSlots[hDevice - 1];
}

void ResetLibraryState() {
  for (std::int32_t k = DEVICE_SLOT_COUNT - 1; k >= 0; --k) g_DeviceSlots[k].~CPelkUSB();
  for (std::int32_t k = 0; k < DEVICE_SLOT_COUNT; ++k) new (&g_DeviceSlots[k]) CPelkUSB();
  ResetBulkOnlyState();
}

}  // namespace pelk
