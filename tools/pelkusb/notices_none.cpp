// Systems without a notice the tool reads: it looks at the devices in
// periods only.
#include <chrono>
#include <thread>

#include "notices.h"

namespace pelkusb {

struct DeviceNotices::Impl {};

DeviceNotices::DeviceNotices() = default;
DeviceNotices::~DeviceNotices() = default;

bool DeviceNotices::Listening() const { return false; }

bool DeviceNotices::Wait(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return false;
}

}  // namespace pelkusb
