// The Win32 backend on the real kernel: named events across two processes,
// and the device and drive calls as the core relies on them.
//
// The same program serves as the second process:
//   pelkusb_win32_backend_tests --child open NAME        exit 0 if it exists, 1 if not
//   pelkusb_win32_backend_tests --child take NAME MS     exit 0 if taken within MS, 1 if not
//   pelkusb_win32_backend_tests --child hold NAME READY  takes NAME, signals READY, sleeps
#include "platform/platform.h"

namespace {
// The seam's value, taken before <windows.h> defines a macro of that name.
pelk::HANDLE SeamInvalidHandle() { return pelk::INVALID_HANDLE_VALUE; }
constexpr std::uint32_t kSeamWaitObject0 = pelk::WAIT_OBJECT_0;
constexpr std::uint32_t kSeamWaitTimeout = pelk::WAIT_TIMEOUT;
constexpr std::uint32_t kSeamWaitFailed = pelk::WAIT_FAILED;
constexpr std::uint32_t kSeamWaitAbandoned = pelk::WAIT_ABANDONED;
constexpr std::uint32_t kSeamWaitHeld = pelk::WAIT_HELD;

// Taken, by a signal or over from a holder that died.
bool Taken(std::uint32_t result) { return result == kSeamWaitObject0 || result == kSeamWaitAbandoned; }
constexpr std::uint32_t kSeamDriveFixed = pelk::DRIVE_FIXED;
constexpr std::uint32_t kSeamDriveNoRootDir = pelk::DRIVE_NO_ROOT_DIR;
}  // namespace

#include <windows.h>

#include "platform/win32/debug_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>


namespace pelk::wintest {
namespace {

platform::ISystemServices &Sys() { return platform::BackendSystem(); }
platform::IDeviceAccess &Dev() { return platform::BackendDevices(); }

int RunChild(int argc, char **argv) {
  if (argc < 4) return 100;
  std::string const role = argv[2];
  pelk::HANDLE const event = Sys().OpenNamedEvent(argv[3]);
  if (role == "bracket" && argc >= 6) {
    // bracket PATH READY GO: takes PATH for a bulk-only command, signals
    // READY, ends the command when GO is signalled ("-": never; be killed).
    pelk::HANDLE const device = Dev().OpenDevice(argv[3]);
    if (device == SeamInvalidHandle()) return 110;
    if (Dev().BeginBulkCommand(device) == 0) return 111;
    pelk::HANDLE const ready = Sys().OpenNamedEvent(argv[4]);
    if (ready == nullptr || Sys().SignalEvent(ready) == 0) return 112;
    if (std::strcmp(argv[5], "-") == 0) ::Sleep(INFINITE);
    pelk::HANDLE const go = Sys().OpenNamedEvent(argv[5]);
    if (go == nullptr || !Taken(Sys().WaitEvent(go, 30000))) return 113;
    Dev().EndBulkCommand(device);
    Dev().CloseDevice(device);
    return 0;
  }
  if (role == "open") {
    if (event == nullptr) return 1;
    Sys().CloseEvent(event);
    return 0;
  }
  if (event == nullptr) return 101;
  if (role == "take" && argc >= 5) {
    std::uint32_t const ms = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    std::uint32_t const result = Sys().WaitEvent(event, ms);
    // Exits holding what it took: a holder that ends without signalling.
    switch (result) {
      case kSeamWaitObject0: return 0;
      case kSeamWaitTimeout: return 1;
      case kSeamWaitAbandoned: return 2;
      case kSeamWaitHeld: return 3;
      default: return 102;
    }
  }
  if (role == "hold" && argc >= 5) {
    if (!Taken(Sys().WaitEvent(event, 10000))) return 103;
    pelk::HANDLE const ready = Sys().OpenNamedEvent(argv[4]);
    if (ready == nullptr || Sys().SignalEvent(ready) == 0) return 104;
    ::Sleep(INFINITE);
  }
  return 100;
}

// A second process running this program in a child role.
class Child {
 public:
  explicit Child(const std::string &arguments) {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string commandLine = std::string("\"") + path + "\" --child " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &startup, &process_)) {
      ::CloseHandle(process_.hThread);
    } else {
      process_.hProcess = nullptr;
    }
  }
  ~Child() {
    if (process_.hProcess == nullptr) return;
    if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) Kill();
    ::CloseHandle(process_.hProcess);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool Started() const { return process_.hProcess != nullptr; }
  HANDLE Process() const { return process_.hProcess; }

