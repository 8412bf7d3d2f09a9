#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/device_names.h"
#include "platform/pass_through_record.h"
#include "world/world.h"
#include "platform/trace_sink.h"

namespace pelk::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Handles come from one counter for the whole process, so a handle of one
// platform is never mistaken for one of another (a test's library reset may
// close handles that an earlier platform issued).
HANDLE NewHandle() {
  static std::atomic<std::uintptr_t> next{0x1000};
  return reinterpret_cast<HANDLE>(next.fetch_add(4));
}


constexpr std::uint32_t INFINITE_WAIT = 0xFFFFFFFF;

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
constexpr std::size_t SENSE_LENGTH = 18;

// A call about to be made. The clock is read, and texts are copied, only
// when the call is kept, so a platform that keeps no record reads no clock
// and allocates nothing per call.
PlatformCall MakeCall(PlatformCall::Kind kind, const CallLog &log, const SimSystem &clock) {
  PlatformCall call{};
  call.kind = kind;
  if (log.Recording()) call.atMs = clock.NowMs();
  return call;
}

void KeepText(PlatformCall &call, const CallLog &log, const char *text) {
  if (log.Recording()) call.text = text != nullptr ? text : "";
}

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
        taken = target->signalled ? WAIT_OBJECT_0 : WAIT_ABANDONED;
        target->signalled = false;
        target->abandoned = false;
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

struct SimDevices::Impl {
  struct OpenHandle {
    std::string path;
    char letter = 0;         // a drive, or 0
    int scanner = -1;        // a scanner index, or -1
    const void *device = nullptr;  // the device it was opened on
    std::uint32_t replugs = 0;     // its replugs when it was opened
    // A scanner handle: whether it is inside a bracket now (one of
    // bracketFlags, read and set without the mutex).
    std::atomic<bool> *bracketed = nullptr;
  };

  explicit Impl(SimSystem &c) : clock(c) {}

  SimSystem &clock;
  mutable std::mutex mutex;
  std::map<char, std::unique_ptr<emu::DriveDevice>> drives;
  std::map<int, std::unique_ptr<emu::BulkOnlyDevice>> scanners;
  // Unplugged devices stay alive, so that references a test holds and
  // commands in flight stay valid; their handles fail.
  std::vector<std::unique_ptr<emu::DriveDevice>> removedDrives;
  std::vector<std::unique_ptr<emu::BulkOnlyDevice>> removedScanners;
  std::map<HANDLE, OpenHandle> handles;
  // The nodes of closed handles, reused by the next opens: enumeration opens
  // and closes every device it finds, and allocates nothing for it once
  // warm.
  std::vector<std::map<HANDLE, OpenHandle>::node_type> spareHandles;
  // The bracket flags of scanner handles: never freed (a pipe call on
  // another thread may still hold one), those of closed handles reused.
  std::deque<std::atomic<bool>> bracketFlags;
  std::vector<std::atomic<bool> *> spareFlags;
  std::atomic<bool> *NewBracketFlag() {
    if (spareFlags.empty()) return &bracketFlags.emplace_back(false);
    std::atomic<bool> *flag = spareFlags.back();
    spareFlags.pop_back();
    flag->store(false, std::memory_order_relaxed);
    return flag;
  }

  void AddHandle(HANDLE handle, OpenHandle open) {
    TablesChanged();
    if (spareHandles.empty()) {
      handles.emplace(handle, std::move(open));
      return;
    }
    auto node = std::move(spareHandles.back());
    spareHandles.pop_back();
    node.key() = handle;
    node.mapped() = std::move(open);
    handles.insert(std::move(node));
  }
  std::map<std::string, int> failOpen;
  // Read without the mutex by every request: 0 (the usual case) is a load
  // of a line nobody writes.
  std::atomic<int> failPassThrough{0};
  std::atomic<int> failBracket{0};
  std::atomic<int> abandonBracket{0};
  // The counts of BracketCounts, kept without the mutex.
  struct {
    std::atomic<std::size_t> begun{0}, refused{0}, ended{0}, pipeCallsOutside{0}, nested{0}, unmatchedEnds{0};
  } brackets;
  CallLog log;

