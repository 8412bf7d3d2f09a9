// Programs the tool starts (each device's script in a process of its own),
// and what it asks of the terminal; one file per system implements it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelkusb {

// The environment a child gets: the tool's own with these set (a value) or
// removed (none).
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This tool run again with args: standard input empty, standard output and
// standard error together into one pipe that the tool reads.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string> &args, const EnvironmentChanges &environment);
  // A child still running is killed and waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Appends what the child has written so far to text, without waiting;
  // false once its output has ended.
  bool Read(std::string &text);
  // Waits for the child to end: its exit code, or 128 + the signal that
  // ended it.
  int Finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend void WaitForOutput(const std::vector<ChildProcess *> &children, int milliseconds);
};

// Waits until one of the children has output (or has ended it), at most
// milliseconds.
void WaitForOutput(const std::vector<ChildProcess *> &children, int milliseconds);

// Whether standard error is a terminal (progress lines are drawn there), and
// standard output (a dump to a terminal draws no progress line beside it).
bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();

}  // namespace pelkusb
