/*
 * Runs one script on several devices at once, each in a child process that gets its own copy of
 * the script with the device's name filled in. RunEach starts up to the allowed number of
 * children, then loops: it waits for output, feeds it to each run's RunOutput, and starts the next
 * waiting device as soon as one ends. RunOutput stores the bytes in a temporary file and learns
 * progress and the error message from their lines, and ResultOf joins these with the exit code
 * into a result. Feed comes first, then End, and only then are Echoes and Message final. The
 * stored output and the table are printed after the last child has ended.
 */
#include "each.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "devices.h"
#include "files.h"
#include "child_programs.h"
#include "platform/quoted_text.h"
#include "text.h"

namespace pelkusb {
namespace {

using Clock = std::chrono::steady_clock;

// A script is a list of commands; more than this is taken for a wrong file.
constexpr std::uint64_t MAX_SCRIPT_BYTES = 1u << 20;
// Used twice: as the shortest time between two unforced drawings, and as the timeout of
// WaitForOutput.
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(100);

// Both prefixes must match what a child prints, since its progress and its message are read from
// that text alone.
constexpr const char *ECHO_PREFIX = "pelkusb> ";
constexpr const char *ERROR_PREFIX = "pelkusb: ";

// rfind from position 0 can match only at the start, so the rest of a long line is not searched.
bool StartsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// text with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string &from, const std::string &to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}


// The file's line numbers of the lines that `script` runs (neither blank nor
// a comment), in order: the n-th echoed command is on the n-th of them.
std::vector<int> CommandLines(const std::string &script) {
  std::vector<int> lines;
  int number = 0;
  for (std::size_t start = 0; start < script.size();) {
    std::size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    // Blank lines and comments are counted too, so the numbers are those an editor shows: "#
    // a\n\nread\n  write\n" gives 3 and 4.
    ++number;
    const std::string line = script.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] != '#') lines.push_back(number);
    // After a last line without a line end this is one past the size, which ends the loop; a final
    // line end adds no empty line.
    start = end + 1;
  }
  return lines;
}

}  // namespace

// file_ is declared before out_, so its path exists here and the file is removed even when this
// constructor throws. The mode allows reading as well, which CopyTo needs.
RunOutput::RunOutput() : file_("pelkusb-each-output") {
  out_ = std::fopen(file_.Path().c_str(), "w+b");
  if (out_ == nullptr) throw ToolError(EXIT_FILE, "cannot write a temporary file " + file_.Path());
}

// The stream is closed before file_, a member, removes the file.
RunOutput::~RunOutput() {
  if (out_ != nullptr) std::fclose(out_);
}

// Bytes arrive cut at any point, so the piece behind the last line end stays in partial_: "pelk"
// and then "usb> x\n" still count as one echo.
void RunOutput::Feed(const std::string &bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
    throw ToolError(EXIT_FILE, "cannot write the temporary file " + file_.Path());
  }
  partial_ += bytes;
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    Line(partial_.substr(start, end - start));
  }
  partial_.erase(0, start);
}

// Call it once the child's output has ended; an error message without a line end is seen only
// here.
void RunOutput::End() {
  if (!partial_.empty()) Line(partial_);
  partial_.clear();
}

void RunOutput::Line(const std::string &line) {
  if (StartsWith(line, ECHO_PREFIX)) {
    ++echoes_;
    // A new command has been reached, so an error line printed before it does not belong to the
    // place where the run stops.
    message_.clear();
  } else if (message_.empty() && StartsWith(line, ERROR_PREFIX)) {
    // Only the first error line after an echo is kept; later ones still appear in the copied
    // output.
    message_ = line.substr(std::strlen(ERROR_PREFIX));
  }
}

void RunOutput::CopyTo(std::FILE *to, const std::string &from, const std::string &replacement) {
  // Moves from writing to reading; the C library requires a reposition or a flush between the two
  // on one stream.
  std::rewind(out_);
  std::string pending;
  char chunk[65536];
  bool endsLine = true;
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, out_)) > 0;) {
    pending.append(chunk, got);
    // Only whole lines are replaced and written, so a path that falls across two chunks is still
    // found. A line longer than a chunk gathers in pending until its end comes.
    const std::size_t last = pending.rfind('\n');
    if (last == std::string::npos) continue;
    const std::string lines = Replaced(pending.substr(0, last + 1), from, replacement);
    std::fwrite(lines.data(), 1, lines.size(), to);
    pending.erase(0, last + 1);
  }
  if (!pending.empty()) {
    const std::string rest = Replaced(pending, from, replacement);
    std::fwrite(rest.data(), 1, rest.size(), to);
    endsLine = false;
  }
  if (!endsLine) std::fputc('\n', to);
}