  void Record(PlatformCall &&call) { log.Record(std::move(call)); }

  // What a handle reaches, as one lookup found it.
  struct Reach {
    const void *device = nullptr;  // nullptr: nothing (unknown, closed, unplugged)
    std::uint32_t replugs = 0;     // the device's replugs when the handle was opened
    std::atomic<bool> *bracketed = nullptr;  // an open scanner handle's, device there or not
  };
  // The device a drive handle (drive true) or a scanner handle reaches; the
  // caller checks the replugs. Looked up under the mutex only when the table
  // changed since the thread last looked this handle up: devices used from
  // several threads then meet on no lock (see Generation).
  Reach Lookup(HANDLE handle, bool drive) {
    struct Cached {
      std::uint64_t generation = 0;
      const Impl *table = nullptr;
      HANDLE handle = nullptr;
      bool drive = false;
      Reach reach;
    };
    static thread_local std::array<Cached, 8> cache;
    Cached &entry = cache[(reinterpret_cast<std::uintptr_t>(handle) >> 2) % cache.size()];
    if (entry.generation == generation.load(std::memory_order_acquire) && entry.table == this &&
        entry.handle == handle && entry.drive == drive)
      return entry.reach;
    std::lock_guard<std::mutex> lock(mutex);
    Reach reach;
    auto open = handles.find(handle);
    if (open != handles.end() && drive && open->second.letter != 0) {
      auto found = drives.find(open->second.letter);
      if (found != drives.end() && found->second.get() == open->second.device) reach = {open->second.device, open->second.replugs};
    } else if (open != handles.end() && !drive && open->second.scanner >= 0) {
      reach.bracketed = open->second.bracketed;
      auto found = scanners.find(open->second.scanner);
      if (found != scanners.end() && found->second.get() == open->second.device) {
        reach.device = open->second.device;
        reach.replugs = open->second.replugs;
      }
    }
    entry = Cached{generation.load(std::memory_order_relaxed), this, handle, drive, reach};
    return reach;
  }

  emu::DriveDevice *DriveOf(HANDLE handle) {
    const Reach reach = Lookup(handle, true);
    auto *drive = static_cast<emu::DriveDevice *>(const_cast<void *>(reach.device));
    if (drive == nullptr || drive->Fw().Replugs() != reach.replugs) return nullptr;
    return drive;
  }

  // A pipe call on a scanner handle must come inside a bracket of it.
  void CheckBracketed(HANDLE handle) {
    std::atomic<bool> *const bracketed = Lookup(handle, false).bracketed;
    if (bracketed != nullptr && !bracketed->load(std::memory_order_relaxed))
      brackets.pipeCallsOutside.fetch_add(1, std::memory_order_relaxed);
  }

  emu::BulkOnlyDevice *ScannerOf(HANDLE handle) {
    const Reach reach = Lookup(handle, false);
    auto *scanner = static_cast<emu::BulkOnlyDevice *>(const_cast<void *>(reach.device));
    if (scanner == nullptr || scanner->Fw().Replugs() != reach.replugs) return nullptr;
    return scanner;
  }

  // The stamp of the handle and device tables: a new value, unique in the
  // process (so that no thread's cached lookup of another platform that
  // once lay at the same address can match), whenever a handle is opened or
  // closed or a device added or removed. Set with the mutex held.
  std::atomic<std::uint64_t> generation{NextGeneration()};
  static std::uint64_t NextGeneration() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  void TablesChanged() { generation.store(NextGeneration(), std::memory_order_release); }