  // The exit code, or -1 if the child is still running after ms.
  long ExitCode(DWORD ms = 30000) const {
    if (::WaitForSingleObject(process_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<long>(code);
  }

  void Kill() const {
    ::TerminateProcess(process_.hProcess, 9);
    ::WaitForSingleObject(process_.hProcess, 30000);
  }

 private:
  PROCESS_INFORMATION process_{};
};

long RunChildToEnd(const std::string &arguments) {
  Child child(arguments);
  if (!child.Started()) return -2;
  return child.ExitCode();
}

// A name no other test or process uses.
std::string UniqueName(const char *what) {
  return std::string("PelkUSBTest_") + what + "_" + std::to_string(::GetCurrentProcessId());
}

// Closes an event handle of the backend when the test ends.
class EventHandle {
 public:
  explicit EventHandle(pelk::HANDLE handle) : handle_(handle) {}
  ~EventHandle() { Close(); }
  EventHandle(const EventHandle &) = delete;
  EventHandle &operator=(const EventHandle &) = delete;
  pelk::HANDLE get() const { return handle_; }
  void Close() {
    if (handle_ != nullptr) Sys().CloseEvent(handle_);
    handle_ = nullptr;
  }

 private:
  pelk::HANDLE handle_;
};

TEST(NamedEvent, OpenFailsUntilCreatedAndAfterTheLastHandleCloses) {
  std::string const name = UniqueName("life");
  EXPECT_EQ(Sys().OpenNamedEvent(name.c_str()), nullptr);
  EXPECT_EQ(RunChildToEnd("open " + name), 1);

  EventHandle created(Sys().CreateNamedEvent(name.c_str()));
  ASSERT_NE(created.get(), nullptr);
  EXPECT_EQ(RunChildToEnd("open " + name), 0);
  EventHandle opened(Sys().OpenNamedEvent(name.c_str()));
  EXPECT_NE(opened.get(), nullptr);

  created.Close();
  opened.Close();
  EXPECT_EQ(RunChildToEnd("open " + name), 1);
}

TEST(NamedEvent, CreatedSignalledAndTakenByOneProcessOnly) {
  std::string const name = UniqueName("signalled");
  EventHandle event(Sys().CreateNamedEvent(name.c_str()));
  ASSERT_NE(event.get(), nullptr);
  EXPECT_EQ(RunChildToEnd("take " + name + " 0"), 0);
  // Auto-reset: the child's wait took it, and the child ended holding it,
  // so the next waiter takes it over; a later one finds that one holding.
  EXPECT_EQ(Sys().WaitEvent(event.get(), 0), kSeamWaitAbandoned);
  EXPECT_EQ(RunChildToEnd("take " + name + " 0"), 3);
}

TEST(NamedEvent, CreatingAnExistingNameOpensTheSameEvent) {
  std::string const name = UniqueName("twice");
  EventHandle first(Sys().CreateNamedEvent(name.c_str()));
  ASSERT_NE(first.get(), nullptr);
  ASSERT_EQ(Sys().WaitEvent(first.get(), 0), kSeamWaitObject0);
  EventHandle second(Sys().CreateNamedEvent(name.c_str()));
  ASSERT_NE(second.get(), nullptr);
  // Not a new, signalled event: the one already taken.
  EXPECT_EQ(Sys().WaitEvent(second.get(), 0), kSeamWaitTimeout);
}

TEST(NamedEvent, OneWaiterIsReleasedPerSignal) {
  std::string const name = UniqueName("waiters");
  EventHandle event(Sys().CreateNamedEvent(name.c_str()));
  ASSERT_NE(event.get(), nullptr);
  ASSERT_EQ(Sys().WaitEvent(event.get(), 0), kSeamWaitObject0);

  Child a("take " + name + " 60000");
  Child b("take " + name + " 60000");
  ASSERT_TRUE(a.Started() && b.Started());
  EXPECT_EQ(a.ExitCode(300), -1);
  EXPECT_EQ(b.ExitCode(300), -1);

  ASSERT_NE(Sys().SignalEvent(event.get()), 0);
  HANDLE const both[] = {a.Process(), b.Process()};
  DWORD const first = ::WaitForMultipleObjects(2, both, FALSE, 30000);
  ASSERT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_OBJECT_0 + 1);
  const Child &released = first == WAIT_OBJECT_0 ? a : b;
  const Child &waiting = first == WAIT_OBJECT_0 ? b : a;
  EXPECT_EQ(released.ExitCode(), 0);
  // Nobody signalled again: the other stays blocked.
  EXPECT_EQ(waiting.ExitCode(500), -1);

  // The released one ended holding the event: this signal, of a caller
  // that does not hold it, lets the other in over from the dead holder.
  ASSERT_NE(Sys().SignalEvent(event.get()), 0);
  EXPECT_EQ(waiting.ExitCode(), 2);
  // It ended holding the event: the holder mutex tells the next waiter.
  EXPECT_EQ(Sys().WaitEvent(event.get(), 0), kSeamWaitAbandoned);
}

TEST(NamedEvent, SignallingASignalledEventChangesNothing) {
  std::string const name = UniqueName("twice_signalled");
  EventHandle event(Sys().CreateNamedEvent(name.c_str()));
  ASSERT_NE(event.get(), nullptr);
  EXPECT_NE(Sys().SignalEvent(event.get()), 0);
  EXPECT_NE(Sys().SignalEvent(event.get()), 0);
  EXPECT_EQ(RunChildToEnd("take " + name + " 0"), 0);
  // One signal only: the child's take left the event unsignalled.
  EXPECT_EQ(::WaitForSingleObject(static_cast<HANDLE>(event.get()), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The second child gets the event over from the first, which ended
  // holding it.
  EXPECT_EQ(RunChildToEnd("take " + name + " 0"), 2);
  EXPECT_EQ(Sys().WaitEvent(event.get(), 0), kSeamWaitAbandoned);
}

// A child that holds a fresh event: it takes it, signals the ready event
// and sleeps until killed. Start() makes both events and returns once the
// child holds the event.
struct HeldEvent {
  explicit HeldEvent(const std::string &prefix)
      : name(UniqueName(prefix.c_str())),
        readyName(UniqueName((prefix + "_ready").c_str())),
        event(Sys().CreateNamedEvent(name.c_str())),
        ready(Sys().CreateNamedEvent(readyName.c_str())) {}
  ::testing::AssertionResult Start() {
    if (event.get() == nullptr || ready.get() == nullptr) return ::testing::AssertionFailure() << "no event made";
    if (!Taken(Sys().WaitEvent(ready.get(), 0))) return ::testing::AssertionFailure() << "ready event not taken";
    holder = std::make_unique<Child>("hold " + name + " " + readyName);
    if (!holder->Started()) return ::testing::AssertionFailure() << "holder not started";
    if (Sys().WaitEvent(ready.get(), 30000) != kSeamWaitObject0) {
      return ::testing::AssertionFailure() << "holder never held the event: " << holder->ExitCode(0);
    }
    return ::testing::AssertionSuccess();
  }
  const std::string name;
  const std::string readyName;
  EventHandle event;
  EventHandle ready;
  std::unique_ptr<Child> holder;
};

TEST(NamedEvent, AKilledHolderIsTakenOverByTheNextWaiter) {
  HeldEvent held("holder");
  ASSERT_TRUE(held.Start());
  held.holder->Kill();

  // The holder mutex beside the event, abandoned, tells the next waiter,
  // which holds the event in the dead one's place: a second waiter finds it
  // held by a live holder.
  EXPECT_EQ(Sys().WaitEvent(held.event.get(), 200), kSeamWaitAbandoned);
  EXPECT_EQ(RunChildToEnd("take " + held.name + " 200"), 3);
  // The new holder gives it back as any holder does.
  ASSERT_NE(Sys().SignalEvent(held.event.get()), 0);
  EXPECT_EQ(RunChildToEnd("take " + held.name + " 0"), 0);
}

// A signal of a caller that does not hold the event (a peer of the written
// protocol signalling an event it never took) lets no second taker in
// while a holder of ours is alive: the taker finds the holder mutex held and
// the token stays with the holder.
TEST(NamedEvent, AStraySignalLetsNoSecondTakerInBesideALiveHolder) {
  HeldEvent held("stray");
  ASSERT_TRUE(held.Start());
  ::SetEvent(static_cast<HANDLE>(held.event.get()));  // the stray signal, on the event alone
  EXPECT_EQ(Sys().WaitEvent(held.event.get(), 200), kSeamWaitHeld);
  EXPECT_EQ(Sys().WaitEvent(held.event.get(), 200), kSeamWaitHeld);
  held.holder->Kill();
}

// A stray signal after the holder died: the waiter it wakes takes the
// event over from the dead holder, as a waiter that timed out would, not as
// a hand-over from a holder that finished.
TEST(NamedEvent, AStraySignalAfterTheHolderDiedIsATakeOver) {
  HeldEvent held("stray_dead");
  ASSERT_TRUE(held.Start());
  held.holder->Kill();
  ::SetEvent(static_cast<HANDLE>(held.event.get()));
  EXPECT_EQ(Sys().WaitEvent(held.event.get(), 200), kSeamWaitAbandoned);
}

TEST(NamedEvent, WaitOnNoEventFailsAtOnce) {
  EXPECT_EQ(Sys().WaitEvent(nullptr, 100), kSeamWaitFailed);
}

// No name: the event Windows makes then, one of this handle's own,
// signalled as a named one is made.
TEST(NamedEvent, NoNameMakesAnEventOfItsOwn) {
  EventHandle event(Sys().CreateNamedEvent(nullptr));
  ASSERT_NE(event.get(), nullptr);
  EXPECT_EQ(Sys().WaitEvent(event.get(), 0), kSeamWaitObject0);
  EXPECT_EQ(Sys().WaitEvent(event.get(), 0), kSeamWaitTimeout);
}

// Nobody takes debug output here (no debugger, no listener): nothing is to
// be sent. A listener's ready event is found by the first look 100 ms of
// the clock after the last, and its going likewise. Only the event is made:
// with the shared buffer too, other programs' debug output would wait for
// this test to read it.
TEST(DebugOutput, AListenerIsLookedForAtMostEveryHundredMilliseconds) {
  using pelk::win32::DebugOutputListening;
  DebugOutputListening listening;
  const std::uint64_t start = 5000;
  ASSERT_FALSE(listening.Listening(start)) << "a debugger or debug-output listener is already there";
  HANDLE ready = ::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
  ASSERT_NE(ready, nullptr);
  EXPECT_FALSE(listening.Listening(start + DebugOutputListening::RECHECK_MS - 1));
  EXPECT_TRUE(listening.Listening(start + DebugOutputListening::RECHECK_MS));
  ::CloseHandle(ready);
  EXPECT_TRUE(listening.Listening(start + 2 * DebugOutputListening::RECHECK_MS - 1));
  EXPECT_FALSE(listening.Listening(start + 2 * DebugOutputListening::RECHECK_MS));
  // Under Wine, the debugstr channel prints every message: turned on, it
  // listens; turned off, it does not.
  char saved[256] = "";
  const DWORD had = ::GetEnvironmentVariableA("WINEDEBUG", saved, sizeof saved);
  const struct {
    const char *channels;
    bool listens;
  } cases[] = {{"warn+debugstr", true}, {"-all,+debugstr", true}, {"-debugstr", false}, {"-all", false}};
  std::uint64_t now = start + 2 * DebugOutputListening::RECHECK_MS;
  for (const auto &c : cases) {
    ::SetEnvironmentVariableA("WINEDEBUG", c.channels);
    now += DebugOutputListening::RECHECK_MS;
    EXPECT_EQ(listening.Listening(now), c.listens) << c.channels;
  }
  ::SetEnvironmentVariableA("WINEDEBUG", had > 0 && had < sizeof saved ? saved : nullptr);
}

TEST(Win32Devices, AFailedOpenGivesTheSeamsInvalidHandle) {
  EXPECT_EQ(SeamInvalidHandle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Dev().OpenDevice("\\\\.\\USBSCAN0"), SeamInvalidHandle());
  EXPECT_EQ(Dev().OpenDevice("\\\\.\\G:"), SeamInvalidHandle());
}

TEST(Win32Devices, DriveTypes) {
  EXPECT_EQ(Dev().DriveType("C:\\"), kSeamDriveFixed);
  EXPECT_EQ(Dev().DriveType("G:\\"), kSeamDriveNoRootDir);
}

TEST(Win32Devices, LogicalDriveStringsFitOrLeaveAnEmptyList) {
  char roots[105];
  std::memset(roots, 'x', sizeof roots);
  std::uint32_t const length = Dev().LogicalDriveStrings(sizeof roots, roots);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, sizeof roots);
  EXPECT_EQ(roots[length], '\0');
  std::vector<std::string> list;
  for (const char *p = roots; *p != '\0'; p += std::strlen(p) + 1) list.emplace_back(p);
  EXPECT_EQ(length, list.size() * 4);
  EXPECT_NE(std::find(list.begin(), list.end(), "C:\\"), list.end());

  // One byte short of the list and its final zero.
  std::vector<char> small(length, 'x');
  EXPECT_EQ(Dev().LogicalDriveStrings(length, small.data()), length);
  EXPECT_EQ(small[0], '\0');
}

// An empty file in the temporary directory, deleted at the end of the test.
// Path() is empty when none could be made.
class TempFile {
 public:
  TempFile() {
    char directory[MAX_PATH] = {};
    if (::GetTempPathA(MAX_PATH, directory) == 0 ||
        ::GetTempFileNameA(directory, "pel", 0, path_) == 0)
      path_[0] = '\0';
  }
  ~TempFile() {
    if (path_[0] != '\0') ::DeleteFileA(path_);
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const char *Path() const { return path_; }

 private:
  char path_[MAX_PATH] = {};
};

// Scanner pipes are plain files to ReadFile and WriteFile; a file shows the
// raw result and the counts.
TEST(Win32Devices, PipeTransfersReturnTheRawResultAndTheCount) {
  TempFile const temp;
  const char *path = temp.Path();
  ASSERT_NE(path[0], '\0');
  pelk::HANDLE const file = Dev().OpenDevice(path);
  ASSERT_NE(file, SeamInvalidHandle());
  std::uint8_t cbw[31];
  for (int i = 0; i < 31; ++i) cbw[i] = static_cast<std::uint8_t>(i);
  std::uint32_t moved = 99;
  EXPECT_EQ(Dev().WritePipe(file, cbw, sizeof cbw, &moved), 1);
  EXPECT_EQ(moved, 31u);
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  std::uint8_t csw[13] = {};
  EXPECT_EQ(Dev().ReadPipe(file, csw, sizeof csw, &moved), 1);
  EXPECT_EQ(moved, 13u);
  EXPECT_EQ(std::memcmp(csw, cbw, sizeof csw), 0);
  // At the end of the file: success with nothing moved.
  ::SetFilePointer(file, 0, nullptr, FILE_END);
  EXPECT_EQ(Dev().ReadPipe(file, csw, sizeof csw, &moved), 1);
  EXPECT_EQ(moved, 0u);
  Dev().CloseDevice(file);

  // A handle opened for reading only refuses the write.
  HANDLE const readOnly =
      ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Dev().WritePipe(readOnly, cbw, sizeof cbw, &moved), 0);
  EXPECT_EQ(moved, 0u);
  ::CloseHandle(readOnly);
}

TEST(Win32Devices, DeviceRequestsOnAFileFail) {
  TempFile const temp;
  ASSERT_NE(temp.Path()[0], '\0');
  pelk::HANDLE const file = Dev().OpenDevice(temp.Path());
  ASSERT_NE(file, SeamInvalidHandle());
  std::uint8_t descriptor[8] = {};
  EXPECT_NE(Dev().GetDeviceDescriptor(file, descriptor), 1);
  Dev().CloseDevice(file);
}

// The bulk-only bracket: a named mutex of the device path, so that two
// programs' commands on one device never interleave. Files stand in for the
// device, which Wine cannot open.
class BulkBracket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(temp_.Path()[0], '\0');
    ASSERT_NE(ready_.get(), nullptr);
    ASSERT_NE(go_.get(), nullptr);
    // Created signalled: taken here, so that only the child's signal counts.
    ASSERT_TRUE(Taken(Sys().WaitEvent(ready_.get(), 0)));
    ASSERT_TRUE(Taken(Sys().WaitEvent(go_.get(), 0)));
  }
  // A second program that has taken the temporary file's device for a
  // command; it ends the command when go_ is signalled, or never (killed).
  std::unique_ptr<Child> Holder(bool killed) {
    auto holder = std::make_unique<Child>(std::string("bracket \"") + temp_.Path() + "\" " + readyName_ +
                                          " " + (killed ? "-" : goName_));
    EXPECT_TRUE(holder->Started());
    EXPECT_EQ(Sys().WaitEvent(ready_.get(), 30000), kSeamWaitObject0) << holder->ExitCode(0);
    return holder;
  }
  // Begins a command on device on a thread of its own, and ends it there
  // (a mutex is released by the thread that holds it, as the core's
  // commands do); -1 until it returns.
  void BeginOnThread(pelk::HANDLE device) {
    waiter_ = std::thread([this, device] {
      const std::int32_t taken = Dev().BeginBulkCommand(device);
      if (taken != 0) Dev().EndBulkCommand(device);
      taken_ = taken;
    });
  }
  std::int32_t JoinTaken() {
    waiter_.join();
    return taken_.load();
  }

