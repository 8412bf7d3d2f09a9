// `pelkusb each`: one script run on many devices, each device's run in a
// process of its own, so that one failing (or crashing) never touches the
// others; a table of results at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "files.h"
#include "library.h"

namespace pelkusb {

struct EachOptions {
  std::string devices;     // --devices LIST; empty: every device found
  std::string jobs;        // -j N; empty: all at once
  std::string scriptFile;  // FILE, or - for standard input
};

int RunEach(Library &library, const EachOptions &options);

// The device ids of a --devices list: ids separated by commas or spaces.
std::vector<std::int32_t> ParseDeviceList(const std::string &list);

// The script for one device: every "@" replaced by the device's name.
std::string ScriptFor(const std::string &script, std::int32_t hDevice);

// What a device's run writes, read line by line as it comes: how many
// commands it has reached (their echoes) and the error line after the last
// of them. The bytes themselves go to a file of the tool's own, not to
// memory, whatever their amount (a hex dump of 16 MiB), and are shown after
// the run.
class RunOutput {
 public:
  RunOutput();
  ~RunOutput();
  RunOutput(const RunOutput &) = delete;
  RunOutput &operator=(const RunOutput &) = delete;

  void Feed(const std::string &bytes);
  void End();  // a last line without its line end
  std::size_t Echoes() const { return echoes_; }
  const std::string &Message() const { return message_; }  // without "pelkusb: "
  // Everything written, with `from` replaced (the private script's path by
  // the user's), ending with a line end.
  void CopyTo(std::FILE *to, const std::string &from, const std::string &replacement);

 private:
  void Line(const std::string &line);

  PrivateTempFile file_;
  std::FILE *out_ = nullptr;
  std::string partial_;
  std::size_t echoes_ = 0;
  std::string message_;
};

// What one device's run came to: "ok", or the failing line (the one of the
// last command it reached) and its message.
struct EachResult {
  bool ok = false;
  std::string text;  // "ok", or "line N: message"
};
EachResult ResultOf(std::size_t echoes, std::string message, int exitCode, const std::vector<int> &commandLines,
                    const std::string &scriptPath);

// The table that ends a run: device, result, seconds.
struct EachRow {
  std::string device;
  std::string result;
  double seconds = 0;
};
std::string ResultTable(const std::vector<EachRow> &rows);

}  // namespace pelkusb
