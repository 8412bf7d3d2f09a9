/*
 * Feeds a script to RunScriptLine one line at a time, until one returns something other than
 * EXIT_OK.
 */
#include "script.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "text.h"

namespace pelkusb {

int RunScript(Tool &tool, const std::string &file, bool quiet) {
  std::FILE *in = file == "-" ? stdin : std::fopen(file.c_str(), "r");
  if (!in) throw ToolError(EXIT_FILE, "cannot read script " + file + ": " + std::strerror(errno));
  // Closes the file on every way out, exceptions included, but leaves standard input open.
  struct Closer {
    std::FILE *file;
    ~Closer() {
      if (file != stdin) std::fclose(file);
    }
  } closer{in};
  std::string line;
  int lineNumber = 0;
  // The end is tested only after a line has been handled, so a last line without a line end still
  // runs.
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
    ++lineNumber;
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!quiet) {
      std::printf("pelkusb> %s\n", line.c_str() + first);
      std::fflush(stdout);
    }
    const int code = RunScriptLine(tool, line, file + " line " + std::to_string(lineNumber));
    if (code != EXIT_OK) return code;
  }
  return EXIT_OK;
}

}  // namespace pelkusb