namespace {

// One device's run.
struct Run {
  // Members are destroyed in reverse order, so the child object goes before the script file that
  // the child was told to read.
  std::int32_t hDevice = 0;
  std::string name;
  std::unique_ptr<PrivateTempFile> script;  // the script with the device in it
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<RunOutput> output;
  bool started = false;
  bool done = false;
  Clock::time_point start{};
  double seconds = 0;
  EachResult result;
};

// Progress on a terminal: one line per device, drawn again in place.
class ProgressLines {
 public:
  explicit ProgressLines(bool shown) : shown_(shown) {}

  void Draw(const std::vector<Run> &runs, std::size_t commands, bool force) {
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    // A forced drawing skips this limit: RunEach forces the first one and each one after a run has
    // ended, so the final states are shown.
    if (!force && drawn_ && now - lastDraw_ < REDRAW_PERIOD) return;
    std::size_t width = 0;
    for (const Run &run : runs) width = std::max(width, run.name.size());
    std::string text;
    // Moves the cursor up over the lines of the last drawing, "\033[3A" for three devices. The
    // number of runs must therefore stay the same between drawings.
    if (drawn_) text += "\033[" + std::to_string(runs.size()) + "A";
    for (const Run &run : runs) {
      std::string state;
      if (run.done) {
        state = run.result.ok ? "ok" : "failed: " + run.result.text;
      } else if (run.started) {
        state = "line " + std::to_string(run.output->Echoes()) + " of " + std::to_string(commands);
      } else {
        state = "waiting";
      }
      std::string name = run.name;
      name.resize(width, ' ');
      // The line is cleared first, so a shorter state leaves no end of a longer one behind.
      text += "\r\033[K" + name + "  " + state + "\n";
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
    lastDraw_ = now;
  }

 private:
  bool shown_;
  bool drawn_ = false;
  Clock::time_point lastDraw_{};
};


}  // namespace

std::vector<std::int32_t> ParseDeviceList(const std::string &list) {
  std::vector<std::int32_t> ids;
  std::size_t at = 0;
  while (at < list.size()) {
    // Without a further separator find_first_of returns npos, which min turns into the end of the
    // list.
    const std::size_t end = std::min(list.find_first_of(", ", at), list.size());
    // Nothing between two separators is skipped, so "a, b" and "a,,b" both give two ids.
    if (end > at) {
      const std::int32_t hDevice = ParseDeviceId(std::string_view(list).substr(at, end - at));
      // Parsed ids are compared, not their spelling; a device named twice would run the script
      // twice, possibly at the same time.
      if (std::find(ids.begin(), ids.end(), hDevice) != ids.end()) {
        throw ToolError(EXIT_USAGE, "--devices names " + DeviceName(hDevice) + " twice");
      }
      ids.push_back(hDevice);
    }
    at = end + 1;
  }
  if (ids.empty()) throw ToolError(EXIT_USAGE, "--devices names no device");
  return ids;
}

std::string ScriptFor(const std::string &script, std::int32_t hDevice) {
  const std::string name = DeviceName(hDevice);
  std::string out;
  // There is no escape: an "@" in a comment or a quoted word is replaced as well.
  for (const char c : script) {
    if (c == '@') {
      out += name;
    } else {
      out += c;
    }
  }
  return out;
}

EachResult ResultOf(std::size_t echoes, std::string message, int exitCode, const std::vector<int> &commandLines,
                    const std::string &scriptPath) {
  if (exitCode == EXIT_OK) return {true, "ok"};
  // A line the script could not parse is named by the script's own path.
  const std::string own = scriptPath + " line ";
  if (StartsWith(message, own)) {
    // The search starts behind the path, so a ": " within the path is not taken for the end of the
    // line number.
    const std::size_t colon = message.find(": ", own.size());
    if (colon != std::string::npos) message = message.substr(colon + 2);
  }
  if (message.empty()) {
    // Codes above 128 are read as 128 plus a signal number, so 139 gives "ended by signal 11".
    message = exitCode > 128 ? "ended by signal " + std::to_string(exitCode - 128)
                             : "ended with exit code " + std::to_string(exitCode);
  }
  if (echoes == 0 || echoes > commandLines.size()) return {false, message};
  return {false, "line " + std::to_string(commandLines[echoes - 1]) + ": " + message};
}

std::string ResultTable(const std::vector<EachRow> &rows) {
  std::size_t deviceWidth = std::strlen("device");
  std::size_t resultWidth = std::strlen("result");
  for (const EachRow &row : rows) {
    deviceWidth = std::max(deviceWidth, row.device.size());
    resultWidth = std::max(resultWidth, row.result.size());
  }
  auto line = [&](std::string device, std::string result, const std::string &seconds) {
    device.resize(deviceWidth, ' ');
    result.resize(resultWidth, ' ');
    // Seconds are right-aligned in 7 places, the length of their heading; "12.50" gets two spaces
    // in front, and a longer number is not cut.
    std::string text = device + "  " + result + "  " + std::string(seconds.size() < 7 ? 7 - seconds.size() : 0, ' ') +
                       seconds;
    return text + "\n";
  };
  std::string table = line("device", "result", "seconds");
  for (const EachRow &row : rows) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", row.seconds);
    table += line(row.device, row.result, seconds);
  }
  return table;
}

