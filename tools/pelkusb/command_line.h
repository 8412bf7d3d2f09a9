// The pelkusb command line: its subcommands and options, parsed and run to
// an exit code.
#pragma once

#include <functional>
#include <string>

#include "device_commands.h"

namespace pelkusb {

// Parses argv, runs the subcommand, reports any failure as one line on
// stderr, and returns the exit code (see ExitCode in text.h).
int RunTool(int argc, char **argv);

// Runs body and returns its exit code; a failure it throws is reported as
// one line on stderr and answered with its exit code (EXIT_MEMORY when an
// allocation failed).
int RunReported(const std::function<int()> &body);

// Parses one line of a script (a command without the global options) and
// runs it on tool; a line that does not parse is a ToolError(EXIT_USAGE)
// led by where ("FILE line N").
int RunScriptLine(Tool &tool, const std::string &line, const std::string &where);

// Refuses a --sim or PELKUSB_SIM value ("builtin", a simulation file, or
// "replay:" and a recording) that names no regular file, with
// ToolError(EXIT_FILE), before the library is touched.
void CheckSimulationFile(const std::string &sim);

}  // namespace pelkusb
