// Named events on a shared file: see named_event.h for the layout of locks.
//
// Why a futex and not a process-shared condition variable: a process killed
// while it waits must never wedge the others. glibc's condition variable
// keeps a count of each group's waiters that a killed waiter never gives
// back, and a later signal then waits for it for ever, inside the mutex. A
// futex wait holds nothing: the kernel simply forgets a dead waiter, and the
// turn word is changed by single atomic steps only.
#include "platform/linux/named_event.h"
#include "platform/linux/backend_trace.h"
#include "platform/never_destroyed.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace pelk::platform::linux_backend {
namespace {

constexpr char kRuntimeBase[] = "/dev/shm";
constexpr char kFilePrefix[] = "pelkusb-event.";
constexpr std::size_t kMaxNameLength = NAME_MAX - (sizeof kFilePrefix - 1);
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kGroupMode = 0660;
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;
// Each retry means another process removed or replaced the file meanwhile.
constexpr int kAttempts = 64;
// In group mode a member's fresh file is unreadable to the others for the
// few steps until its creator has set its group and mode.
constexpr useconds_t kGroupRetryPauseUs = 1000;

constexpr std::uint32_t kMagic = 0x56454B50;  // "PKEV"
constexpr std::uint32_t kLayoutVersion = 2;

// The event is a token handed on in arrival order. Each waiter draws a
// ticket from `next`; the turn word (the futex) holds the ticket being
// served and two flags:
//   held       the ticket served has taken the token (the event is
//              unsignalled); clear: the token waits for that ticket, or,
//              when no ticket is out (served == next), the event is
//              signalled for whoever comes;
//   abandoned  the last holder died holding it: the next taker takes it
//              over in its place.
// Every ticket out is marked by an exclusive lock on its own byte of the
// file, placed before the ticket is drawn and let go once its owner has
// handed the turn on, so the kernel ends the mark with the owner's process.
// A waiter that finds the ticket served unmarked hands the turn on itself.
constexpr std::uint32_t kHeld = 1;
constexpr std::uint32_t kAbandoned = 2;
constexpr std::uint32_t kTurnShift = 2;
constexpr std::uint32_t kTicketMask = 0x3FFFFFFF;
constexpr off_t kFirstTicketByte = 16;
constexpr std::uint32_t kTicketBytes = 4096;  // more waiters at once than this wait for a byte
// How often a waiter looks whether the ticket served is still marked.
constexpr long kLookNs = 20L * 1000000L;

// The file's contents. The turn word is the futex.
struct SharedEvent {
  std::uint32_t magic;
  std::uint32_t version;
  std::atomic<std::uint32_t> turn;
  std::atomic<std::uint32_t> next;
};
static_assert(sizeof(SharedEvent) == 16);
static_assert(offsetof(SharedEvent, turn) == 8);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

constexpr std::uint32_t Served(std::uint32_t turn) { return turn >> kTurnShift; }
constexpr std::uint32_t Turn(std::uint32_t ticket, std::uint32_t flags) {
  return (ticket & kTicketMask) << kTurnShift | flags;
}
constexpr std::uint32_t After(std::uint32_t ticket) { return (ticket + 1) & kTicketMask; }
constexpr off_t TicketByte(std::uint32_t ticket) {
  return kFirstTicketByte + static_cast<off_t>(ticket % kTicketBytes);
}
// Whether the turn has gone past the ticket (the ticket was taken for dead).
constexpr bool Passed(std::uint32_t ticket, std::uint32_t served) {
  const std::uint32_t ahead = (served - ticket) & kTicketMask;
  return ahead != 0 && ahead < kTicketMask / 2;
}

// A ticket of this process's handle, by the thread that drew it.
struct Place {
  std::thread::id thread;
  std::uint32_t ticket;
  bool holds;
};

// What a handle points to. Threads read a slot's handle without a lock, so
// one thread may still wait on a handle that another closes (as Windows
// allows): the event stays open until the last call on it returns, and the
// object itself is never freed but reused for a later handle, so a stale
// handle fails or meets a live event, never freed memory.
struct NamedEvent {
  std::atomic<std::uint32_t> users{0};  // 1 while open, plus 1 per call in flight
  std::atomic<bool> open{false};        // the handle's own reference not yet dropped
  int fd = -1;
  SharedEvent *shared = nullptr;
  pid_t owner = 0;   // a child made by fork shares the handle but not its locks' bookkeeping
  std::string path;  // the event's file, removed by the last close
  // The tickets drawn through this handle. Their byte locks belong to the
  // handle's open file, which the kernel does not weigh against itself, so
  // they are known here; guarded by places_mutex, which a draw holds
  // throughout.
  std::mutex places_mutex;
  std::vector<Place> places;
};

class HandlePool {
 public:
  NamedEvent *Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return new NamedEvent();
    NamedEvent *event = free_.back();
    free_.pop_back();
    return event;
  }
  void Give(NamedEvent *event) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(event);
  }

 private:
  std::mutex mutex_;
  std::vector<NamedEvent *> free_;
};

