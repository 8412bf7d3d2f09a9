/*
 * Spawns the tool as a child process and turns its output, exit status and any killing signal into
 * a ToolRun. SetUp creates the directory that every path helper resolves against, with a nested
 * temporary directory that Environment hands to the child and TearDown checks. RunSim and
 * RunScript only build arguments or input and go through Run, where a single poll loop feeds
 * stdin, drains the outputs and watches the time limit. The child is reaped only after that loop,
 * once its outputs have ended or it has been killed.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_path.h"

extern char **environ;

namespace pelk::tooltest {
namespace {

// A run that takes longer is a hang: the tool is killed and the test fails.
constexpr auto RUN_LIMIT = std::chrono::seconds(30);

// Owns both ends, with -1 marking a closed one. Code that closes an end by hand must set it to -1
// too, or the destructor would close that number again, perhaps after reuse. O_CLOEXEC keeps the
// originals out of the child, whose dup2 copies stay open; otherwise it would hold its own stdin's
// write end and never see end of input.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() { CloseBoth(); }
  void CloseBoth() {
    for (int &end : fd) {
      if (end >= 0) close(end);
      end = -1;
    }
  }
};

std::vector<std::string> Environment(const std::string &tmp, const RunOptions &options) {
  std::vector<std::string> env;
  for (char **entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // The user's own settings must not leak into what the tests expect.
    if (text.rfind("PELKUSB_", 0) == 0 || text.rfind("TMPDIR=", 0) == 0) continue;
    env.push_back(text);
  }
  env.push_back("TMPDIR=" + tmp);
  for (const auto &[name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

void ToolTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelkusb-tool-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr);
  dir_ = name.data();
  tmp_ = dir_ + "/.tmp";
  std::filesystem::create_directory(tmp_);
}

void ToolTest::TearDown() {
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(tmp_)) left.push_back(entry.path().filename());
  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(left.empty()) << "the tool left temporary files behind, first: " << left.front();
  std::filesystem::remove_all(dir_);
}

ToolRun ToolTest::Run(const std::vector<std::string> &args, const RunOptions &options) {
  ToolRun run;
  Pipe in, out, err;
  int terminalMaster = -1;
  int terminalSlave = -1;
  if (options.stderrIsTerminal) {
    EXPECT_EQ(openpty(&terminalMaster, &terminalSlave, nullptr, nullptr, nullptr), 0);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.stderrIsTerminal ? terminalSlave : err.fd[1], 2);

  std::vector<std::string> argvText = {PELKUSB_TOOL_PATH};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers refer into argvText, which must not grow or go away before the spawn; envp
  // depends on envText in the same way.
  for (std::string &arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = Environment(tmp_, options);
  std::vector<char *> envp;
  for (std::string &entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // An ignored signal is inherited across exec: ignored here for the spawn.
  std::vector<struct sigaction> kept(options.ignoredSignals.size());
  for (std::size_t i = 0; i < options.ignoredSignals.size(); ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(options.ignoredSignals[i], &ignore, &kept[i]);
  }
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, PELKUSB_TOOL_PATH, &actions, nullptr, argv.data(), envp.data());
  for (std::size_t i = 0; i < options.ignoredSignals.size(); ++i) sigaction(options.ignoredSignals[i], &kept[i], nullptr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << PELKUSB_TOOL_PATH << ": " << std::strerror(spawned);
    return run;
  }
  // The parent must drop its copies of the child's ends, or the reads below would never reach end
  // of file. With a terminal as stderr, the err pipe then has no writer left and ends at once,
  // leaving run.err empty.
  close(in.fd[0]);
  in.fd[0] = -1;
  close(out.fd[1]);
  out.fd[1] = -1;
  close(err.fd[1]);
  err.fd[1] = -1;
  if (terminalSlave >= 0) close(terminalSlave);

  // Feed stdin and drain the outputs together, so that no pipe fills up.
  std::size_t fed = 0;
  if (options.input.empty()) in.CloseBoth();
  struct Stream {
    int fd;
    std::string *text;
  };
  std::vector<Stream> streams = {{out.fd[0], &run.out}, {err.fd[0], &run.err}};
  if (terminalMaster >= 0) streams.push_back({terminalMaster, &run.terminal});
  auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  std::size_t open = streams.size();
  bool interrupted = false;
  while (open > 0) {
    std::vector<pollfd> polls;
    // Entries keep the order of streams, so one index serves both. A finished stream has fd -1,
    // which poll skips. Stdin goes last, and only while input is left, which is why polls.back()
    // is used for it below.
    for (const Stream &stream : streams) polls.push_back({stream.fd, POLLIN, 0});
    const bool inputLeft = in.fd[1] >= 0 && fed < options.input.size();
    if (in.fd[1] >= 0 && !inputLeft && options.closeInputWhen && options.closeInputWhen()) in.CloseBoth();
    if (inputLeft) polls.push_back({in.fd[1], POLLOUT, 0});
    // The 10 ms timeout lets the callbacks and the deadline be checked even while the tool is
    // silent.
    int ready = poll(polls.data(), polls.size(), 10);
    if (options.interruptWhen && !interrupted && options.interruptWhen()) {
      kill(pid, options.interruptSignal);
      interrupted = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "pelkusb did not finish within the limit";
      break;
    }
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        streams[i].text->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // A terminal's master reports EIO once the child has gone.
        polls[i].fd = -1;
        streams[i].fd = -1;
        --open;
      }
    }
    if (inputLeft && (polls.back().revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in.fd[1], options.input.data() + fed, options.input.size() - fed);
      if (put > 0) fed += static_cast<std::size_t>(put);
      // Closing here gives the tool its end of input; with closeInputWhen set, that is left to the
      // check at the top of the loop.
      if (put < 0 || (fed == options.input.size() && !options.closeInputWhen)) in.CloseBoth();
    }
  }
  if (terminalMaster >= 0) close(terminalMaster);

  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.killed = true;
    // For example, SIGINT is 2 and gives 130; a run killed at the limit gives 128 + 9 = 137.
    run.exitCode = 128 + WTERMSIG(status);
  }
  return run;
}

// world.json stays in the test directory afterwards, so a later Run can name it again; another
// RunSim overwrites it.
ToolRun ToolTest::RunSim(const std::string &json, const std::vector<std::string> &args, const RunOptions &options) {
  WriteFile("world.json", json);
  std::vector<std::string> all = {"--sim", Path("world.json")};
  all.insert(all.end(), args.begin(), args.end());
  return Run(all, options);
}

// Adds no --sim itself: globalArgs has to carry it.
ToolRun ToolTest::RunScript(const std::vector<std::string> &globalArgs, const std::string &lines) {
  std::vector<std::string> all = globalArgs;
  all.push_back("script");
  all.push_back("-");
  RunOptions options;
  options.input = lines;
  return Run(all, options);
}

void ToolTest::WriteFile(const std::string &name, const std::string &bytes) const {
  std::ofstream file(Path(name), std::ios::binary);
  file << bytes;
}

std::string ToolTest::ReadFile(const std::string &name) const { return pelk::test::ReadText(Path(name)); }

bool ToolTest::Exists(const std::string &name) const { return std::filesystem::exists(Path(name)); }

std::vector<std::string> ToolTest::Entries() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
    std::string name = entry.path().filename();
    if (name != ".tmp") names.push_back(name);
  }
  // Directory iteration has no specified order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Blank lines are kept, but a final newline adds no empty entry: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

// The same seed gives the same bytes, and a shorter pattern is a prefix of a longer one. The
// unsigned arithmetic wraps at 32 bits by design. Seed 0 starts with state 1; the first step makes
// it 1015568748, whose top byte is 0x3C.
std::string Pattern(std::size_t length, std::uint32_t seed) {
  std::string bytes(length, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char &byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace pelk::tooltest
