#include "replay_check.h"

#include <cstdio>
#include <string>

#include "command_line.h"
#include "device_commands.h"
#include "files.h"
#include "script.h"
#include "text.h"

namespace pelkusb {
namespace {

// Calls line(text) for each line of text, without its line end.
template <typename Line>
void ForEachLine(const std::string &text, Line line) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line(text.substr(start, end - start));
    start = end + 1;
  }
}

// How many commands a recording holds that sent a command block.
std::size_t RecordedCommands(const std::string &path) {
  std::size_t count = 0;
  std::string text = ReadFileFrom(path, 0);
  // A last line cut short is no record: the replay leaves it out too.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  ForEachLine(text, [&count](const std::string &line) {
    if (line.find("\"call\":\"command\"") != std::string::npos && line.find("\"cdb\":") != std::string::npos) ++count;
  });
  return count;
}

// How many commands a wire log shows sent; a REQUEST SENSE line belongs to
// the command before it.
std::size_t SentCommands(const std::string &wireLog) {
  std::size_t count = 0;
  ForEachLine(wireLog, [&count](const std::string &line) {
    const std::size_t block = line.find(' ', line.find(' ') + 1);
    if (block != std::string::npos && line.compare(block + 1, 2, "03") != 0) ++count;
  });
  return count;
}

}  // namespace

int RunReplayCheck(Settings settings, const std::string &recording, const std::string &script) {
  settings.sim = REPLAY_PREFIX + recording;
  CheckSimulationFile(*settings.sim);
  const std::size_t recorded = RecordedCommands(recording);
  PrivateTempFile wireLog("pelkusb-replay-wire");
  settings.wirelog = wireLog.Path();
  Library library(settings);
  Tool tool(library);
  int code = EXIT_OK;
  try {
    code = RunScript(tool, script, true);
  } catch (const ToolError &error) {
    code = error.Code();
    // A usage or file fault of the script itself is no replay result.
    if (code == EXIT_USAGE || code == EXIT_FILE) throw;
  }
  const std::string trace = library.WholeTrace();
  const std::size_t at = trace.find("[Replay] ");
  if (at != std::string::npos) {
    const std::size_t end = trace.find('\n', at);
    std::fprintf(stderr, "pelkusb: replay differs: %s\n", trace.substr(at + 9, end - at - 9).c_str());
    return EXIT_REPLAY;
  }
  const std::size_t sent = SentCommands(ReadFileFrom(wireLog.Path(), 0));
  if (sent < recorded) {
    std::fprintf(stderr, "pelkusb: replay differs: the script sent %zu of the %zu recorded commands\n", sent,
                 recorded);
    return EXIT_REPLAY;
  }
  if (code != EXIT_OK) return code;
  std::printf("replay matches: %zu commands\n", sent);
  return EXIT_OK;
}

}  // namespace pelkusb
