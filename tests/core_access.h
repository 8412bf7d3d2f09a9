// The one door through which tests and fuzzers reach the core's state: the
// table of slots, the fields of one slot, the bulk-only tag counter. The
// slot's fields are private to the core; when the core changes how it keeps
// them, this file follows and the tests stay as they are.
#pragma once

#include <cstdint>
#include <type_traits>

#include "frame/CPelkUSB.h"
#include "transport/bulk_only.h"

namespace pelk {

// CPelkUSB's friend, defined here and nowhere in the library.
struct CoreAccess {
  // References to one slot's fields, under the fields' own names: reading
  // one reads the slot, assigning one sets it. Read-only for a const slot.
  template <typename Slot>
  struct Fields {
    static_assert(std::is_same_v<std::remove_const_t<Slot>, CPelkUSB>, "the fields of a slot");
    template <typename T>
    using Ref = std::conditional_t<std::is_const_v<Slot>, const T &, T &>;

    Ref<decltype(CPelkUSB::m_cDevice)> m_cDevice;
    Ref<decltype(CPelkUSB::m_hDisk)> m_hDisk;
    Ref<decltype(CPelkUSB::m_hService)> m_hService;
    Ref<decltype(CPelkUSB::m_dwTimeOut)> m_dwTimeOut;
    Ref<decltype(CPelkUSB::m_bAvailable)> m_bAvailable;
  };

  template <typename Slot>
  static Fields<Slot> Of(Slot &slot) {
    return {slot.m_cDevice, slot.m_hDisk, slot.m_hService, slot.m_dwTimeOut, slot.m_bAvailable};
  }
};

namespace test {

// The 27 slots, indexed as the library does: slot k is drive 'A' + k,
// SCANNER_SLOT the scanner's.
inline CPelkUSB (&Slots())[DEVICE_SLOT_COUNT] { return g_DeviceSlots; }

// Fields(slot).m_bAvailable = 0; EXPECT_EQ(Fields(slot).m_cDevice, 'E');
template <typename Slot>
CoreAccess::Fields<Slot> Fields(Slot &slot) {
  return CoreAccess::Of(slot);
}

// The tag of the last command block wrapper sent; the next one carries it + 1.
inline std::uint32_t &CBWTag() { return g_CBWTag; }

}  // namespace test
}  // namespace pelk