HandlePool &Pool() {
  static NeverDestroyed<HandlePool> pool;  // outlives every static destructor
  return *pool;
}

// Why an event could not be opened or made goes to the backend's trace, and
// the first time also to standard error, as a malformed setting does: the
// service then runs without its guard between programs.
void Report(const std::string &message) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    BackendNotice(message.c_str());
  else
    BackendTrace(message.c_str());
}

std::string Reason(int error) { return std::strerror(error); }

struct Settings {
  std::string directory;
  bool groupShared = false;
  gid_t group = 0;
  mode_t mode = kPrivateMode;
};

bool LookUpGroup(const char *text, gid_t *group) {
  char *end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(text, &end, 10);
  if (*text >= '0' && *text <= '9' && *end == '\0' && errno == 0 &&
      number < static_cast<unsigned long>(static_cast<gid_t>(-1))) {
    *group = static_cast<gid_t>(number);
    return true;
  }
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group *found = nullptr;
  for (;;) {
    const int error = ::getgrnam_r(text, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return false;
    *group = found->gr_gid;
    return true;
  }
}

}  // namespace

std::string UserEventFolder(const char *base, std::string *fault) {
  const std::string folder = std::string(base) + "/pelkusb-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *fault = folder + ": cannot make the folder of the user's events: " + Reason(errno);
    return "";
  }
  // Made now or by anyone before: it must be a folder of this user's that
  // nobody else can add entries to (a planted folder, a link, a loose mode).
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    *fault = folder + ": cannot read its status: " + Reason(errno);
    return "";
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    *fault = folder + ": not a folder of this user's alone (mode 0700), so not used for its events";
    return "";
  }
  return folder;
}

