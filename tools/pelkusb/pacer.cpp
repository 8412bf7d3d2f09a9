/*
 * Paces the looks at the devices: the pause comes from the burst deadline, and a notice that ends
 * a wait early moves that deadline on.
 */
#include <algorithm>
#include <thread>

#include "notices.h"

namespace pelkusb {

LookPacer::LookPacer(bool useNotices) {
  if (!useNotices) return;
  notices_ = std::make_unique<DeviceNotices>();
  if (!notices_->Listening()) notices_.reset();
}

std::chrono::steady_clock::duration LookPacer::Period() const {
  if (!notices_) return POLL_PERIOD;
  return std::chrono::steady_clock::now() < burstUntil_ ? BURST_PERIOD : QUIET_PERIOD;
}

void LookPacer::Wait(std::chrono::steady_clock::duration limit) {
  using std::chrono::milliseconds;
  // A limit already past gives a pause of zero, not a negative one.
  const auto pause = std::max<std::chrono::steady_clock::duration>(std::min(limit, Period()), milliseconds(0));
  if (!notices_) {
    std::this_thread::sleep_for(pause);
    return;
  }
  // Rounded up to whole milliseconds: 0.2 ms becomes 1, where plain truncation would give 0 and no
  // wait.
  const auto ms = std::chrono::duration_cast<milliseconds>(pause + milliseconds(1) - std::chrono::nanoseconds(1));
  if (notices_->Wait(static_cast<std::uint32_t>(ms.count()))) {
    burstUntil_ = std::chrono::steady_clock::now() + BURST_LENGTH;
  }
}

}  // namespace pelkusb
