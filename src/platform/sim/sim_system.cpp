// The simulated system: named events, the real or the virtual clock and
// its timed actions, the trace kept for the tests.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/sim/sim_calls.h"
#include "platform/sim/sim_platform.h"
#include "platform/trace_sink.h"

namespace pelk::sim {
namespace {

using Clock = std::chrono::steady_clock;
using calls::CallLog;
using calls::KeepText;
using calls::MakeCall;
using calls::NewHandle;

constexpr std::uint32_t INFINITE_WAIT = 0xFFFFFFFF;

}  // namespace

struct SimSystem::Impl {
  struct Event {
    std::string name;  // "" for an unnamed event
    bool signalled = true;
    int handles = 0;
    // Who holds an unsignalled event: recorded (a thread of this platform,
    // or a peer of another process that a test plays), or unknown (a peer
    // that records nothing, as a test's SetEventSignalled plays it).
    enum class Holder { None, Unknown, Thread, Peer } holder = Holder::None;
    std::thread::id thread;  // Holder::Thread
    bool abandoned = false;  // the recorded holder died holding it
    bool fresh = false;      // the next take is the first of a record made afresh
  };

  explicit Impl(ClockMode m) : mode(m), start(Clock::now()) {}

  const ClockMode mode;
  const Clock::time_point start;

  mutable std::mutex mutex;
  std::condition_variable changed;  // an event signalled, an action added, stop
  // Written with the mutex held, read without it (NowMs).
  std::atomic<std::uint64_t> virtualNow{0};
  std::map<std::string, std::shared_ptr<Event>> named;
  std::map<HANDLE, std::shared_ptr<Event>> handles;
  std::multimap<std::uint64_t, std::function<void()>> actions;
  int failOpen = 0;
  int failCreate = 0;
  std::vector<std::string> traces;
  std::function<void(const char *)> sink;
  bool keepTraces = true;
  // Whether a trace message goes anywhere (kept, or forwarded to a sink);
  // read without the mutex before every message.
  std::atomic<bool> listening{true};
  // With a sink that says when it listens: whether traces are kept, and
  // the sink's own answer.
  std::atomic<bool> keeping{true};
  std::atomic<bool (*)()> sinkListening{nullptr};
  CallLog log;

  void UpdateListening() {
    keeping.store(keepTraces, std::memory_order_relaxed);
    listening.store(keepTraces || static_cast<bool>(sink), std::memory_order_relaxed);
  }
  // ServeOneThread: the thread served (none yet), and the notice of the
  // first refusal.
  std::atomic<bool> oneThread{false};
  std::thread::id servedThread;
  std::function<void()> onRefused;
  std::thread timer;
  bool stopping = false;

  // Needs no lock: the start is fixed and the virtual time atomic.
  std::uint64_t NowLocked() const {
    if (mode == ClockMode::Virtual) return virtualNow.load(std::memory_order_acquire);
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  void Record(PlatformCall &&call) { log.Record(std::move(call)); }

  // Virtual clock: runs the actions due up to `until` in time order, each
  // without the mutex, then leaves the clock at `until` (never backwards).
  // `stop` is checked after every action with the mutex held.
  template <typename Stop>
  bool RunUntil(std::unique_lock<std::mutex> &lock, std::uint64_t until, Stop stop) {
    while (!actions.empty() && actions.begin()->first <= until) {
      auto due = actions.begin();
      virtualNow.store(std::max(virtualNow.load(std::memory_order_relaxed), due->first), std::memory_order_release);
      std::function<void()> action = std::move(due->second);
      actions.erase(due);
      lock.unlock();
      action();
      lock.lock();
      if (stop()) return true;
    }
    virtualNow.store(std::max(virtualNow.load(std::memory_order_relaxed), until), std::memory_order_release);
    return false;
  }

  void TimerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      if (actions.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto due = start + std::chrono::milliseconds(actions.begin()->first);
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      std::function<void()> action = std::move(actions.begin()->second);
      actions.erase(actions.begin());
      lock.unlock();
      action();
      lock.lock();
    }
  }

  HANDLE AddHandle(const std::shared_ptr<Impl::Event> &event) {
    HANDLE handle = NewHandle();
    handles[handle] = event;
    ++event->handles;
    return handle;
  }
};

SimSystem::SimSystem(ClockMode mode) : impl_(std::make_unique<Impl>(mode)) {}

SimSystem::~SimSystem() { StopActions(); }

void SimSystem::StopActions() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    impl_->actions.clear();
  }
  impl_->changed.notify_all();
  if (impl_->timer.joinable()) impl_->timer.join();
}

HANDLE SimSystem::OpenNamedEvent(const char *name) {
  if (RefusesThisThread()) return nullptr;
  PlatformCall call = MakeCall(PlatformCall::Kind::OpenEvent, impl_->log, *this);
  KeepText(call, impl_->log, name);
  HANDLE handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->failOpen > 0) {
      --impl_->failOpen;
    } else if (name != nullptr) {
      auto found = impl_->named.find(name);
      if (found != impl_->named.end()) handle = impl_->AddHandle(found->second);
    }
  }
  call.handle = handle;
  call.result = handle != nullptr ? 1 : 0;
  impl_->Record(std::move(call));
  return handle;
}

