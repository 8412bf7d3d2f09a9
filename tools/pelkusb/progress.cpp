/*
 * Draws a transfer's progress as one line on stderr, redrawn in place. The constructor decides
 * once whether it is shown; if not, updates and the end print nothing. Updates are limited in
 * rate, while the finishing draw is not, so the full bar appears even right after an update.
 */
#include "progress.h"

#include <cstdio>

#include "child_programs.h"

namespace pelkusb {
namespace {

constexpr std::uint64_t SHOW_ABOVE_BYTES = 1024 * 1024;
constexpr int BAR_WIDTH = 30;
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(100);

// Values under 1 MiB are in KiB, however small: 512 gives "0.5 KiB".
std::string Amount(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  }
  return text;
}

}  // namespace

Progress::Progress(const char *label, std::uint64_t total, bool enabled)
    : label_(label),
      total_(total),
      shown_(enabled && total > SHOW_ABOVE_BYTES && StandardErrorIsTerminal()),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {
  if (shown_) Draw(0);
}

Progress::~Progress() {
  // A transfer that ended early leaves its bar where it stopped, on its own line.
  if (shown_ && !finished_) std::fputc('\n', stderr);
}

void Progress::Update(std::uint64_t done) {
  if (!shown_) return;
  auto now = std::chrono::steady_clock::now();
  // An amount that comes too early is dropped, not kept for later.
  if (now - lastDraw_ < REDRAW_PERIOD) return;
  lastDraw_ = now;
  Draw(done);
}

void Progress::Finish() {
  if (!shown_ || finished_) return;
  Draw(total_);
  std::fputc('\n', stderr);
  finished_ = true;
}

void Progress::Draw(std::uint64_t done) {
  // Counted from the start, so the rate shown is the transfer's average.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = Line(label_, done, total_, seconds);
  // Carriage return, the line, and an erase of what a longer line left.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

std::string Progress::Line(const char *label, std::uint64_t done, std::uint64_t total, double seconds) {
  // Rounded down: 50 of 200 fills 7 of 30 places and shows 25%. done must not exceed total, or the
  // count of dots below turns negative. An empty total counts as complete, which also avoids
  // dividing by zero.
  int filled = total == 0 ? BAR_WIDTH : static_cast<int>(done * BAR_WIDTH / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '.');
  unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
  std::string rate = seconds > 0 ? Amount(static_cast<double>(done) / seconds) + "/s" : "-";
  char text[160];
  std::snprintf(text, sizeof text, "%s [%s] %3u%% %s of %s, %s", label, bar.c_str(), percent,
                Amount(static_cast<double>(done)).c_str(), Amount(static_cast<double>(total)).c_str(),
                rate.c_str());
  return text;
}

}  // namespace pelkusb
