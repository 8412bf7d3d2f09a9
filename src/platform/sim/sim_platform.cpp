/*
 * Joins the system half and the device half of the simulated platform around one mutex-guarded
 * log, so that the calls of both stand in one order. Each half appends through a callback set in
 * the constructor, and readers get copies made under the lock.
 */
#include "platform/sim/sim_platform.h"

#include <mutex>
#include <utility>

#include "world/world.h"

namespace pelk::sim {

struct SimPlatform::Log {
  mutable std::mutex mutex;
  std::vector<PlatformCall> calls;

  void Append(PlatformCall call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
};

SimPlatform::SimPlatform(ClockMode mode)
    : system_(mode), devices_(system_), log_(std::make_unique<Log>()) {
  Log *log = log_.get();
  system_.ShareLog([log](PlatformCall call) { log->Append(std::move(call)); });
  devices_.ShareLog([log](PlatformCall call) { log->Append(std::move(call)); });
}

SimPlatform::~SimPlatform() {
  // The devices go first: no action may reach them on the timer thread.
  system_.StopActions();
  if (installed_) platform::Install(nullptr, nullptr);
  // log_ is declared after both halves and so is destroyed before them; a callback left in place
  // would point to a freed log.
  system_.ShareLog(nullptr);
  devices_.ShareLog(nullptr);
}

void SimPlatform::Install() {
  platform::Install(&devices_, &system_);
  installed_ = true;
}

std::vector<PlatformCall> SimPlatform::Calls() const {
  std::lock_guard<std::mutex> lock(log_->mutex);
  return log_->calls;
}

void SimPlatform::ClearCalls() {
  {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.clear();
  }
  system_.ClearCalls();
  devices_.ClearCalls();
}

std::vector<emu::Cdb> SimPlatform::SentCommands() const {
  std::lock_guard<std::mutex> lock(log_->mutex);
  std::vector<emu::Cdb> sent;
  for (const auto &call : log_->calls) {
    // Calls that never reached a device are left out, as are pipe writes not taken as a CBW.
    if (call.delivered &&
        (call.kind == PlatformCall::Kind::PassThrough || call.kind == PlatformCall::Kind::WritePipe)) {
      sent.push_back(call.cdb);
    }
  }
  return sent;
}

void SimPlatform::SetRecording(bool on) {
  system_.SetRecording(on);
  devices_.SetRecording(on);
}

}  // namespace pelk::sim