namespace {

bool ReadSettings(Settings *settings, std::string *fault) {
  const char *directory = std::getenv("PELKUSB_EVENT_DIR");
  const char *group = std::getenv("PELKUSB_EVENT_GROUP");
  const bool grouped = group != nullptr && *group != '\0';
  if (directory == nullptr || *directory == '\0') {
    // Shared between users, a folder must be chosen for it: the per-user
    // folder is the user's alone.
    if (grouped) {
      *fault = std::string("PELKUSB_EVENT_GROUP=") + group + " needs PELKUSB_EVENT_DIR, the folder the group shares";
      return false;
    }
    settings->directory = UserEventFolder(kRuntimeBase, fault);
    if (settings->directory.empty()) return false;
  } else if (directory[0] != '/') {
    *fault = std::string("PELKUSB_EVENT_DIR=") + directory + " is not an absolute path";
    return false;
  } else {
    settings->directory = directory;
  }
  if (grouped) {
    if (!LookUpGroup(group, &settings->group)) {
      *fault = std::string("PELKUSB_EVENT_GROUP=") + group + " names no group";
      return false;
    }
    settings->groupShared = true;
    settings->mode = kGroupMode;
  }
  return true;
}

// One path component of our own: never empty, ".", ".." or with a slash,
// and short enough for the prefix to fit a file name.
bool CheckName(const char *name, std::string *fault) {
  if (name == nullptr || *name == '\0') {
    *fault = "the name is empty";
    return false;
  }
  const std::size_t length = std::strlen(name);
  if (length > kMaxNameLength) {
    *fault = "the name is longer than " + std::to_string(kMaxNameLength) + " bytes";
    return false;
  }
  if (std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    *fault = "the name is not one path component";
    return false;
  }
  return true;
}

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Open-file-description locks: one per handle, so handles of one process
// (or one thread) stand apart as those of different processes do, and a
// failed upgrade leaves the lock held as it was. 0 or the errno.
int LockByte(int fd, short type, off_t byte, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = byte < 0 ? 0 : 1;
  if (byte < 0) lock.l_start = 0;  // the whole file
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
constexpr off_t kWholeFile = -1;

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file at the path is still the one open on fd (not removed or
// replaced since it was opened).
bool StillAtPath(int fd, const std::string &path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         SameFile(opened, named);
}

mode_t Permissions(const struct stat &st) { return st.st_mode & 07777; }

// An event that other handles hold: it must be exactly what this process
// would have made (another user's file is never used, nor a file others
// may write unless the group setting says so).
bool Joinable(const struct stat &st, const Settings &settings) {
  if (Permissions(st) != settings.mode) return false;
  return settings.groupShared ? st.st_gid == settings.group : st.st_uid == ::geteuid();
}

// A file that no handle holds, about to become a fresh event: ours, given
// the group and mode of the settings, or a group member's already so.
bool Adopt(int fd, const struct stat &st, const Settings &settings, std::string *fault) {
  if (st.st_uid == ::geteuid()) {
    if (settings.groupShared && st.st_gid != settings.group &&
        ::fchown(fd, static_cast<uid_t>(-1), settings.group) != 0) {
      *fault = "cannot give it the group of PELKUSB_EVENT_GROUP: " + Reason(errno);
      return false;
    }
    if (Permissions(st) != settings.mode && ::fchmod(fd, settings.mode) != 0) {
      *fault = "cannot set its mode: " + Reason(errno);
      return false;
    }
    return true;
  }
  if (Joinable(st, settings)) return true;
  *fault = "it belongs to another user";
  return false;
}

SharedEvent *Map(int fd) {
  void *address = ::mmap(nullptr, sizeof(SharedEvent), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<SharedEvent *>(address);
}

void Unmap(SharedEvent *shared) { ::munmap(shared, sizeof(SharedEvent)); }

enum class Mode { Open, Create };

// Outcome of one try at the file on the path.
enum class Step { Done, Missing, Retry, Refused };

class Acquirer {
 public:
  Acquirer(const char *name, Mode mode) : name_(name), mode_(mode) {}

  HANDLE Run() {
    std::string fault;
    if (!ReadSettings(&settings_, &fault) || !CheckName(name_, &fault)) return Refuse(fault);
    path_ = settings_.directory + "/" + kFilePrefix + name_;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      NamedEvent *event = nullptr;
      switch (Try(&event, &fault)) {
        case Step::Done:
          return event;
        case Step::Missing:
          return nullptr;
        case Step::Refused:
          return Refuse(path_ + ": " + fault);
        case Step::Retry:
          break;
      }
    }
    return Refuse(path_ + ": " + (fault.empty() ? "replaced too often by other processes" : fault));
  }

 private:
  HANDLE Refuse(const std::string &fault) {
    Report(std::string("[NamedEvent] ") + (mode_ == Mode::Open ? "open " : "create ") +
           (name_ != nullptr ? name_ : "(null)") + ": " + fault + "\n");
    return nullptr;
  }

  // Opens the file, creating it first for a create; fd stays invalid for
  // Missing, Retry or Refused.
  Step OpenFile(Fd *fd, std::string *fault) {
    constexpr int kCommon = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    if (mode_ == Mode::Create) {
      fd->reset(::open(path_.c_str(), kCommon | O_CREAT | O_EXCL, kPrivateMode));
      if (fd->valid()) return Step::Done;
      if (errno != EEXIST) {
        *fault = "cannot create it: " + Reason(errno);
        return Step::Refused;
      }
    }
    // O_NONBLOCK: a FIFO planted at the path must not block the open.
    fd->reset(::open(path_.c_str(), kCommon | O_NONBLOCK));
    if (fd->valid()) return Step::Done;
    const int error = errno;
    if (error == ENOENT) return mode_ == Mode::Open ? Step::Missing : Step::Retry;
    if (error == EACCES && settings_.groupShared) {
      *fault = "no access to it";
      ::usleep(kGroupRetryPauseUs);
      return Step::Retry;
    }
    *fault = error == ELOOP ? std::string("a symbolic link stands there") : "cannot open it: " + Reason(error);
    return Step::Refused;
  }

  Step Try(NamedEvent **event, std::string *fault) {
    Fd fd;
    const Step opened = OpenFile(&fd, fault);
    if (opened != Step::Done) return opened;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      *fault = "cannot read its status: " + Reason(errno);
      return Step::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
      *fault = "not a regular file";
      return Step::Refused;
    }
    if (const int error = LockByte(fd.get(), F_WRLCK, kGateByte, true)) {
      *fault = "cannot lock it: " + Reason(error);
      return Step::Refused;
    }
    // The gate is ours (closing fd releases it on every path below). The
    // file may have been removed by a last close while we waited for it.
    if (!StillAtPath(fd.get(), path_)) return Step::Retry;
    if (::fstat(fd.get(), &st) != 0) return Step::Retry;

    const int alone = LockByte(fd.get(), F_WRLCK, kHolderByte, false);
    SharedEvent *shared = nullptr;
    if (alone == 0) {
      // No handle anywhere: the file is left from a holder that died, or
      // fresh. An open finds no event; a create makes a fresh one.
      if (mode_ == Mode::Open) {
        if (st.st_uid == ::geteuid()) ::unlink(path_.c_str());
        return Step::Missing;
      }
      if (!Adopt(fd.get(), st, settings_, fault)) return Step::Refused;
      // The space reserved before the first store: on a full folder a
      // store through a mapping of a file only sized would fault (SIGBUS).
      const int reserved = ::posix_fallocate(fd.get(), 0, sizeof(SharedEvent));
      if (reserved != 0 || (shared = Map(fd.get())) == nullptr) {
        *fault = "cannot size or map it: " + Reason(reserved != 0 ? reserved : errno);
        // Nobody holds it: a half-made file is not left to look like an event.
        if (StillAtPath(fd.get(), path_)) ::unlink(path_.c_str());
        return Step::Refused;
      }
      shared->magic = kMagic;
      shared->version = kLayoutVersion;
      new (&shared->turn) std::atomic<std::uint32_t>(Turn(0, 0));  // signalled, no ticket out
      new (&shared->next) std::atomic<std::uint32_t>(0);
      // Shared from here on, in one step: never a moment without the lock.
      LockByte(fd.get(), F_RDLCK, kHolderByte, false);
    } else if (alone == EAGAIN || alone == EACCES) {
      if (!Joinable(st, settings_)) {
        *fault = "it belongs to another user or has other permissions";
        return Step::Refused;
      }
      if (st.st_size != static_cast<off_t>(sizeof(SharedEvent))) {
        *fault = "not an event file";
        return Step::Refused;
      }
      if (const int error = LockByte(fd.get(), F_RDLCK, kHolderByte, false)) {
        *fault = "cannot lock it: " + Reason(error);
        return Step::Refused;
      }
      if ((shared = Map(fd.get())) == nullptr) {
        *fault = "cannot map it: " + Reason(errno);
        return Step::Refused;
      }
      if (shared->magic != kMagic || shared->version != kLayoutVersion) {
        Unmap(shared);
        *fault = "not an event file";
        return Step::Refused;
      }
    } else {
      *fault = "cannot lock it: " + Reason(alone);
      return Step::Refused;
    }
    LockByte(fd.get(), F_UNLCK, kGateByte, false);
    NamedEvent *made = Pool().Take();
    made->fd = fd.release();
    made->shared = shared;
    made->owner = ::getpid();
    made->path = path_;
    made->open.store(true);
    made->users.store(1);
    *event = made;
    return Step::Done;
  }

  const char *name_;
  Mode mode_;
  Settings settings_;
  std::string path_;
};

// Lets go of the event: unmapped, unlocked and closed once nobody uses it.
void Finish(NamedEvent *event) {
  Unmap(event->shared);
  // A child made by fork shares the open file (and its locks) with its
  // parent: it only lets go of its copy.
  if (event->owner == ::getpid()) {
    const int fd = event->fd;
    if (LockByte(fd, F_WRLCK, kGateByte, true) == 0) {
      if (LockByte(fd, F_WRLCK, kHolderByte, false) == 0) {
        // The last handle anywhere: the event ends with it.
        if (StillAtPath(fd, event->path)) ::unlink(event->path.c_str());
        LockByte(fd, F_UNLCK, kWholeFile, false);
      } else {
        LockByte(fd, F_UNLCK, kGateByte, false);
      }
    }
  }
  ::close(event->fd);
  event->fd = -1;
  event->shared = nullptr;
  event->places.clear();
  Pool().Give(event);
}

void Release(NamedEvent *event) {
  if (event->users.fetch_sub(1) == 1) Finish(event);
}

// One call's hold on a handle's event; empty for nullptr or a closed handle.
class Use {
 public:
  explicit Use(HANDLE handle) : event_(static_cast<NamedEvent *>(handle)) {
    if (event_ == nullptr) return;
    std::uint32_t users = event_->users.load();
    do {
      if (users == 0) {
        event_ = nullptr;
        return;
      }
    } while (!event_->users.compare_exchange_weak(users, users + 1));
  }
  Use(const Use &) = delete;
  Use &operator=(const Use &) = delete;
  ~Use() {
    if (event_ != nullptr) Release(event_);
  }
  NamedEvent *get() const { return event_; }

 private:
  NamedEvent *event_;
};

std::uint32_t *FutexWord(NamedEvent *event) {
  return reinterpret_cast<std::uint32_t *>(&event->shared->turn);
}

long Futex(std::uint32_t *word, int operation, std::uint32_t value, const struct timespec *deadline,
           std::uint32_t bits = FUTEX_BITSET_MATCH_ANY) {
  // Not FUTEX_PRIVATE_FLAG: the word is shared between processes.
  return ::syscall(SYS_futex, word, operation, value, deadline, nullptr, bits);
}

// A waiter sleeps on its ticket's bit, so a hand-on wakes the next in line
// (and those a multiple of 32 tickets behind it), not every waiter.
constexpr std::uint32_t TicketBit(std::uint32_t ticket) { return 1u << (ticket % 32); }

// An absolute deadline on the monotonic clock: a wait woken for nothing or
// interrupted goes on to the same end, whatever the wall clock does.
class Deadline {
 public:
  explicit Deadline(std::uint32_t milliseconds) : bounded_(milliseconds != kInfinite) {
    ::clock_gettime(CLOCK_MONOTONIC, &end_);
    if (bounded_) Add(&end_, static_cast<long long>(milliseconds) * 1000000LL);
  }
  bool Passed() const {
    if (!bounded_) return false;
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > end_.tv_sec || (now.tv_sec == end_.tv_sec && now.tv_nsec >= end_.tv_nsec);
  }
  // The end of the next sleep: the deadline, or the next look, whichever
  // comes first.
  struct timespec NextWake() const {
    struct timespec look {};
    ::clock_gettime(CLOCK_MONOTONIC, &look);
    Add(&look, kLookNs);
    if (bounded_ && (end_.tv_sec < look.tv_sec || (end_.tv_sec == look.tv_sec && end_.tv_nsec < look.tv_nsec)))
      return end_;
    return look;
  }

 private:
  static void Add(struct timespec *time, long long ns) {
    time->tv_sec += static_cast<time_t>(ns / 1000000000LL);
    time->tv_nsec += static_cast<long>(ns % 1000000000LL);
    if (time->tv_nsec >= 1000000000L) {
      time->tv_sec += 1;
      time->tv_nsec -= 1000000000L;
    }
  }
  bool bounded_;
  struct timespec end_ {};
};

// Under places_mutex.
Place *FindPlace(NamedEvent *event, std::thread::id thread) {
  for (Place &place : event->places)
    if (place.thread == thread) return &place;
  return nullptr;
}

void DropPlace(NamedEvent *event, std::thread::id thread) {
  for (auto it = event->places.begin(); it != event->places.end(); ++it) {
    if (it->thread != thread) continue;
    LockByte(event->fd, F_UNLCK, TicketByte(it->ticket), false);
    event->places.erase(it);
    return;
  }
}

// Draws a ticket for the thread, its byte marked before the ticket is out.
// Under places_mutex, so that no two threads of the handle mark one byte.
bool Draw(NamedEvent *event, std::thread::id thread, std::uint32_t *ticket) {
  std::atomic<std::uint32_t> &next = event->shared->next;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    std::uint32_t drawn = next.load(std::memory_order_acquire) & kTicketMask;
    const off_t byte = TicketByte(drawn);
    bool clash = false;
    for (const Place &place : event->places) clash = clash || TicketByte(place.ticket) == byte;
    // Another process's draw of the same ticket holds the byte for a moment;
    // a byte still marked a whole ring ago waits for its ticket to end.
    if (clash || LockByte(event->fd, F_WRLCK, byte, false) != 0) {
      ::sched_yield();
      continue;
    }
    if (next.compare_exchange_strong(drawn, After(drawn), std::memory_order_acq_rel)) {
      event->places.push_back(Place{thread, drawn, false});
      *ticket = drawn;
      return true;
    }
    LockByte(event->fd, F_UNLCK, byte, false);
  }
  return false;
}

// Whether the owner of the ticket lives: a thread of this handle, or a lock
// on its byte held through another open file.
bool Marked(NamedEvent *event, std::uint32_t ticket) {
  {
    std::lock_guard<std::mutex> lock(event->places_mutex);
    for (const Place &place : event->places)
      if (place.ticket == ticket) return true;
  }
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = TicketByte(ticket);
  probe.l_len = 1;
  if (::fcntl(event->fd, F_OFD_GETLK, &probe) != 0) return true;  // cannot tell: never taken for dead
  return probe.l_type != F_UNLCK;
}

void WakeAll(NamedEvent *event) { Futex(FutexWord(event), FUTEX_WAKE, INT_MAX, nullptr); }

void WakeTurn(NamedEvent *event, std::uint32_t ticket) {
  Futex(FutexWord(event), FUTEX_WAKE_BITSET, INT_MAX, nullptr, TicketBit(ticket));
}

// Hands the turn on from `ticket` when it is still served and not held.
void PassTurn(NamedEvent *event, std::uint32_t ticket) {
  std::atomic<std::uint32_t> &turn = event->shared->turn;
  std::uint32_t seen = turn.load(std::memory_order_acquire);
  while (Served(seen) == ticket && (seen & kHeld) == 0) {
    if (turn.compare_exchange_weak(seen, Turn(After(ticket), seen & kAbandoned), std::memory_order_acq_rel)) {
      WakeTurn(event, After(ticket));
      return;
    }
  }
}

}  // namespace

