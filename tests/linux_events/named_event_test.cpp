// Named events across real processes: the test process and helper programs
// (event_helper.cpp) started with fork and exec, each working the events
// through the library's own functions. Every test has a directory of its own
// (PELKUSB_EVENT_DIR), removed afterwards.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/backend_trace.h"
#include "platform/linux/named_event.h"

namespace pelk::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr char kName[] = "PELKUSB_EVENT_E";

std::mutex g_traceMutex;
std::vector<std::string> g_trace;

void KeepTrace(const char *message) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  g_trace.emplace_back(message);
}

// Returns once the process or thread under /proc that proc names sleeps in
// the futex call of a wait: state S and current system call futex. Checked
// in a loop, never timed.
void WaitUntilAsleep(const std::string &proc) {
  for (int tries = 0; tries < 100000; ++tries) {
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t paren = text.rfind(')');
    const bool sleeping = paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'S';
    std::ifstream syscall(proc + "/syscall");
    long number = -1;
    const bool known = static_cast<bool>(syscall >> number);
    if (sleeping && (!known || number == SYS_futex)) return;
    ::usleep(100);
  }
  ADD_FAILURE() << proc << " never slept in its wait";
}

// A helper process on two pipes: commands in, one answer line each out.
class Helper {
 public:
  Helper() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that died
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(PELKUSB_EVENT_HELPER, PELKUSB_EVENT_HELPER, static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;
  ~Helper() {
    ::close(to_);  // end of input: the helper leaves, closing its handles
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }

  void Send(const std::string &command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string Read() {
    std::string line;
    char c = 0;
    while (::read(from_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return "<eof>";
  }
  std::string Ask(const std::string &command) {
    Send(command);
    return Read();
  }
  std::string Open(const std::string &name) { return Ask("open " + name); }
  std::string Create(const std::string &name) { return Ask("create " + name); }
  bool HasAnswer() {
    pollfd ready{from_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }
  int AnswerFd() const { return from_; }

  // Sends "block H" and returns once the helper sleeps in its wait.
  void Block(const std::string &handle) {
    ASSERT_EQ(Ask("block " + handle), "waiting");
    WaitUntilAsleep("/proc/" + std::to_string(pid_));
  }

  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pelkusb-events-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("PELKUSB_EVENT_DIR", dir_.c_str(), 1);
    ::unsetenv("PELKUSB_EVENT_GROUP");
    {
      std::lock_guard<std::mutex> lock(g_traceMutex);
      g_trace.clear();
    }
    RouteBackendTrace(&KeepTrace);
  }
  void TearDown() override {
    RouteBackendTrace(nullptr);
    ::unsetenv("PELKUSB_EVENT_DIR");
    ::unsetenv("PELKUSB_EVENT_GROUP");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path FileOf(const std::string &name) const { return dir_ / ("pelkusb-event." + name); }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  std::string LastTrace() const {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    return g_trace.empty() ? "" : g_trace.back();
  }

  fs::path dir_;
};

// A handle of the test process itself, closed at the end of its scope.
struct Handle {
  explicit Handle(HANDLE made) : event(made) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { CloseNamedEvent(event); }
  HANDLE event;
};

TEST_F(NamedEventTest, OpenFailsUntilSomeProcessHasCreatedTheEvent) {
  Helper other;
  EXPECT_EQ(OpenNamedEvent(kName), nullptr);
  EXPECT_EQ(other.Open(kName), "null");
  EXPECT_TRUE(Entries().empty()) << "an open creates nothing";

  ASSERT_EQ(other.Create(kName), "h0");
  Handle mine(OpenNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  EXPECT_EQ(LastTrace(), "") << "a missing event is no fault worth a trace line";
}

TEST_F(NamedEventTest, CreateMakesItSignalledOnceAndOpensAnExistingOneUnchanged) {
  Helper first, second;
  ASSERT_EQ(first.Create(kName), "h0");
  Handle mine(OpenNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  // Created signalled: one waiter of any process takes it; the next finds
  // it held by a live holder.
  EXPECT_EQ(WaitNamedEvent(mine.event, 100), WAIT_OBJECT_0);
  EXPECT_EQ(first.Ask("wait h0 100"), "held");
  EXPECT_EQ(first.Ask("wait h0 0"), "held");
  // A second create finds it taken and leaves it so.
  ASSERT_EQ(second.Create(kName), "h0");
  EXPECT_EQ(second.Ask("wait h0 0"), "held");
  // The three handles are one event. A waiter's signal gives up its own
  // place only; the holder's hands the event to the first in line.
  EXPECT_EQ(second.Ask("signal h0"), "1");
  EXPECT_EQ(first.Ask("wait h0 0"), "held");
  EXPECT_EQ(SignalNamedEvent(mine.event), 1);
  EXPECT_EQ(first.Ask("wait h0 100"), "object0");
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_HELD);
}

TEST_F(NamedEventTest, SignalOnASignalledEventChangesNothing) {
  Helper other;
  Handle mine(CreateNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  ASSERT_EQ(other.Open(kName), "h0");
  EXPECT_EQ(other.Ask("signal h0"), "1");  // signalled already, from the create
  EXPECT_EQ(SignalNamedEvent(mine.event), 1);
  EXPECT_EQ(other.Ask("wait h0 100"), "object0");
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_HELD);
  EXPECT_EQ(other.Ask("wait h0 0"), "timeout") << "its own token: no other holder to know";
}

TEST_F(NamedEventTest, OneSignalReleasesExactlyOneOfTwoWaitingProcesses) {
  Handle mine(CreateNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  ASSERT_EQ(WaitNamedEvent(mine.event, 0), WAIT_OBJECT_0);  // taken: both must wait
  Helper a, b;
  ASSERT_EQ(a.Open(kName), "h0");
  ASSERT_EQ(b.Open(kName), "h0");
  a.Block("h0");
  b.Block("h0");

  ASSERT_EQ(SignalNamedEvent(mine.event), 1);
  pollfd answers[2] = {{a.AnswerFd(), POLLIN, 0}, {b.AnswerFd(), POLLIN, 0}};
  ASSERT_EQ(::poll(answers, 2, -1), 1) << "one signal, one waiter released";
  Helper &released = (answers[0].revents & POLLIN) != 0 ? a : b;
  Helper &waiting = &released == &a ? b : a;
  EXPECT_EQ(released.Read(), "object0");
  // The one signal was taken: the event is unsignalled and the other still waits.
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_HELD);
  EXPECT_FALSE(waiting.HasAnswer());

  // The other came before this process's wait just now: it is next.
  ASSERT_EQ(released.Ask("signal h0"), "1");
  EXPECT_EQ(waiting.Read(), "object0");
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_HELD);
}

// The event records its holder: a holder killed by SIGKILL is met by the
// next waiter at once, which takes the event over (told so), and no signal
// of anyone but the holder lets a second taker in.
TEST_F(NamedEventTest, AHolderKilledBySigkillIsTakenOverByTheNextWaiter) {
  Helper holder, other;
  ASSERT_EQ(holder.Create(kName), "h0");
  ASSERT_EQ(holder.Ask("wait h0 100"), "object0");
  ASSERT_EQ(other.Open(kName), "h0");
  EXPECT_EQ(other.Ask("wait h0 0"), "held");
  holder.Kill();

  EXPECT_EQ(other.Ask("wait h0 100"), "abandoned");
  Handle mine(OpenNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr) << "the other process's handle keeps it alive";
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_HELD);
  EXPECT_EQ(SignalNamedEvent(mine.event), 1) << "a waiter's signal";
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_HELD) << "...left the token with its holder";
  // The new holder gives it back as any holder does, and it is back in
  // normal use.
  EXPECT_EQ(other.Ask("signal h0"), "1");
  EXPECT_EQ(WaitNamedEvent(mine.event, 100), WAIT_OBJECT_0);
  EXPECT_EQ(other.Ask("wait h0 0"), "held");
}

TEST_F(NamedEventTest, WaitersKilledInTheirWaitNeverStrandTheOthers) {
  Handle mine(CreateNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  ASSERT_EQ(WaitNamedEvent(mine.event, 0), WAIT_OBJECT_0);
  // Rounds of: a waiter killed asleep in its wait, then one signal, which
  // the live waiter must get. Several rounds, for implementations that
  // keep waiters in groups.
  Helper live;
  ASSERT_EQ(live.Open(kName), "h0");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Helper doomed;
    ASSERT_EQ(doomed.Open(kName), "h0");
    doomed.Block("h0");
    live.Block("h0");
    doomed.Kill();
    ASSERT_EQ(SignalNamedEvent(mine.event), 1);
    EXPECT_EQ(live.Read(), "object0") << "the dead waiter's turn is passed over";
    ASSERT_EQ(live.Ask("signal h0"), "1");
    EXPECT_EQ(WaitNamedEvent(mine.event, 100), WAIT_OBJECT_0);
  }
}

TEST_F(NamedEventTest, TheLastCloseAnywhereEndsTheEventAndTheNextCreateIsFresh) {
  Helper a, b;
  ASSERT_EQ(a.Create(kName), "h0");
  ASSERT_EQ(a.Ask("wait h0 0"), "object0");
  ASSERT_EQ(b.Open(kName), "h0");
  // One handle left: the event lives on; its holder went with its handle,
  // as with a death, so the next taker takes it over.
  ASSERT_EQ(a.Ask("close h0"), "closed");
  {
    Handle mine(OpenNamedEvent(kName));
    ASSERT_NE(mine.event, nullptr);
    EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_ABANDONED);
  }
  ASSERT_EQ(b.Ask("close h0"), "closed");
  EXPECT_TRUE(Entries().empty()) << "the last close removes the event's file";
  EXPECT_EQ(OpenNamedEvent(kName), nullptr);
  ASSERT_EQ(b.Create(kName), "h1");
  EXPECT_EQ(b.Ask("wait h1 0"), "object0") << "a fresh event is signalled";
}

TEST_F(NamedEventTest, AKilledLastHolderEndsTheEventToo) {
  {
    Helper holder;
    ASSERT_EQ(holder.Create(kName), "h0");
    ASSERT_EQ(holder.Ask("wait h0 0"), "object0");
    holder.Kill();
  }
  EXPECT_EQ(Entries(), std::set<std::string>{"pelkusb-event." + std::string(kName)})
      << "nobody was left to remove the file";
  EXPECT_EQ(OpenNamedEvent(kName), nullptr);
  EXPECT_TRUE(Entries().empty()) << "an open removes a file that no handle holds";

  Helper again;
  ASSERT_EQ(again.Create(kName), "h0");
  again.Kill();  // left behind once more, this time for a create
  Handle mine(CreateNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_OBJECT_0);
}

TEST_F(NamedEventTest, ProcessesCreatingAndClosingAtOnceAgreeOnOneEvent) {
  // Each helper creates the event, takes it, holds a marker file that only
  // one holder at a time can make, signals and closes, many times over; the
  // last close of one and the create of another meet all the time. Two
  // processes on two different events for one name would hold at once.
  const std::string marker = (dir_ / "holder").string();
  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < 4; ++i) helpers.push_back(std::make_unique<Helper>());
  for (auto &helper : helpers) helper->Send(std::string("churn ") + kName + " 300 " + marker);
  for (auto &helper : helpers) EXPECT_EQ(helper->Read(), "done");
  EXPECT_EQ(Entries(), std::set<std::string>{}) << "every handle is closed";
}

TEST_F(NamedEventTest, HandlesOfOneProcessCountLikeThoseOfOthers) {
  HANDLE first = CreateNamedEvent(kName);
  HANDLE second = OpenNamedEvent(kName);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(WaitNamedEvent(second, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitNamedEvent(first, 0), WAIT_HELD);
  CloseNamedEvent(first);
  Helper other;
  EXPECT_EQ(other.Open(kName), "h0") << "the second handle keeps it";
  EXPECT_EQ(other.Ask("wait h0 0"), "held");
  EXPECT_EQ(other.Ask("close h0"), "closed");
  CloseNamedEvent(second);
  EXPECT_EQ(other.Open(kName), "null");
}

TEST_F(NamedEventTest, AForkedChildClosingItsCopyLeavesTheParentsHandle) {
  Handle mine(CreateNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child shares the handle, as a program that forks does; closing
    // its copy (at exit, say) must not end the parent's event.
    CloseNamedEvent(mine.event);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  Helper other;
  ASSERT_EQ(other.Open(kName), "h0");
  EXPECT_EQ(other.Ask("wait h0 0"), "object0");
}

TEST_F(NamedEventTest, TimeoutsAndNullHandles) {
  Handle mine(CreateNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  ASSERT_EQ(WaitNamedEvent(mine.event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitNamedEvent(mine.event, 100), WAIT_TIMEOUT);
  EXPECT_EQ(WaitNamedEvent(mine.event, 1), WAIT_TIMEOUT);
  EXPECT_EQ(WaitNamedEvent(nullptr, 100), WAIT_FAILED);
  EXPECT_EQ(SignalNamedEvent(nullptr), 0);
  CloseNamedEvent(nullptr);
  ASSERT_EQ(SignalNamedEvent(mine.event), 1);
  EXPECT_EQ(WaitNamedEvent(mine.event, kInfinite), WAIT_OBJECT_0);
}

TEST_F(NamedEventTest, NamesThatAreNotOnePathComponentAreRefused) {
  const std::size_t longest = 255 - std::strlen("pelkusb-event.");
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"", false},
      {"/", false},
      {"a/b", false},
      {"../PELKUSB_EVENT_E", false},
      {".", false},
      {"..", false},
      {std::string(longest + 1, 'x'), false},
      {std::string(longest, 'x'), true},
      {"PELKUSB_EVENT_u", true},
      {"...", true},
      {"with space", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    HANDLE event = CreateNamedEvent(c.name.c_str());
    EXPECT_EQ(event != nullptr, c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(fs::exists(FileOf(c.name)));
      Helper other;
      EXPECT_EQ(other.Open(c.name), "h0");
      EXPECT_EQ(other.Ask("close h0"), "closed");
    } else {
      EXPECT_EQ(OpenNamedEvent(c.name.c_str()), nullptr);
      EXPECT_NE(LastTrace().find("name"), std::string::npos) << LastTrace();
    }
    CloseNamedEvent(event);
    EXPECT_TRUE(Entries().empty()) << "nothing made beside the directory's own event files";
  }
  EXPECT_EQ(CreateNamedEvent(nullptr), nullptr);
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "PELKUSB_EVENT_E"));
}

TEST_F(NamedEventTest, ASymbolicLinkAtTheEventsPathIsRefusedAndItsTargetUntouched) {
  const fs::path target = dir_ / "target";
  for (const bool targetExists : {false, true}) {
    SCOPED_TRACE(targetExists ? "target exists" : "dangling link");
    if (targetExists) std::ofstream(target) << "keep";
    fs::create_symlink(target, FileOf(kName));
    EXPECT_EQ(CreateNamedEvent(kName), nullptr);
    EXPECT_NE(LastTrace().find("symbolic link"), std::string::npos) << LastTrace();
    EXPECT_EQ(OpenNamedEvent(kName), nullptr);
    EXPECT_TRUE(fs::is_symlink(FileOf(kName))) << "the link is not removed";
    if (targetExists) {
      std::ifstream kept(target);
      std::string text((std::istreambuf_iterator<char>(kept)), {});
      EXPECT_EQ(text, "keep");
    } else {
      EXPECT_FALSE(fs::exists(target)) << "nothing is created through the link";
    }
    fs::remove(FileOf(kName));
    fs::remove(target);
  }
}

TEST_F(NamedEventTest, FilesThatAreNotOurEventsAreRefusedAndLeftAsTheyAre) {
  struct Case {
    const char *what;
    mode_t mode;
    bool fifo;
    bool held;  // another handle seems to hold it (a read lock on it)
  };
  const Case cases[] = {
      {"a FIFO", 0600, true, false},
      {"a file others may write, held", 0666, false, true},
      {"a file the group may read, held", 0640, false, true},
      {"our file with junk, held", 0600, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = FileOf(kName);
    int fd = -1;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0);
    } else {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, c.mode);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::fchmod(fd, c.mode), 0);
      ASSERT_EQ(::write(fd, "not an event, not an event!", 27), 27);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 1;
      lock.l_len = 1;
      ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    }
    EXPECT_EQ(CreateNamedEvent(kName), nullptr);
    EXPECT_EQ(OpenNamedEvent(kName), nullptr);
    EXPECT_NE(LastTrace(), "");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "left in place";
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (!c.fifo) {
      EXPECT_EQ(st.st_size, 27) << "not truncated";
    }
    if (fd >= 0) ::close(fd);
    fs::remove(path);
  }
}