int RunEach(Library &library, const EachOptions &options) {
  const Settings &settings = library.GetSettings();
  std::size_t jobs = 0;
  if (!options.jobs.empty()) {
    const std::uint32_t parsed = ParseNumber(options.jobs, "-j");
    if (parsed == 0) throw ToolError(EXIT_USAGE, "bad -j " + pelk::text::Quoted(options.jobs, WORD_QUOTE) + ": at least 1");
    jobs = parsed;
  }
  std::vector<std::int32_t> ids =
      options.devices.empty() ? std::vector<std::int32_t>{} : ParseDeviceList(options.devices);
  // The options are checked and the script is read before devices are looked for, so a wrong
  // argument or file is reported first. Standard input can be read only once, so all runs share
  // this copy.
  const std::vector<std::uint8_t> bytes = ReadInputFile(options.scriptFile, MAX_SCRIPT_BYTES);
  const std::string script(bytes.begin(), bytes.end());
  if (options.devices.empty()) ids = FindDevices(library);
  if (ids.empty()) throw ToolError(EXIT_DEVICE, "no devices found to run the script on");
  if (jobs == 0) jobs = ids.size();
  const std::vector<int> commandLines = CommandLines(script);
  const std::string scriptName = options.scriptFile == "-" ? "standard input" : options.scriptFile;

  // Each child sees the settings of this run, and the user's own trace
  // setting, not this run's private trace file.
  std::vector<std::string> globals;
  if (settings.sim) globals.insert(globals.end(), {"--sim", *settings.sim});
  if (settings.trace) globals.push_back("--trace");
  if (settings.wirelog) globals.insert(globals.end(), {"--wirelog", *settings.wirelog});
  if (settings.record) globals.insert(globals.end(), {"--record", *settings.record});
  // Several programs may share one capture: each appends whole commands.
  if (settings.pcap) globals.insert(globals.end(), {"--pcap", *settings.pcap});
  const EnvironmentChanges environment = {{"PELKUSB_TRACE", library.UserTrace()}};

  std::vector<Run> runs(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    runs[i].hDevice = ids[i];
    runs[i].name = DeviceName(ids[i]);
  }
  ProgressLines progress(!settings.quiet && StandardErrorIsTerminal());
  progress.Draw(runs, commandLines.size(), true);
  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t finished = 0;
  while (finished < runs.size()) {
    // Fills free places in list order; the outer loop comes back here after a run has ended.
    while (running < jobs && next < runs.size()) {
      Run &run = runs[next++];
      run.script = std::make_unique<PrivateTempFile>("pelkusb-each");
      const std::string text = ScriptFor(script, run.hDevice);
      OutputFile file(run.script->Path());
      file.Write(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
      // The script must be complete under its path before the child starts, because the child
      // opens it by that name.
      file.Commit();
      std::vector<std::string> args = globals;
      args.insert(args.end(), {"script", run.script->Path()});
      run.output = std::make_unique<RunOutput>();
      run.start = Clock::now();
      run.child = std::make_unique<ChildProcess>(args, environment);
      run.started = true;
      ++running;
    }
    // Built anew on each pass, since a child that ends is destroyed below and its pointer would
    // dangle.
    std::vector<ChildProcess *> active;
    for (Run &run : runs) {
      if (run.started && !run.done) active.push_back(run.child.get());
    }
    WaitForOutput(active, static_cast<int>(REDRAW_PERIOD.count()));
    bool changed = false;
    for (Run &run : runs) {
      if (!run.started || run.done) continue;
      std::string bytes;
      const bool open = run.child->Read(bytes);
      // Fed before open is looked at, so bytes that come with the end of the output are not lost.
      run.output->Feed(bytes);
      if (open) continue;
      run.output->End();
      const int code = run.child->Finish();
      run.seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
      run.result =
          ResultOf(run.output->Echoes(), run.output->Message(), code, commandLines, run.script->Path());
      run.done = true;
      // Only the child is released; the script's path and the stored output are still needed for
      // printing below.
      run.child.reset();
      --running;
      ++finished;
      changed = true;
    }
    progress.Draw(runs, commandLines.size(), changed);
  }

  std::vector<EachRow> rows;
  // Printed in the order of the device list, not in the order in which the runs ended.
  for (const Run &run : runs) {
    if (!settings.quiet) {
      std::printf("== %s ==\n", run.name.c_str());
      run.output->CopyTo(stdout, run.script->Path(), scriptName);
    }
    rows.push_back({run.name, run.result.text, run.seconds});
  }
  std::fputs(ResultTable(rows).c_str(), stdout);
  std::fflush(stdout);
  for (const Run &run : runs) {
    // One failed device is enough to fail the whole command, after all results have been shown.
    if (!run.result.ok) return EXIT_DEVICE;
  }
  return EXIT_OK;
}

}  // namespace pelkusb
