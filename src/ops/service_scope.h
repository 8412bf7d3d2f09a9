// The service around one vendor-data or remote-call operation.
#pragma once

#include <cstdint>

#include "frame/CPelkUSB.h"

namespace pelk {

// Opens the slot's service when made. The operation reports the result of
// Close at its end; an operation that fails before that returns 0, and the
// scope closes the service on the way out (that close cannot change the
// result any more).
class ServiceScope {
 public:
  explicit ServiceScope(CPelkUSB &slot) : m_slot(slot), m_bOpen(slot.xServiceOpen() != 0) {}
  ~ServiceScope() {
    if (m_bOpen) m_slot.xServiceClose();
  }
  ServiceScope(const ServiceScope &) = delete;
  ServiceScope &operator=(const ServiceScope &) = delete;

  bool Opened() const { return m_bOpen; }
  std::int32_t Close() {
    m_bOpen = false;
    return m_slot.xServiceClose();
  }

 private:
  CPelkUSB &m_slot;
  bool m_bOpen;
};

}  // namespace pelk
