// A progress bar with the transfer rate on stderr, for long memory transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pelkusb {

class Progress {
 public:
  // Shown only when enabled, total is above 1 MiB and stderr is a terminal.
  Progress(const char *label, std::uint64_t total, bool enabled);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void Update(std::uint64_t done);
  void Finish();  // the bar at 100 % and a line end, if shown

  // Exposed for tests: one bar line for done of total after seconds.
  static std::string Line(const char *label, std::uint64_t done, std::uint64_t total, double seconds);

 private:
  void Draw(std::uint64_t done);

  const char *label_;
  std::uint64_t total_;
  bool shown_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace pelkusb