HANDLE OpenNamedEvent(const char *name) { return Acquirer(name, Mode::Open).Run(); }

HANDLE CreateNamedEvent(const char *name) { return Acquirer(name, Mode::Create).Run(); }

std::uint32_t WaitNamedEvent(HANDLE handle, std::uint32_t milliseconds) {
  const Use use(handle);
  NamedEvent *event = use.get();
  if (event == nullptr) return WAIT_FAILED;
  std::atomic<std::uint32_t> &turn = event->shared->turn;
  const std::thread::id self = std::this_thread::get_id();
  const Deadline deadline(milliseconds);

  std::uint32_t ticket = 0;
  bool holdsAlready = false;
  {
    std::lock_guard<std::mutex> lock(event->places_mutex);
    if (const Place *mine = FindPlace(event, self)) {
      ticket = mine->ticket;
      holdsAlready = mine->holds;
    } else if (!Draw(event, self, &ticket)) {
      return WAIT_FAILED;
    }
  }
  bool last = false;  // one more look after the deadline: a turn may have come just now
  // The owner of the ticket served is looked at only when the turn has not
  // moved through a whole sleep: while it moves, its owners live.
  bool slept = false;
  std::uint32_t before = 0;
  for (;;) {
    const std::uint32_t seen = turn.load(std::memory_order_acquire);
    // (A wait that cannot sleep, or its last look, looks at once.)
    const bool still = (slept && seen == before) || milliseconds == 0 || last;
    const std::uint32_t served = Served(seen);
    if (holdsAlready) {
      // Waiting for a token it holds itself: nothing can come.
    } else if (served == ticket) {
      if ((seen & kHeld) == 0) {
        std::uint32_t expected = seen;
        if (turn.compare_exchange_strong(expected, Turn(ticket, kHeld), std::memory_order_acq_rel)) {
          std::lock_guard<std::mutex> lock(event->places_mutex);
          if (Place *mine = FindPlace(event, self)) mine->holds = true;
          return (seen & kAbandoned) != 0 ? WAIT_ABANDONED : WAIT_OBJECT_0;
        }
        continue;
      }
    } else if (Passed(ticket, served)) {
      // Taken for dead (its mark was not yet seen): in line again, at the end.
      std::lock_guard<std::mutex> lock(event->places_mutex);
      DropPlace(event, self);
      if (!Draw(event, self, &ticket)) return WAIT_FAILED;
      continue;
    } else if (still && !Marked(event, served)) {
      // The owner of the ticket served died: a holder leaves the token to
      // the next taker, a waiter its turn.
      std::uint32_t expected = seen;
      const std::uint32_t flags = (seen & kHeld) != 0 ? kAbandoned : (seen & kAbandoned);
      if (turn.compare_exchange_strong(expected, Turn(After(served), flags), std::memory_order_acq_rel))
        WakeTurn(event, After(served));
      continue;
    }
    if (milliseconds == 0 || last) return holdsAlready ? WAIT_TIMEOUT : WAIT_HELD;
    // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC.
    const struct timespec wake = deadline.NextWake();
    if (Futex(FutexWord(event), FUTEX_WAIT_BITSET, seen, &wake, holdsAlready ? FUTEX_BITSET_MATCH_ANY : TicketBit(ticket)) != 0 &&
        errno != ETIMEDOUT && errno != EAGAIN && errno != EINTR) {
      return WAIT_FAILED;
    }
    slept = true;
    before = seen;
    last = deadline.Passed();
  }
}

