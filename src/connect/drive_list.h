// The logical drives' root strings ("E:\"), read once into a stack buffer,
// and the scan that keeps one reading of the drives for a whole enumeration
// or connect.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "world/world.h"

namespace pelk {

// One enumeration or connect: the platform answers its drive list, types
// and opens from one reading of the drives (IDeviceAccess::BeginDriveScan).
class DriveScan {
 public:
  DriveScan() { platform::Devices().BeginDriveScan(); }
  ~DriveScan() { platform::Devices().EndDriveScan(); }
  DriveScan(const DriveScan &) = delete;
  DriveScan &operator=(const DriveScan &) = delete;
};

class DriveList {
 public:
  // Room for all 26 roots of four bytes each, and the list's final zero.
  static constexpr std::uint32_t CAPACITY = 26 * 4 + 1;

  DriveList() {
    // A list that does not fit, or a failed call, leaves the zeroed buffer:
    // an empty list.
    if (platform::Devices().LogicalDriveStrings(CAPACITY, m_szDrives.data()) >= CAPACITY)
      m_szDrives.fill(0);
    m_szDrives.back() = 0;
  }

  // Calls fn(root) for each root in list order until fn returns false.
  template <typename Fn>
  void ForEach(Fn fn) const {
    const char *p = m_szDrives.data();
    const char *end = m_szDrives.data() + m_szDrives.size();
    while (p < end && *p != 0) {
      if (!fn(p)) return;
      p += strnlen(p, static_cast<std::size_t>(end - p)) + 1;
    }
  }

 private:
  std::array<char, CAPACITY> m_szDrives{};
};

}  // namespace pelk