  // Lets time pass on the platform's clock, as a call that blocks does.
  void Wait(std::uint64_t ms) {
    if (ms == 0) return;
    if (clock.Mode() == ClockMode::Virtual) {
      clock.AdvanceMs(ms);
    } else {
      platform::FlushTrace();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }

  // Takes one from a "next N" counter; -1 never runs out.
  static bool Consume(int &count) {
    if (count == 0) return false;
    if (count > 0) --count;
    return true;
  }
  static bool Consume(std::atomic<int> &count) {
    int left = count.load(std::memory_order_relaxed);
    for (;;) {
      if (left == 0) return false;
      if (left < 0 || count.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    }
  }
};

SimDevices::SimDevices(SimSystem &clock) : impl_(std::make_unique<Impl>(clock)) {}

SimDevices::~SimDevices() = default;

HANDLE SimDevices::OpenDevice(const char *path) {
  if (impl_->clock.RefusesThisThread()) return INVALID_HANDLE_VALUE;
  PlatformCall call = MakeCall(PlatformCall::Kind::OpenDevice, impl_->log, impl_->clock);
  KeepText(call, impl_->log, path);
  // Short enough for the string's own storage: opening allocates nothing
  // until a device is found.
  const std::string opened = path != nullptr ? path : "";
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto failing = impl_->failOpen.find(opened);
    if (failing != impl_->failOpen.end() && Impl::Consume(failing->second)) {
      // refused by the fault
    } else if (const char letter = platform::DriveLetterOfPath(opened.c_str()); letter != 0) {
      auto drive = impl_->drives.find(letter);
      if (drive != impl_->drives.end()) {
        handle = NewHandle();
        impl_->AddHandle(handle,
                         Impl::OpenHandle{opened, letter, -1, drive->second.get(), drive->second->Fw().Replugs()});
      }
    } else if (const int index = platform::ScannerIndexOfPath(opened.c_str()); index >= 0) {
      auto scanner = impl_->scanners.find(index);
      if (scanner != impl_->scanners.end()) {
        handle = NewHandle();
        impl_->AddHandle(handle,
                         Impl::OpenHandle{opened, 0, index, scanner->second.get(), scanner->second->Fw().Replugs(),
                                          impl_->NewBracketFlag()});
      }
    }
  }
  call.handle = handle;
  call.result = handle != INVALID_HANDLE_VALUE ? 1 : 0;
  impl_->Record(std::move(call));
  return handle;
}

void SimDevices::CloseDevice(HANDLE device) {
  if (impl_->clock.RefusesThisThread()) return;
  PlatformCall call = MakeCall(PlatformCall::Kind::CloseDevice, impl_->log, impl_->clock);
  call.handle = device;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto open = impl_->handles.find(device);
    // A handle this platform never issued is ignored, but logged.
    if (open != impl_->handles.end()) {
      if (impl_->log.Recording()) call.text = open->second.path;
      if (open->second.bracketed != nullptr) impl_->spareFlags.push_back(open->second.bracketed);
      open->second.bracketed = nullptr;
      impl_->spareHandles.push_back(impl_->handles.extract(open));
      impl_->TablesChanged();
      call.result = 1;
    }
  }
  impl_->Record(std::move(call));
}

std::int32_t SimDevices::PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *record) {
  if (impl_->clock.RefusesThisThread()) return 0;
  PlatformCall call = MakeCall(PlatformCall::Kind::PassThrough, impl_->log, impl_->clock);
  call.handle = device;
  if (record == nullptr) {
    impl_->Record(std::move(call));
    return 0;
  }
  SCSI_PASS_THROUGH_DIRECT &sptd = record->sptd;
  std::copy(std::begin(sptd.Cdb), std::end(sptd.Cdb), call.cdb.begin());
  call.dataIn = sptd.DataIn;
  call.length = sptd.DataTransferLength;
  call.timeout = sptd.TimeOutValue;
  call.buffer = sptd.DataBuffer;

  emu::DriveDevice *drive = impl_->DriveOf(device);
  bool failed = drive == nullptr || (sptd.DataBuffer == nullptr && sptd.DataTransferLength > 0);
  if (!failed) failed = Impl::Consume(impl_->failPassThrough);
  if (failed) {
    impl_->Record(std::move(call));
    return 0;
  }

  call.delivered = true;
  const emu::Completion done =
      drive->Execute(call.cdb, sptd.DataIn == SCSI_IOCTL_DATA_IN,
                     static_cast<std::uint8_t *>(sptd.DataBuffer), sptd.DataTransferLength);
  if (!done.answered) {
    // The port driver waits out the request's time limit, then fails it; a
    // device that went away under the request fails it at once.
    if (impl_->DriveOf(device) == drive) impl_->Wait(std::uint64_t{sptd.TimeOutValue} * 1000);
    impl_->Record(std::move(call));
    return 0;
  }

  const std::uint8_t status = done.status;
  sptd.ScsiStatus = status;
  sptd.DataTransferLength = std::min(done.transferred, sptd.DataTransferLength);
  if (status == emu::SCSI_CHECK_CONDITION) {
    // Auto-sense: the port driver fetches the sense data into the record.
    const std::array<std::uint8_t, 18> sense = drive->TakeSense();
    const std::size_t room = sptd.SenseInfoOffset < sizeof *record ? sizeof *record - sptd.SenseInfoOffset : 0;
    const std::size_t n = std::min({SENSE_LENGTH, std::size_t{sptd.SenseInfoLength}, room});
    std::memcpy(reinterpret_cast<std::uint8_t *>(record) + sptd.SenseInfoOffset, sense.data(), n);
  }
  call.result = 1;
  impl_->Record(std::move(call));
  return 1;
}

