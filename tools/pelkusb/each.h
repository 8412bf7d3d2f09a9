// `pelkusb each`: one script run on many devices, each device's run in a
// process of its own, so that one failing (or crashing) never touches the
// others; a table of results at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// What one device's run came to, from its output and exit code.
struct EachResult {
  bool ok = false;
  std::string text;  // "ok", or "line N: message"
};
EachResult ResultOf(const std::string &output, int exitCode, const std::vector<int> &commandLines,
                    const std::string &scriptPath);

// The table that ends a run: device, result, seconds.
struct EachRow {
  std::string device;
  std::string result;
  double seconds = 0;
};
std::string ResultTable(const std::vector<EachRow> &rows);

}  // namespace pelkusb
