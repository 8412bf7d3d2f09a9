// One connection to one device, and the table of 27 of them.
//
// The members are defined in the folder of the subsystem they belong to:
// frame/ (destructor, timeout), transport/ (xTransmitToDevice), connect/
// (connect, identify, Reconnect), service/ (lock commands, service open and
// close), ops/ (vendor data, memory, remote calls).
#pragma once

#include <atomic>
#include <cstdint>

#include "world/world.h"
#include "transport/pass_through.h"

namespace pelk {

// A slot field that threads read and write without a lock (the connect, the
// timeout setter and the commands are not ordered against each other): each
// load and store is one whole value, and orders nothing else. Reads and
// writes look as those of the plain field.
template <typename T>
class RelaxedField {
 public:
  constexpr explicit RelaxedField(T value) noexcept : value_(value) {}
  RelaxedField(const RelaxedField &) = delete;
  RelaxedField &operator=(const RelaxedField &) = delete;
  RelaxedField &operator=(T value) noexcept {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  operator T() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

// Each slot on cache lines of its own: every command stores its outcome in
// m_bAvailable, and threads on neighbouring slots (drives E: and F:) would
// otherwise pass one line back and forth.
class alignas(64) CPelkUSB {
 public:
  CPelkUSB() = default;
  virtual ~CPelkUSB();
  CPelkUSB(const CPelkUSB &) = delete;
  CPelkUSB &operator=(const CPelkUSB &) = delete;

  // Connection.
  std::int32_t ConnectToDrive(char cDrive);
  std::int32_t ConnectToScanner(std::int32_t hDevice);
  std::int32_t IsAvailable();
  std::int32_t Reconnect();

  // Sends one command on m_hDisk along the road that m_cDevice selects;
  // non-zero when it went through. Records the outcome in m_bAvailable.
  std::int32_t xTransmitToDevice(const CMD_PACKET *tPacket);

  // Device-side service lock: each returns word 2 of the 16-byte reply, or 0.
  std::int32_t xServiceIsLock();
  std::int32_t xServiceIsFinish();
  std::int32_t xServiceLock();
  std::int32_t xServiceUnLock();

  // The service bracket around vendor data and remote calls.
  std::int32_t xServiceOpen();
  std::int32_t xServiceClose();

  // Vendor operations.
  std::int32_t VenderCmd_GetData(std::uint32_t byCmd, void *pBuffer, std::uint32_t dwBytes);
  std::int32_t VenderCmd_SetData(std::uint32_t byCmd, const void *pBuffer, std::uint32_t dwBytes);
  std::int32_t MemoryRead(std::uint32_t dwAddress, std::uint32_t dwBytes, void *pBuffer);
  std::int32_t MemoryWrite(std::uint32_t dwAddress, std::uint32_t dwBytes, const void *pBuffer);
  std::uint32_t GetProcAddress(const char *szProcName);
  std::int32_t Call(std::uint32_t dwProcAddress, void *pBuffer, std::uint32_t dwBytes);

  // Configuration: the pass-through time limit in seconds, any value, from
  // the slot's next pass-through request on.
  std::uint32_t Cfg_DeviceTimeOutGet() const;
  void Cfg_DeviceTimeOutSet(std::uint32_t dwTimeOut);

  static constexpr std::uint32_t DEFAULT_TIMEOUT_SECONDS = 15;

 private:
  // The tests' one way to the fields (tests/core_access.h); the library
  // has no definition of it.
  friend struct CoreAccess;

  // The slot's state, in this order, read and written as plain fields by
  // the members. The three that a connect or the timeout setter changes
  // while other threads read them are relaxed atomics.
  RelaxedField<std::int32_t> m_cDevice{0x20};  // ' ': nothing connected yet
  RelaxedField<HANDLE> m_hDisk{INVALID_HANDLE_VALUE};
  HANDLE m_hService = nullptr;
  RelaxedField<std::uint32_t> m_dwTimeOut{DEFAULT_TIMEOUT_SECONDS};
  // Written by every command of every thread on the slot: atomic, so that
  // a read sees one whole outcome. Which command's it is, is still only
  // the last one's; a caller decides on its own outcomes.
  std::atomic<std::int32_t> m_bAvailable{1};

  std::int32_t xServiceCommand(std::uint8_t operation);
  std::int32_t xTransmitBulkOnly(const CMD_PACKET &tPacket);
  // The pass-through road alone, on m_hDisk as a volume handle.
  // cDrive names the drive the handle reaches, for the wire log: during a
  // connect it is not yet the slot's m_cDevice.
  std::int32_t xTransmitPassThrough(const CMD_PACKET &tPacket, std::int32_t cDrive);
  // Replaces the slot's device handle, closing the one it owned.
  void xReplaceDisk(HANDLE hNew);
  // Waits until the device reports finished or stops answering (10 ms polls).
  void xWaitUntilFinished();
};

constexpr std::int32_t DEVICE_SLOT_COUNT = 27;
constexpr std::int32_t SCANNER_SLOT = 26;
constexpr std::int32_t SCANNER_ID_BASE = 256;

extern CPelkUSB g_DeviceSlots[DEVICE_SLOT_COUNT];

// The slot for a DeviceId, or nullptr for 0 and negative ids.
CPelkUSB *SlotFor(std::int32_t hDevice);

// Brings every piece of process-wide state back to what loading gives:
// slots destroyed in reverse and constructed afresh, the bulk-only tag at 0,
// the enumeration state cleared. Used when PELKUSB_SIM names another world
// (the exports' FollowSetting) and by tests; not exported.
void ResetLibraryState();

}  // namespace pelk