HANDLE SimSystem::CreateNamedEvent(const char *name) {
  if (RefusesThisThread()) return nullptr;
  PlatformCall call = MakeCall(PlatformCall::Kind::CreateEvent, impl_->log, *this);
  KeepText(call, impl_->log, name);
  HANDLE handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->failCreate > 0) {
      --impl_->failCreate;
    } else {
      std::shared_ptr<Impl::Event> event;
      if (name != nullptr) {
        // An existing event is opened as it is, its state kept.
        auto &slot = impl_->named[name];
        if (!slot) {
          slot = std::make_shared<Impl::Event>();
          slot->name = name;
        }
        event = slot;
      } else {
        event = std::make_shared<Impl::Event>();
      }
      handle = impl_->AddHandle(event);
    }
  }
  call.handle = handle;
  call.result = handle != nullptr ? 1 : 0;
  impl_->Record(std::move(call));
  return handle;
}

std::uint32_t SimSystem::WaitEvent(HANDLE event, std::uint32_t milliseconds) {
  if (RefusesThisThread()) return WAIT_FAILED;
  // What the thread traced is on disk before it may block.
  platform::FlushTrace();
  PlatformCall call = MakeCall(PlatformCall::Kind::WaitEvent, impl_->log, *this);
  call.handle = event;
  call.length = milliseconds;
  std::uint32_t result = WAIT_FAILED;
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    auto found = impl_->handles.find(event);
    if (found != impl_->handles.end()) {
      // Held by shared ownership: the wait outlives a close on another thread.
      std::shared_ptr<Impl::Event> target = found->second;
      using Holder = Impl::Event::Holder;
      const std::thread::id self = std::this_thread::get_id();
      std::uint32_t taken = WAIT_OBJECT_0;
      auto take = [&target, &taken, self] {
        if (!target->signalled && !target->abandoned) return false;
        taken = target->fresh ? WAIT_TAKEN_FRESH : target->signalled ? WAIT_OBJECT_0 : WAIT_ABANDONED;
        target->signalled = false;
        target->abandoned = false;
        target->fresh = false;
        target->holder = Holder::Thread;
        target->thread = self;
        return true;
      };
      // A thread that waits for a token it holds itself learns nothing of
      // another holder.
      auto notTaken = [&target, self] {
        const bool other = target->holder == Holder::Peer ||
                           (target->holder == Holder::Thread && target->thread != self);
        return other ? WAIT_HELD : WAIT_TIMEOUT;
      };
      bool got = take();
      if (!got) {
        if (impl_->mode == ClockMode::Virtual) {
          const std::uint64_t deadline = impl_->virtualNow + milliseconds;
          got = impl_->RunUntil(lock, deadline, take);
        } else if (milliseconds == INFINITE_WAIT) {
          impl_->changed.wait(lock, [&] { return target->signalled || target->abandoned; });
          got = take();
        } else {
          const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
          impl_->changed.wait_until(lock, deadline, [&] { return target->signalled || target->abandoned; });
          got = take();
        }
      }
      result = got ? taken : notTaken();
    }
  }
  call.result = result;
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimSystem::SignalEvent(HANDLE event) {
  if (RefusesThisThread()) return 0;
  PlatformCall call = MakeCall(PlatformCall::Kind::SignalEvent, impl_->log, *this);
  call.handle = event;
  std::int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->handles.find(event);
    if (found != impl_->handles.end()) {
      Impl::Event &target = *found->second;
      using Holder = Impl::Event::Holder;
      // A token recorded for a peer of another process is given back by
      // that peer alone; the threads of this platform are one process, and
      // any of them may signal, as with a plain event.
      if (target.holder != Holder::Peer) {
        target.signalled = true;
        target.abandoned = false;
        target.holder = Holder::None;
      }
      result = 1;
    }
  }
  if (result != 0) impl_->changed.notify_all();
  call.result = result;
  impl_->Record(std::move(call));
  return result;
}

void SimSystem::CloseEvent(HANDLE event) {
  if (RefusesThisThread()) return;
  PlatformCall call = MakeCall(PlatformCall::Kind::CloseEvent, impl_->log, *this);
  call.handle = event;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->handles.find(event);
    // A handle this platform never issued (or closed already) is ignored.
    if (found != impl_->handles.end()) {
      std::shared_ptr<Impl::Event> target = found->second;
      impl_->handles.erase(found);
      call.result = 1;
      if (--target->handles == 0 && !target->name.empty()) {
        auto named = impl_->named.find(target->name);
        if (named != impl_->named.end() && named->second == target) impl_->named.erase(named);
      }
    }
  }
  impl_->Record(std::move(call));
}

