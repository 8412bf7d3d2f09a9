// Programs started for the tests of several programs on one drive: each
// with its own settings, waited for with a limit, and the device server's
// socket waited for until it listens.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {

// Started with fork and exec; standard output and error, when named, go to
// those files.
inline pid_t Start(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
                   const std::string &output = "", const std::string &errors = "") {
  const pid_t child = ::fork();
  if (child != 0) return child;
  for (const std::string &setting : environment) ::putenv(const_cast<char *>(setting.c_str()));
  auto redirect = [](const std::string &path, int to) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::dup2(fd, to);
  };
  redirect(output, 1);
  redirect(errors, 2);
  std::vector<char *> argv;
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// The child's exit status, or -1 when it has not ended within the limit
// (it is then killed).
inline int WaitFor(pid_t child, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline bool Listening(const std::string &socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace pelk::test