  TempFile const temp_;
  std::string const readyName_ = UniqueName("bracket_ready");
  std::string const goName_ = UniqueName("bracket_go");
  EventHandle ready_{Sys().CreateNamedEvent(readyName_.c_str())};
  EventHandle go_{Sys().CreateNamedEvent(goName_.c_str())};
  std::thread waiter_;
  std::atomic<std::int32_t> taken_{-1};
};

TEST_F(BulkBracket, ASecondProgramWaitsUntilTheFirstEndsItsCommand) {
  const std::unique_ptr<Child> holder = Holder(false);
  pelk::HANDLE const device = Dev().OpenDevice(temp_.Path());
  ASSERT_NE(device, SeamInvalidHandle());
  BeginOnThread(device);
  ::Sleep(300);
  EXPECT_EQ(taken_.load(), -1) << "taken while the other program held the device";
  ASSERT_NE(Sys().SignalEvent(go_.get()), 0);
  EXPECT_EQ(JoinTaken(), 1);
  EXPECT_EQ(holder->ExitCode(), 0);
  // Ended: free for the next command, of any program.
  EXPECT_EQ(Dev().BeginBulkCommand(device), 1);
  Dev().EndBulkCommand(device);
  Dev().CloseDevice(device);
}

TEST_F(BulkBracket, AHolderThatDiedLeavesTheDeviceFree) {
  const std::unique_ptr<Child> holder = Holder(true);
  pelk::HANDLE const device = Dev().OpenDevice(temp_.Path());
  ASSERT_NE(device, SeamInvalidHandle());
  // Waiting before the holder dies, so that the mutex is abandoned rather
  // than gone.
  BeginOnThread(device);
  ::Sleep(100);
  holder->Kill();
  EXPECT_EQ(JoinTaken(), 2) << "taken, from a holder that died inside a command";
  EXPECT_EQ(Dev().BeginBulkCommand(device), 1) << "the abandonment is told once";
  Dev().EndBulkCommand(device);
  Dev().CloseDevice(device);
}