std::int32_t SimDevices::GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) {
  if (impl_->clock.RefusesThisThread()) return 0;
  PlatformCall call = MakeCall(PlatformCall::Kind::GetDescriptor, impl_->log, impl_->clock);
  call.handle = device;
  emu::BulkOnlyDevice *scanner = impl_->ScannerOf(device);
  if (scanner != nullptr && descriptor != nullptr && scanner->DescriptorRequest()) {
    const std::array<std::uint8_t, 8> answer = scanner->Descriptor();
    std::memcpy(descriptor, answer.data(), answer.size());
    call.result = 1;
  }
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::WritePipe(HANDLE device, const void *data, std::uint32_t length,
                                   std::uint32_t *transferred) {
  if (impl_->clock.RefusesThisThread()) {
    if (transferred != nullptr) *transferred = 0;
    return 0;
  }
  PlatformCall call = MakeCall(PlatformCall::Kind::WritePipe, impl_->log, impl_->clock);
  call.handle = device;
  call.length = length;
  call.buffer = data;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  if (bytes != nullptr && impl_->log.Recording()) call.bytes.assign(bytes, bytes + length);
  impl_->CheckBracketed(device);
  std::uint32_t moved = 0;
  emu::BulkOnlyDevice *scanner = impl_->ScannerOf(device);
  if (scanner != nullptr) {
    // Whether the bytes were taken as a CBW matters only to a kept call.
    const bool keep = impl_->log.Recording();
    const std::size_t before = keep ? scanner->CbwCount() : 0;
    call.result = scanner->BulkOut(bytes, length, &moved) ? 1 : 0;
    if (keep && scanner->CbwCount() != before) {
      call.delivered = true;
      std::copy(bytes + 15, bytes + 31, call.cdb.begin());
    }
    impl_->Wait(scanner->TakeDelayMs(emu::BulkOnlyDevice::Pipe::Out));
  }
  if (transferred != nullptr) *transferred = moved;
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::ReadPipe(HANDLE device, void *data, std::uint32_t length,
                                  std::uint32_t *transferred) {
  if (impl_->clock.RefusesThisThread()) {
    if (transferred != nullptr) *transferred = 0;
    return 0;
  }
  PlatformCall call = MakeCall(PlatformCall::Kind::ReadPipe, impl_->log, impl_->clock);
  call.handle = device;
  call.length = length;
  call.buffer = data;
  impl_->CheckBracketed(device);
  std::uint32_t moved = 0;
  emu::BulkOnlyDevice *scanner = impl_->ScannerOf(device);
  if (scanner != nullptr) {
    call.result = scanner->BulkIn(static_cast<std::uint8_t *>(data), length, &moved) ? 1 : 0;
    impl_->Wait(scanner->TakeDelayMs(emu::BulkOnlyDevice::Pipe::In));
  }
  if (transferred != nullptr) *transferred = moved;
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::BeginBulkCommand(HANDLE device) {
  PlatformCall call = MakeCall(PlatformCall::Kind::BeginBulkCommand, impl_->log, impl_->clock);
  call.handle = device;
  // Only a handle of a scanner that is still there can be taken. Kept
  // without the mutex: every bulk-only command passes here.
  const bool present = impl_->ScannerOf(device) != nullptr;
  std::atomic<bool> *const bracketed = impl_->Lookup(device, false).bracketed;
  const bool refused = !present || bracketed == nullptr || Impl::Consume(impl_->failBracket);
  if (refused) {
    impl_->brackets.refused.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (bracketed->exchange(true, std::memory_order_relaxed)) impl_->brackets.nested.fetch_add(1, std::memory_order_relaxed);
    impl_->brackets.begun.fetch_add(1, std::memory_order_relaxed);
    call.result = Impl::Consume(impl_->abandonBracket) ? 2 : 1;
  }
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::ClearHalt(HANDLE device, BulkPipe pipe) {
  PlatformCall call = MakeCall(PlatformCall::Kind::ClearHalt, impl_->log, impl_->clock);
  call.handle = device;
  call.length = pipe == BulkPipe::In ? 0 : 1;
  impl_->CheckBracketed(device);
  emu::BulkOnlyDevice *scanner = impl_->ScannerOf(device);
  const auto side = pipe == BulkPipe::In ? emu::BulkOnlyDevice::Pipe::In : emu::BulkOnlyDevice::Pipe::Out;
  if (scanner == nullptr) call.result = PIPE_CLEAR_FAILED;
  else if (!scanner->Stalled(side)) call.result = PIPE_NOT_HALTED;
  else call.result = scanner->ClearHalt(side) ? PIPE_HALT_CLEARED : PIPE_CLEAR_FAILED;
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

std::int32_t SimDevices::ResetBulkOnly(HANDLE device) {
  PlatformCall call = MakeCall(PlatformCall::Kind::ResetBulkOnly, impl_->log, impl_->clock);
  call.handle = device;
  // The reset is pipe traffic too (a control request and two pipes' halts).
  impl_->CheckBracketed(device);
  emu::BulkOnlyDevice *scanner = impl_->ScannerOf(device);
  call.result = scanner != nullptr && scanner->Reset() ? 1 : 0;
  const std::int32_t result = static_cast<std::int32_t>(call.result);
  impl_->Record(std::move(call));
  return result;
}

void SimDevices::EndBulkCommand(HANDLE device) {
  PlatformCall call = MakeCall(PlatformCall::Kind::EndBulkCommand, impl_->log, impl_->clock);
  call.handle = device;
  std::atomic<bool> *const bracketed = impl_->Lookup(device, false).bracketed;
  if (bracketed == nullptr || !bracketed->exchange(false, std::memory_order_relaxed)) {
    impl_->brackets.unmatchedEnds.fetch_add(1, std::memory_order_relaxed);
  } else {
    impl_->brackets.ended.fetch_add(1, std::memory_order_relaxed);
    call.result = 1;
  }
  impl_->Record(std::move(call));
}

std::uint32_t SimDevices::LogicalDriveStrings(std::uint32_t capacity, char *buffer) {
  if (impl_->clock.RefusesThisThread()) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';  // an empty list
    return 0;
  }
  PlatformCall call = MakeCall(PlatformCall::Kind::LogicalDriveStrings, impl_->log, impl_->clock);
  call.length = capacity;
  // At most 26 roots of four characters each ("E:\\" and its zero).
  std::array<char, 26 * 4> list{};
  std::size_t used = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto &drive : impl_->drives) {
      if (used + 4 > list.size()) break;
      const char root[4] = {drive.first, ':', '\\', '\0'};
      std::memcpy(list.data() + used, root, sizeof root);
      used += sizeof root;
    }
  }
  const std::uint32_t needed =
      platform::AnswerDriveStrings(list.data(), static_cast<std::uint32_t>(used), capacity, buffer);
  if (impl_->log.Recording()) call.text.assign(list.data(), used);
  call.result = needed;
  impl_->Record(std::move(call));
  return needed;
}

std::uint32_t SimDevices::DriveType(const char *root) {
  if (impl_->clock.RefusesThisThread()) return DRIVE_NO_ROOT_DIR;
  PlatformCall call = MakeCall(PlatformCall::Kind::DriveType, impl_->log, impl_->clock);
  KeepText(call, impl_->log, root);
  std::uint32_t type = DRIVE_NO_ROOT_DIR;
  if (const char letter = platform::DriveLetterOfRoot(root); letter != 0) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto drive = impl_->drives.find(letter);
    if (drive != impl_->drives.end()) {
      type = drive->second->Kind() == emu::DriveKind::Removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
  }
  call.result = type;
  impl_->Record(std::move(call));
  return type;
}

emu::DriveDevice &SimDevices::AddDrive(char letter, emu::DriveKind kind, emu::FirmwareConfig config) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  auto drive = std::make_unique<emu::DriveDevice>(letter, kind, std::move(config));
  SimSystem &clock = impl_->clock;
  drive->Fw().SetClock([&clock] { return clock.NowMs(); });
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->TablesChanged();
  auto &slot = impl_->drives[letter];
  if (slot) impl_->removedDrives.push_back(std::move(slot));
  slot = std::move(drive);
  return *slot;
}

emu::BulkOnlyDevice &SimDevices::AddScanner(int index, std::uint16_t vendorId, std::uint16_t productId,
                                            emu::FirmwareConfig config) {
  auto scanner = std::make_unique<emu::BulkOnlyDevice>(vendorId, productId, std::move(config));
  SimSystem &clock = impl_->clock;
  scanner->Fw().SetClock([&clock] { return clock.NowMs(); });
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->TablesChanged();
  auto &slot = impl_->scanners[index];
  if (slot) impl_->removedScanners.push_back(std::move(slot));
  slot = std::move(scanner);
  return *slot;
}

emu::DriveDevice *SimDevices::Drive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto drive = impl_->drives.find(letter);
  return drive != impl_->drives.end() ? drive->second.get() : nullptr;
}

