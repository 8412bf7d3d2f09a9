// What both halves of the simulated platform share: the handle counter and
// the log of the calls each half answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sim/sim_platform.h"

namespace pelk::sim::calls {

// Handles come from one counter for the whole process, so a handle of one
// platform is never mistaken for one of another (a test's library reset may
// close handles that an earlier platform issued).
inline HANDLE NewHandle() {
  static std::atomic<std::uintptr_t> next{0x1000};
  return reinterpret_cast<HANDLE>(next.fetch_add(4));
}

// The calls of one half, also handed to the log shared by both halves.
class CallLog {
 public:
  void Record(PlatformCall &&call) {
    if (!Recording()) return;  // no lock taken for a call that is not kept
    std::function<void(PlatformCall)> append;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!recording_.load(std::memory_order_relaxed)) return;
      calls_.push_back(call);
      append = shared_;
    }
    if (append) append(std::move(call));
  }
  std::vector<PlatformCall> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  void Share(std::function<void(PlatformCall)> append) {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_ = std::move(append);
  }
  void SetRecording(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_.store(on, std::memory_order_relaxed);
  }
  // Read without the lock: a platform that keeps no record pays one load
  // per call, and builds no call at all.
  bool Recording() const { return recording_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::vector<PlatformCall> calls_;
  std::function<void(PlatformCall)> shared_;
  std::atomic<bool> recording_{true};
};

// A call about to be made. The clock is read, and texts are copied, only
// when the call is kept, so a platform that keeps no record reads no clock
// and allocates nothing per call.
inline PlatformCall MakeCall(PlatformCall::Kind kind, const CallLog &log, const SimSystem &clock) {
  // Default-initialised, each field from its own initialiser: a
  // value-initialised record was zeroed whole first with a string
  // instruction, which cost more than the rest of a simulated pipe transfer.
  PlatformCall call;
  call.kind = kind;
  if (log.Recording()) call.atMs = clock.NowMs();
  return call;
}

inline void KeepText(PlatformCall &call, const CallLog &log, const char *text) {
  if (log.Recording()) call.text = text != nullptr ? text : "";
}

}  // namespace pelk::sim::calls