// A call's hold keeps the device across its commands: another program (here
// another handle on another thread, which the named mutex treats alike)
// waits until the call lets it go, not until the end of one command.
TEST_F(BulkBracket, ACallsHoldKeepsTheDeviceAcrossItsCommands) {
  pelk::HANDLE const device = Dev().OpenDevice(temp_.Path());
  pelk::HANDLE const other = Dev().OpenDevice(temp_.Path());
  ASSERT_NE(device, SeamInvalidHandle());
  ASSERT_NE(other, SeamInvalidHandle());
  ASSERT_EQ(Dev().HoldDevice(device), 1);
  EXPECT_EQ(Dev().BeginBulkCommand(device), 1);
  EXPECT_EQ(Dev().BeginBulkCommand(device), 0) << "a command begun inside another";
  Dev().EndBulkCommand(device);
  BeginOnThread(other);
  ::Sleep(300);
  EXPECT_EQ(taken_.load(), -1) << "taken between the commands of a call";
  EXPECT_EQ(Dev().BeginBulkCommand(device), 1);
  Dev().EndBulkCommand(device);
  ::Sleep(100);
  EXPECT_EQ(taken_.load(), -1) << "taken between the commands of a call";
  Dev().ReleaseDevice(device);
  EXPECT_EQ(JoinTaken(), 1);
  Dev().CloseDevice(other);
  Dev().CloseDevice(device);
}