emu::BulkOnlyDevice *SimDevices::Scanner(int index) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto scanner = impl_->scanners.find(index);
  return scanner != impl_->scanners.end() ? scanner->second.get() : nullptr;
}

void SimDevices::RemoveDrive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto drive = impl_->drives.find(letter);
  if (drive == impl_->drives.end()) return;
  impl_->removedDrives.push_back(std::move(drive->second));
  impl_->drives.erase(drive);
  impl_->TablesChanged();
}

void SimDevices::RemoveScanner(int index) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto scanner = impl_->scanners.find(index);
  if (scanner == impl_->scanners.end()) return;
  impl_->removedScanners.push_back(std::move(scanner->second));
  impl_->scanners.erase(scanner);
  impl_->TablesChanged();
}

void SimDevices::FailOpen(const std::string &path, int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failOpen[path] = count;
}

void SimDevices::FailPassThrough(int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failPassThrough.store(count);
}

void SimDevices::FailBulkBracket(int count) { impl_->failBracket.store(count); }

void SimDevices::AbandonBulkBracket(int count) { impl_->abandonBracket.store(count); }

SimDevices::BracketCounts SimDevices::Brackets() const {
  const auto &counts = impl_->brackets;
  return BracketCounts{counts.begun.load(), counts.refused.load(), counts.ended.load(),
                       counts.pipeCallsOutside.load(), counts.nested.load(), counts.unmatchedEnds.load()};
}

std::size_t SimDevices::OpenDeviceHandles() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->handles.size();
}

bool SimDevices::IsOpen(HANDLE device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->handles.count(device) != 0;
}

std::uint32_t SimDevices::DeviceLocation(HANDLE device, char *buffer, std::uint32_t capacity) {
  const std::string path = PathOf(device);
  constexpr std::size_t kPrefix = 4;  // "\\.\"
  const std::string location = path.size() > kPrefix ? "sim:" + path.substr(kPrefix) : std::string();
  return platform::CopyLocation(location.c_str(), buffer, capacity);
}

std::string SimDevices::PathOf(HANDLE device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto open = impl_->handles.find(device);
  return open != impl_->handles.end() ? open->second.path : std::string();
}

std::vector<PlatformCall> SimDevices::Calls() const { return impl_->log.Calls(); }

void SimDevices::ClearCalls() { impl_->log.Clear(); }

void SimDevices::ShareLog(std::function<void(PlatformCall)> append) { impl_->log.Share(std::move(append)); }

void SimDevices::SetRecording(bool on) { impl_->log.SetRecording(on); }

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
