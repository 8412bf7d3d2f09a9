// The operating system's notices that a device was plugged in or out, where
// it gives them (Linux: the kernel's uevents), and the pace at which the
// tool looks at the devices again: at once after a notice, else in periods.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace pelkusb {

class DeviceNotices {
 public:
  // Listens from now on, where the system allows it; Listening() says so.
  DeviceNotices();
  ~DeviceNotices();
  DeviceNotices(const DeviceNotices &) = delete;
  DeviceNotices &operator=(const DeviceNotices &) = delete;

  bool Listening() const;
  // Waits up to milliseconds for notices; true when one came (all waiting
  // ones are taken). Without notices it only waits.
  bool Wait(std::uint32_t milliseconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// When to look at the devices next. Without notices (or with simulated
// devices, which make none): every POLL_PERIOD. With notices: at once on a
// notice, then every BURST_PERIOD for BURST_LENGTH (a device the kernel has
// announced may need a moment before it answers), and otherwise only every
// QUIET_PERIOD in case a notice was missed.
class LookPacer {
 public:
  static constexpr std::chrono::milliseconds POLL_PERIOD{100};
  static constexpr std::chrono::milliseconds BURST_PERIOD{10};
  static constexpr std::chrono::milliseconds BURST_LENGTH{2000};
  static constexpr std::chrono::milliseconds QUIET_PERIOD{1000};

  explicit LookPacer(bool useNotices);
  // Waits until the next look is due, at most `limit`.
  void Wait(std::chrono::steady_clock::duration limit);
  // The longest pause between two looks.
  std::chrono::steady_clock::duration Period() const;

 private:
  std::unique_ptr<DeviceNotices> notices_;
  std::chrono::steady_clock::time_point burstUntil_{};
};

}  // namespace pelkusb
