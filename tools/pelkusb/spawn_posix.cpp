// POSIX: fork and exec of the tool's own program (/proc/self/exe), output
// read from a pipe without blocking.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "child_programs.h"
#include "text.h"

namespace pelkusb {

// output is -1 once the pipe has been read to its end; finished means the child has been reaped
// and code is valid.
struct ChildProcess::Impl {
  pid_t pid = -1;
  int output = -1;
  bool finished = false;
  int code = 0;
};

ChildProcess::ChildProcess(const std::vector<std::string> &args, const EnvironmentChanges &environment)
    : impl_(std::make_unique<Impl>()) {
  int pipeEnds[2];
  // Close-on-exec keeps these ends out of other children: a write end held elsewhere would delay
  // the end of output. The dup2 copies below do not carry the flag.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw ToolError(EXIT_DEVICE, std::string("cannot start a process: ") + std::strerror(errno));
  }
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a child of a threaded program.
  std::vector<std::string> self = {"/proc/self/exe"};
  std::vector<char *> argv;
  argv.push_back(self[0].data());
  std::vector<std::string> copies(args);
  for (std::string &arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool changed = false;
    // A changed name is dropped here and added below only if it has a value, so a change without
    // one unsets the variable.
    for (const auto &change : environment) changed = changed || change.first == name;
    if (!changed) entries.push_back(text);
  }
  for (const auto &change : environment) {
    if (change.second) entries.push_back(change.first + "=" + *change.second);
  }
  // Pointers are taken only now that entries is complete, since adding to it could move the
  // strings.
  std::vector<char *> envp;
  for (std::string &entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid < 0) {
    // Saved because close may overwrite errno.
    const int error = errno;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    if (input >= 0) close(input);
    throw ToolError(EXIT_DEVICE, std::string("cannot start a process: ") + std::strerror(error));
  }
  if (pid == 0) {
    // The tool's own signal handlers would remove the parent's files.
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      struct sigaction current {};
      // Ignored signals stay ignored, and execve passes that on to the new program.
      if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) signal(signo, SIG_DFL);
    }
    if (input >= 0) dup2(input, STDIN_FILENO);
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffered output copied from
    // the parent; Finish then gives 127.
    _exit(127);
  }
  // While the parent held this end, Read would never see the end of output.
  close(pipeEnds[1]);
  if (input >= 0) close(input);
  impl_->pid = pid;
  impl_->output = pipeEnds[0];
  // Only the read end stops blocking; the child's writes still wait when the pipe is full.
  fcntl(impl_->output, F_SETFL, fcntl(impl_->output, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (impl_->output >= 0) close(impl_->output);
  if (impl_->pid > 0 && !impl_->finished) {
    // A child nobody finished is killed, then reaped so that no zombie remains.
    kill(impl_->pid, SIGKILL);
    int status = 0;
    while (waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Appends what is there now. True means more may come; false means the output has ended and the
// pipe is closed.
bool ChildProcess::Read(std::string &text) {
  if (impl_->output < 0) return false;
  char chunk[16384];
  for (;;) {
    const ssize_t got = read(impl_->output, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close(impl_->output);
    impl_->output = -1;
    return false;
  }
}

int ChildProcess::Finish() {
  // A child can be reaped only once, so later calls get the kept code.
  if (impl_->finished) return impl_->code;
  int status = 0;
  while (waitpid(impl_->pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;
      break;
    }
  }
  impl_->finished = true;
  // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
  impl_->code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return impl_->code;
}

void WaitForOutput(const std::vector<ChildProcess *> &children, int milliseconds) {
  std::vector<pollfd> wanted;
  for (ChildProcess *child : children) {
    // Children whose output has ended are left out. For the others poll also wakes on a hangup, so
    // the end of output is noticed at once.
    if (child->impl_->output >= 0) wanted.push_back(pollfd{child->impl_->output, POLLIN, 0});
  }
  // With no pipe left it still waits the full time, so a loop around it keeps its pace.
  if (wanted.empty()) {
    usleep(static_cast<useconds_t>(milliseconds) * 1000u);
    return;
  }
  poll(wanted.data(), wanted.size(), milliseconds);
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }
bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

}  // namespace pelkusb