TEST_F(NamedEventTest, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  const fs::path path = FileOf(kName);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by a handle" : "left behind");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    ASSERT_EQ(::ftruncate(fd, 16), 0);
    if (held) {
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 1;
      lock.l_len = 1;
      ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    }
    EXPECT_EQ(CreateNamedEvent(kName), nullptr);
    EXPECT_NE(LastTrace().find("another user"), std::string::npos) << LastTrace();
    EXPECT_EQ(OpenNamedEvent(kName), nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "another user's file is never removed";
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::close(fd);
    fs::remove(path);
  }
}

TEST_F(NamedEventTest, FilesArePrivateToTheUserWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  Handle open(CreateNamedEvent(kName));
  ::umask(0777);
  Handle other(CreateNamedEvent("PELKUSB_EVENT_u"));
  ::umask(saved);
  ASSERT_NE(open.event, nullptr);
  ASSERT_NE(other.event, nullptr);
  for (const char *name : {kName, "PELKUSB_EVENT_u"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(FileOf(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST_F(NamedEventTest, AGroupSettingSharesTheFilesWithThatGroup) {
  const gid_t group = ::getegid();
  const struct group *entry = ::getgrgid(group);
  std::vector<std::string> settings = {std::to_string(group)};
  if (entry != nullptr) settings.emplace_back(entry->gr_name);
  for (const std::string &setting : settings) {
    SCOPED_TRACE("PELKUSB_EVENT_GROUP=" + setting);
    ::setenv("PELKUSB_EVENT_GROUP", setting.c_str(), 1);
    Helper other;  // started with the setting
    Handle mine(CreateNamedEvent(kName));
    ASSERT_NE(mine.event, nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat(FileOf(kName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(other.Open(kName), "h0");
    EXPECT_EQ(other.Ask("wait h0 0"), "object0");
    // A program without the setting does not join a group's event.
    ::unsetenv("PELKUSB_EVENT_GROUP");
    EXPECT_EQ(OpenNamedEvent(kName), nullptr);
    EXPECT_EQ(other.Ask("close h0"), "closed");
  }
}

TEST_F(NamedEventTest, BadSettingsAreRefusedWithTheirFault) {
  struct Case {
    const char *variable;
    const char *value;
    const char *fault;
  };
  const Case cases[] = {
      {"PELKUSB_EVENT_DIR", "relative/dir", "not an absolute path"},
      {"PELKUSB_EVENT_GROUP", "no-such-group-pelkusb", "names no group"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string saved = std::getenv("PELKUSB_EVENT_DIR");
    ::setenv(c.variable, c.value, 1);
    EXPECT_EQ(CreateNamedEvent(kName), nullptr);
    EXPECT_NE(LastTrace().find(c.fault), std::string::npos) << LastTrace();
    EXPECT_EQ(OpenNamedEvent(kName), nullptr);
    ::setenv("PELKUSB_EVENT_DIR", saved.c_str(), 1);
    ::unsetenv("PELKUSB_EVENT_GROUP");
  }
  // A directory that is not there: nothing can be made.
  ::setenv("PELKUSB_EVENT_DIR", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(CreateNamedEvent(kName), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(Entries().empty());
  // Group mode names its folder: the per-user one is no place to share.
  ::unsetenv("PELKUSB_EVENT_DIR");
  ::setenv("PELKUSB_EVENT_GROUP", std::to_string(::getegid()).c_str(), 1);
  EXPECT_EQ(CreateNamedEvent(kName), nullptr);
  EXPECT_NE(LastTrace().find("needs PELKUSB_EVENT_DIR"), std::string::npos) << LastTrace();
}

// Unset, the folder is the user's own under /dev/shm, where no other user
// can put an event (or a link) before the user's programs come; anything
// else standing at its place is refused.
TEST_F(NamedEventTest, EventsLiveInAFolderOfTheUsersAloneByDefault) {
  ::unsetenv("PELKUSB_EVENT_DIR");
  const std::string name = std::string(kName) + "." + std::to_string(::getpid());
  {
    Handle mine(CreateNamedEvent(name.c_str()));
    ASSERT_NE(mine.event, nullptr) << LastTrace();
    const fs::path folder = "/dev/shm/pelkusb-" + std::to_string(::geteuid());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(folder / ("pelkusb-event." + name)));
  }

  struct Case {
    const char *name;
    std::function<void(const fs::path &)> plant;  // what stands at the folder's place first
    bool used;
  };
  const Case cases[] = {
      {"nothing: made", [](const fs::path &) {}, true},
      {"a folder of ours, 0700", [](const fs::path &f) { fs::create_directory(f); ::chmod(f.c_str(), 0700); }, true},
      {"a folder of ours that others may write", [](const fs::path &f) { fs::create_directory(f); ::chmod(f.c_str(), 0777); }, false},
      {"a link to a folder of ours", [this](const fs::path &f) {
         fs::create_directory(dir_ / "elsewhere");
         ::chmod((dir_ / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(dir_ / "elsewhere", f);
       }, false},
      {"a file", [](const fs::path &f) { std::ofstream(f) << ""; }, false},
      {"another user's folder", [](const fs::path &f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         if (::chown(f.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) fs::remove(f);
       }, false},
  };
  const std::string folder = "pelkusb-" + std::to_string(::geteuid());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir_ / "base";
    fs::remove_all(base);
    fs::create_directory(base);
    c.plant(base / folder);
    if (!c.used && !fs::exists(fs::symlink_status(base / folder))) {
      continue;  // another user's folder needs root to make
    }
    std::string fault;
    const std::string got = UserEventFolder(base.c_str(), &fault);
    EXPECT_EQ(got, c.used ? (base / folder).string() : std::string()) << fault;
    EXPECT_EQ(fault.empty(), c.used) << fault;
  }
}

// A full folder (/dev/shm full, or a full PELKUSB_EVENT_DIR) is a create
// that fails with its reason, leaving no half-made file, where a store
// through the mapping of a file only sized would kill the program (SIGBUS).
TEST_F(NamedEventTest, AFullFolderIsARefusedCreateAndLeavesNoFile) {
  const fs::path full = dir_ / "full";
  fs::create_directory(full);
  const pid_t child = ::fork();
  if (child == 0) {
    // A tmpfs of one page, filled, in a mount namespace of the child's own.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k") != 0) {
      ::_exit(77);
    }
    {
      std::ofstream fill(full / "fill");
      const std::string page(4096, 'x');
      fill << page;
    }
    ::setenv("PELKUSB_EVENT_DIR", full.c_str(), 1);
    const bool refused = CreateNamedEvent(kName) == nullptr;
    const bool said = LastTrace().find(std::strerror(ENOSPC)) != std::string::npos;
    const bool clean = !fs::exists(full / ("pelkusb-event." + std::string(kName)));
    ::_exit(refused && said && clean ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a full tmpfs";
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refused, with the reason, and no file left";
}

// Threads of one process on one shared handle, as the library's threads on
// one slot: one holder at a time, and no signal lost.
TEST_F(NamedEventTest, ThreadsSharingAHandleContention) {
  Handle mine(CreateNamedEvent(kName));
  ASSERT_NE(mine.event, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int counter = 0;  // guarded by the event alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        while (WaitNamedEvent(mine.event, 100) != WAIT_OBJECT_0) {
        }
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        SignalNamedEvent(mine.event);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(WaitNamedEvent(mine.event, 0), WAIT_OBJECT_0) << "left signalled by the last holder";
}

// One thread closes a handle (a reconnect to another drive) while another
// thread of the process waits on it, as the library's threads may on one
// slot: the wait goes on to its end on a live event, and later calls on
// the closed handle fail.
TEST_F(NamedEventTest, CloseWhileAnotherThreadWaitsContention) {
  HANDLE shared = CreateNamedEvent(kName);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(WaitNamedEvent(shared, 0), WAIT_OBJECT_0);
  std::atomic<std::uint32_t> result{1};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    result = WaitNamedEvent(shared, kInfinite);
  });
  Helper other;
  ASSERT_EQ(other.Open(kName), "h0");
  while (tid.load() == 0) std::this_thread::yield();
  WaitUntilAsleep("/proc/self/task/" + std::to_string(tid.load()));
  // The holder's token goes with the handle; the waiter takes it over.
  CloseNamedEvent(shared);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED);
  EXPECT_EQ(WaitNamedEvent(shared, 0), WAIT_FAILED);
  EXPECT_EQ(SignalNamedEvent(shared), 0);
  CloseNamedEvent(shared);  // twice: nothing more happens
  EXPECT_EQ(other.Ask("wait h0 0"), "abandoned") << "the waiter's hold ended with the handle";
  EXPECT_EQ(other.Ask("close h0"), "closed");
  EXPECT_TRUE(Entries().empty());

  // Many rounds of a close meeting waits and signals in flight.
  for (int round = 0; round < 200; ++round) {
    HANDLE event = CreateNamedEvent(kName);
    ASSERT_NE(event, nullptr);
    std::thread user([event] {
      for (int i = 0; i < 20; ++i) {
        if (WaitNamedEvent(event, 1) == WAIT_FAILED) return;
        SignalNamedEvent(event);
      }
    });
    CloseNamedEvent(event);
    user.join();
  }
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace pelk::platform::linux_backend