std::int32_t SignalNamedEvent(HANDLE handle) {
  const Use use(handle);
  NamedEvent *event = use.get();
  if (event == nullptr) return 0;
  std::atomic<std::uint32_t> &turn = event->shared->turn;
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(event->places_mutex);
  Place *mine = FindPlace(event, self);
  if (mine == nullptr) return 1;  // neither holder nor waiter: the token is someone else's
  const std::uint32_t ticket = mine->ticket;
  if (mine->holds) {
    // The turn handed on before the mark goes: a waiter never sees the
    // holder unmarked while it still holds.
    std::uint32_t seen = turn.load(std::memory_order_acquire);
    while (Served(seen) == ticket && (seen & kHeld) != 0 &&
           !turn.compare_exchange_weak(seen, Turn(After(ticket), 0), std::memory_order_acq_rel)) {
    }
    WakeTurn(event, After(ticket));
  } else {
    PassTurn(event, ticket);  // a waiter that gives up: its turn, if it has come, goes on
  }
  DropPlace(event, self);
  return 1;
}

void CloseNamedEvent(HANDLE handle) {
  if (handle == nullptr) return;
  NamedEvent *event = static_cast<NamedEvent *>(handle);
  if (!event->open.exchange(false)) return;
  {
    // The handle's holder goes with it, as with a holder's death; waits in
    // flight on other threads keep their places until they return.
    std::lock_guard<std::mutex> lock(event->places_mutex);
    for (auto it = event->places.begin(); it != event->places.end();) {
      if (it->holds) {
        LockByte(event->fd, F_UNLCK, TicketByte(it->ticket), false);
        it = event->places.erase(it);
      } else {
        ++it;
      }
    }
  }
  WakeAll(event);
  Release(event);
}

}  // namespace pelk::platform::linux_backend