// A hold taken from a holder that died inside a command tells its first
// command so (2), once, so that the core resets the device before it.
TEST_F(BulkBracket, AHoldTakenFromADeadHolderToldByItsFirstCommand) {
  const std::unique_ptr<Child> holder = Holder(true);
  pelk::HANDLE const device = Dev().OpenDevice(temp_.Path());
  ASSERT_NE(device, SeamInvalidHandle());
  std::array<std::int32_t, 3> results{{-1, -1, -1}};
  std::thread call([&] {
    results[0] = Dev().HoldDevice(device);
    if (results[0] == 0) return;
    for (std::size_t i = 1; i < results.size(); ++i) {
      results[i] = Dev().BeginBulkCommand(device);
      if (results[i] != 0) Dev().EndBulkCommand(device);
    }
    Dev().ReleaseDevice(device);
  });
  ::Sleep(100);
  holder->Kill();
  call.join();
  EXPECT_EQ(results, (std::array<std::int32_t, 3>{{1, 2, 1}}));
  EXPECT_EQ(Dev().BeginBulkCommand(device), 1) << "released with the call";
  Dev().EndBulkCommand(device);
  Dev().CloseDevice(device);
}

TEST_F(BulkBracket, OtherDevicesAndUnknownHandles) {
  TempFile const other;
  ASSERT_NE(other.Path()[0], '\0');
  const std::unique_ptr<Child> holder = Holder(false);
  // Another device is not held by the holder's command.
  pelk::HANDLE const device = Dev().OpenDevice(other.Path());
  ASSERT_NE(device, SeamInvalidHandle());
  EXPECT_EQ(Dev().BeginBulkCommand(device), 1);
  Dev().EndBulkCommand(device);
  Dev().CloseDevice(device);
  // A handle the backend did not open is no device of its own.
  HANDLE const foreign = ::CreateFileA(other.Path(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Dev().BeginBulkCommand(foreign), 0);
  ::CloseHandle(foreign);

  ASSERT_NE(Sys().SignalEvent(go_.get()), 0);
  EXPECT_EQ(holder->ExitCode(), 0);
}

}  // namespace
}  // namespace pelk::wintest

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return pelk::wintest::RunChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