void SimSystem::Pause(std::uint32_t milliseconds) {
  if (RefusesThisThread()) return;
  PlatformCall call = MakeCall(PlatformCall::Kind::Pause, impl_->log, *this);
  call.length = milliseconds;
  // What the thread traced is on disk before it pauses.
  platform::FlushTrace();
  if (impl_->mode == ClockMode::Virtual) {
    AdvanceMs(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  impl_->Record(std::move(call));
}

void SimSystem::Trace(const char *message) {
  const char *text = message != nullptr ? message : "";
  std::function<void(const char *)> sink;
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    keep = impl_->keepTraces;
    if (keep) impl_->traces.emplace_back(text);
    sink = impl_->sink;
  }
  // Forwarded from the caller's own buffer: a trace that is not kept costs
  // no copy and no allocation.
  if (sink) sink(text);
  if (keep) {
    PlatformCall call = MakeCall(PlatformCall::Kind::Trace, impl_->log, *this);
    KeepText(call, impl_->log, text);
    impl_->Record(std::move(call));
  }
}

bool SimSystem::TraceEnabled() {
  if (!impl_->listening.load(std::memory_order_relaxed)) return false;
  bool (*const sinkListening)() = impl_->sinkListening.load(std::memory_order_relaxed);
  return sinkListening == nullptr || impl_->keeping.load(std::memory_order_relaxed) || sinkListening();
}

ClockMode SimSystem::Mode() const { return impl_->mode; }

// Without the mutex: every emulated device reads the clock for every
// command, and devices on several threads must not meet on one lock.
std::uint64_t SimSystem::NowMs() const { return impl_->NowLocked(); }

void SimSystem::AdvanceMs(std::uint64_t ms) {
  if (impl_->mode != ClockMode::Virtual) return;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->RunUntil(lock, impl_->virtualNow + ms, [] { return false; });
}

void SimSystem::At(std::uint64_t atMs, std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->actions.emplace(atMs, std::move(action));
    if (impl_->mode == ClockMode::Real && !impl_->timer.joinable()) {
      impl_->timer = std::thread([this] { impl_->TimerLoop(); });
    }
  }
  impl_->changed.notify_all();
}

bool SimSystem::EventExists(const std::string &name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->named.count(name) != 0;
}

bool SimSystem::EventSignalled(const std::string &name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto found = impl_->named.find(name);
  return found != impl_->named.end() && found->second->signalled;
}

std::string SimSystem::EventName(HANDLE event) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto found = impl_->handles.find(event);
  return found != impl_->handles.end() ? found->second->name : std::string();
}

std::size_t SimSystem::OpenEventHandles() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->handles.size();
}

void SimSystem::SetEventSignalled(const std::string &name, bool signalled) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->named.find(name);
    if (found == impl_->named.end()) return;
    found->second->signalled = signalled;
    found->second->abandoned = false;
    found->second->holder = signalled ? Impl::Event::Holder::None : Impl::Event::Holder::Unknown;
  }
  impl_->changed.notify_all();
}

void SimSystem::HoldEventAsRecordedPeer(const std::string &name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto found = impl_->named.find(name);
  if (found == impl_->named.end()) return;
  found->second->signalled = false;
  found->second->abandoned = false;
  found->second->holder = Impl::Event::Holder::Peer;
}

void SimSystem::KillEventHolder(const std::string &name) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->named.find(name);
    if (found == impl_->named.end()) return;
    Impl::Event &event = *found->second;
    if (event.holder != Impl::Event::Holder::Thread && event.holder != Impl::Event::Holder::Peer) return;
    event.holder = Impl::Event::Holder::None;
    event.abandoned = true;
  }
  impl_->changed.notify_all();
}

void SimSystem::MakeEventFresh(const std::string &name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto found = impl_->named.find(name);
  if (found != impl_->named.end()) found->second->fresh = true;
}

void SimSystem::FailEventOpen(int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failOpen = count;
}

void SimSystem::FailEventCreate(int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failCreate = count;
}

std::vector<std::string> SimSystem::Traces() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->traces;
}

std::string SimSystem::TraceText() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string text;
  for (const auto &message : impl_->traces) text += message;
  return text;
}

void SimSystem::ClearTraces() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->traces.clear();
}

void SimSystem::SetTraceSink(std::function<void(const char *)> sink, bool (*listening)()) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->sinkListening.store(listening, std::memory_order_relaxed);
  impl_->sink = std::move(sink);
  impl_->UpdateListening();
}

std::vector<PlatformCall> SimSystem::Calls() const { return impl_->log.Calls(); }

void SimSystem::ClearCalls() { impl_->log.Clear(); }

void SimSystem::ShareLog(std::function<void(PlatformCall)> append) { impl_->log.Share(std::move(append)); }

void SimSystem::ServeOneThread(std::function<void()> onRefused) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->onRefused = std::move(onRefused);
  }
  impl_->oneThread.store(true);
}

bool SimSystem::RefusesThisThread() {
  if (!impl_->oneThread.load()) return false;
  const std::thread::id self = std::this_thread::get_id();
  std::function<void()> notice;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->servedThread == std::thread::id()) impl_->servedThread = self;
    if (impl_->servedThread == self) return false;
    notice = std::move(impl_->onRefused);
    impl_->onRefused = nullptr;
  }
  if (notice) notice();
  return true;
}

void SimSystem::SetRecording(bool on) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->keepTraces = on;
    impl_->UpdateListening();
  }
  impl_->log.SetRecording(on);
}

}  // namespace pelk::sim
