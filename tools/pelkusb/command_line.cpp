/*
 * Turns a command line into one run of the tool: parses it, checks the arguments, opens the
 * library, runs the chosen command and gives the exit code. CLI11 writes the parsed words straight
 * into the fields of a CommandLine, so parsing comes first, then CheckArguments, then Run. RunTool
 * does this for the whole program. RunScriptLine does it for one line of a script with a fresh
 * CommandLine but the caller's Tool, so lines share the library and its devices but no options.
 * Failures after parsing travel as exceptions to RunReported, which prints them and picks the
 * code.
 */
#include "command_line.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "device_commands.h"
#include "each.h"
#include "files.h"
#include "library.h"
#include "library_extensions.h"
#include "replay_check.h"
#include "script.h"
#include "platform/quoted_text.h"
#include "text.h"
#include "watch.h"

namespace pelkusb {
namespace {

using pelk::text::Quoted;

const char *const EXIT_CODES_TEXT =
    "Exit codes:\n"
    "  0  success (also: list found no device)\n"
    "  1  a library call failed: no such device, no answer, or the device refused;\n"
    "     the call's library trace follows the error line\n"
    "  2  bad arguments\n"
    "  3  a file could not be read or written, or the simulation file was refused\n"
    "  4  mem write --verify read back other bytes than it wrote\n"
    "  5  the tool ran out of memory\n"
    "  6  replay-check: the script departed from the recording\n"
    "  7  wait: the device did not come (or go) within --timeout\n"
    "\n"
    "IDs: E: (a drive letter), scan:N (still-image device N), or the library's\n"
    "number (5 for E:, 256+N for scan:N). Numbers are decimal or 0x hex; sizes may\n"
    "end in K or M.";

void PrintError(const ToolError &error) {
  // Standard output is flushed first so that, when both streams go to one place, what the command
  // already printed stands before the error.
  std::fflush(stdout);
  std::fprintf(stderr, "pelkusb: %s\n%s", error.what(), error.Detail().c_str());
}

// The value of an optional-valued --sim: none given means the built-in world.
// --sim, or else the user's own PELKUSB_SIM, which names the same devices
// and is checked and refused the same way.
std::optional<std::string> SimSetting(const CLI::Option *option, const std::string &value) {
  // The option wins over the environment. Its count and not its value shows whether it was given,
  // since a bare --sim also leaves the value empty. An empty PELKUSB_SIM counts as not set.
  if (option->count() == 0) {
    const char *inherited = std::getenv("PELKUSB_SIM");
    if (inherited == nullptr || *inherited == '\0') return std::nullopt;
    return std::string(inherited);
  }
  return value.empty() ? std::string("builtin") : value;
}

}  // namespace

// Refuses a simulation file or recording that is missing or is no regular file, before a library
// is opened with it. The word "builtin" names no file and passes at once.
void CheckSimulationFile(const std::string &sim) {
  if (sim == "builtin") return;
  // True only when the prefix stands at the very start. What follows it is the path to check,
  // while the caller's setting keeps the prefix.
  const bool replay = sim.rfind(REPLAY_PREFIX, 0) == 0;
  const std::string path = replay ? sim.substr(std::strlen(REPLAY_PREFIX)) : sim;
  const std::string what = replay ? "recording " : "simulation file ";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    throw ToolError(EXIT_FILE, "cannot read " + what + path + ": " + std::strerror(errno));
  }
  // This turns away directories, pipes and devices. A symbolic link to a regular file passes,
  // since stat follows it.
  if (!S_ISREG(info.st_mode)) throw ToolError(EXIT_FILE, what + path + " is not a regular file");
}

namespace {

// CLI11 reports a word that names no command as a missing subcommand; say
// which word it was.
std::string ParseErrorText(CLI::App &app, const CLI::ParseError &error) {
  // Follows the parsed commands down to the last one recognised, which is where the missing word
  // belongs. For "pelkusb mem" that is mem, and the text becomes "'mem' needs a command: read,
  // write".
  CLI::App *deepest = &app;
  for (CLI::App *sub = &app; sub;) {
    deepest = sub;
    std::vector<CLI::App *> parsed = sub->get_subcommands();
    sub = parsed.empty() ? nullptr : parsed.front();
  }
  // Only a missing command is worded anew. A command without subcommands, such as info without its
  // ID, has a minimum of 0 and keeps CLI11's own text.
  if (!dynamic_cast<const CLI::RequiredError *>(&error) || deepest->get_require_subcommand_min() == 0) {
    return error.what();
  }
  // Asks for the leftover words of the subcommands too, so the wrong word in "mem raed" is found
  // as well as one at the top.
  std::vector<std::string> extra = app.remaining(true);
  if (!extra.empty()) return "unknown command " + Quoted(extra.front(), WORD_QUOTE);
  std::string names;
  // With a filter CLI11 lists the commands defined here. Without one it would give only those that
  // were parsed, and at this point there are none.
  for (const CLI::App *sub : deepest->get_subcommands([](const CLI::App *) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  if (deepest == &app) return "give a command: " + names;
  return "'" + deepest->get_name() + "' needs a command: " + names;
}

// One command line: the subcommands, and at the top level also the global
// options and `script`, which runs further command lines in this process.
class CommandLine {
 public:
  // The order matters: a CLI11 subcommand copies settings such as the footer and the fallthrough
  // from its parent when it is created, so both must be set before AddCommands. With topLevel
  // false the global options and the commands that run scripts do not exist.
  explicit CommandLine(bool topLevel) : app_("pelkusb: talk to the maker's USB devices through the PelkUSB library", "pelkusb") {
    app_.footer(EXIT_CODES_TEXT);
    app_.require_subcommand(1);
    if (topLevel) AddGlobalOptions();
    AddCommands(topLevel);
  }

  CLI::App &App() { return app_; }

  // After parsing: the settings the global options give.
  Settings GlobalSettings() {
    // For a top-level CommandLine only, as simOption_ is null in others. This does more than read:
    // a new recording is emptied here. RunTool therefore calls CheckArguments first, and the
    // simulation file is checked before the recording is touched, so that a mistyped device ID or
    // file name does not cost the user an earlier recording.
    Settings settings = settings_;
    settings.sim = SimSetting(simOption_, simValue_);
    if (settings.sim) CheckSimulationFile(*settings.sim);
    // The library drops a wire log it cannot open without a word: said here,
    // before anything is sent.
    if (!wirelog_.empty()) {
      CheckAppendable(wirelog_, "wire log");
      settings.wirelog = wirelog_;
    }
    // Likewise a recording: without it the user would learn only from the
    // trace that nothing was recorded.
    if (!record_.empty()) {
      CheckAppendable(record_, "recording");
      // A replay reads one session: a second one in the same file would
      // make it refuse the whole file.
      if (!appendRecord_) EmptyRegularFile(record_, "recording");
      settings.record = record_;
    }
    // And a capture.
    if (!pcap_.empty()) {
      CheckAppendable(pcap_, "capture");
      settings.pcap = pcap_;
    }
    return settings;
  }

  // The word after a separate --sim ("--sim lsit", not "--sim=FILE") when no
  // command followed: a mistyped command, not a simulation file's name.
  std::optional<std::string> SimWordInsteadOfCommand(int argc, char **argv) const {
    // Since --sim may take a value, it swallows the word after it. In "pelkusb --sim lsit" the
    // value is "lsit" and no command is left, so the word is returned for the error message.
    if (!simOption_ || simOption_->count() == 0 || simValue_.empty()) return std::nullopt;
    if (!app_.get_subcommands().empty()) return std::nullopt;
    for (int i = 1; i + 1 < argc; ++i) {
      // With "--sim=lsit" the option and its value are one argument, which never equals "--sim",
      // so a file named that way is not taken for a command.
      if (std::strcmp(argv[i], "--sim") == 0 && simValue_ == argv[i + 1]) return simValue_;
    }
    return std::nullopt;
  }

  // The pointer is null in a script line, where this command is not defined, hence the test before
  // parsed().
  bool IsScript() const { return script_ && script_->parsed(); }
  const std::string &ScriptFile() const { return scriptFile_; }
  bool IsReplayCheck() const { return replayCheck_ && replayCheck_->parsed(); }
  const std::string &RecordingFile() const { return recordingFile_; }

  // Checks the device id before the library is touched.
  void CheckArguments() {
    // These commands name no single device, so id_ is empty for them and must not be parsed. For
    // the others hDevice_ is valid only after this step.
    if (!list_->parsed() && !IsScript() && !IsReplayCheck() && !monitor_->parsed() && !IsEach()) {
      hDevice_ = ParseDeviceId(id_);
    }
    // Without --timeout waitSeconds_ stays empty, which stands for waiting without a limit.
    if (wait_->parsed() && !waitTimeout_.empty()) waitSeconds_ = ParseSeconds(waitTimeout_, "--timeout");
    // The parsed list is not kept. The call is here so that a bad list is refused before the
    // library is opened.
    if (IsEach() && !each_.devices.empty()) ParseDeviceList(each_.devices);
  }

  bool IsEach() const { return eachCommand_ && eachCommand_->parsed(); }
  const EachOptions &Each() const { return each_; }

  // Exactly one command is parsed, because the parser requires one at each level that has
  // subcommands, so the order of these tests does not matter. Needs CheckArguments first for
  // hDevice_. Addresses, lengths and codes are handed on as the text the user typed. The commands
  // script, each and replay-check are not handled here: RunTool sends them elsewhere.
  int Run(Tool &tool) {
    if (list_->parsed()) return tool.List();
    if (info_->parsed()) return tool.Info(hDevice_);
    if (memRead_->parsed()) return tool.MemRead(hDevice_, address_, length_, outputFile_);
    if (memWrite_->parsed()) return tool.MemWrite(hDevice_, address_, source_, verify_);
    if (vendorGet_->parsed()) return tool.VendorGet(hDevice_, code_, length_, outputFile_);
    if (vendorSet_->parsed()) return tool.VendorSet(hDevice_, code_, source_);
    if (procLookup_->parsed()) return tool.ProcLookup(hDevice_, name_);
    if (procCall_->parsed()) return tool.ProcCall(hDevice_, target_, source_, outputFile_);
    if (timeout_->parsed()) return tool.Timeout(hDevice_, seconds_);
    if (wait_->parsed()) return RunWait(tool.Lib(), hDevice_, waitSeconds_, waitGone_);
    if (monitor_->parsed()) return RunMonitor(tool.Lib(), monitorJson_);
    throw ToolError(EXIT_USAGE, "no command given");
  }

 private:
  void AddGlobalOptions() {
    // Lets a global option stand after the command as well, as in "pelkusb list --trace": what the
    // subcommand does not know goes up to its parent.
    app_.fallthrough();
    // The library is asked only when the version is: nothing else runs.
    app_.set_version_flag("--version", [] {
      return std::string("pelkusb ") + PELKUSB_VERSION + ", library " + LibraryVersion();
    }, "show the tool's and the library's version and exit");
    // Zero or one value: a bare --sim is allowed, and SimSetting turns it into the built-in set.
    simOption_ = app_.add_option("--sim", simValue_,
                                 "use simulated devices: the built-in set, or those described in FILE")
                     ->expected(0, 1)
                     ->type_name("[FILE]");
    app_.add_flag("--trace", settings_.trace, "show the library trace on stderr");
    app_.add_option("--wirelog", wirelog_, "append a line per command sent to a device to FILE")->type_name("FILE");
    CLI::Option *record = app_.add_option("--record", record_,
                                          "record every command and what the device answered to FILE, a new "
                                          "recording unless --append is given")
                              ->type_name("FILE");
    // With --append but no --record the parser refuses the line, so appendRecord_ never stands
    // alone.
    app_.add_flag("--append", appendRecord_, "add this session to the recording of --record after those in it")
        ->needs(record);
    app_.add_option("--pcap", pcap_, "capture every exchange with the devices to FILE, for Wireshark")
        ->type_name("FILE");
    app_.add_flag("-q,--quiet", settings_.quiet, "no progress bar and no summary lines");
  }

  // Every command that takes a device writes to the same id_. That works because one command line
  // runs one command; the other shared fields, such as address_, length_ and source_, rest on the
  // same rule.
  void AddId(CLI::App *command) { command->add_option("ID", id_, "device: E:, scan:N or a number")->required(); }
  void AddOutput(CLI::App *command) {
    command->add_option("-o,--output", outputFile_, "write the raw bytes to FILE instead of a hex dump")
        ->type_name("FILE");
  }

  void AddCommands(bool topLevel) {
    list_ = app_.add_subcommand("list", "list every device found");

    info_ = app_.add_subcommand("info", "connect, identify and show the timeout");
    AddId(info_);

    auto *mem = app_.add_subcommand("mem", "device memory");
    // Makes "mem" alone an error. ParseErrorText also reads this minimum to know that a command is
    // missing here; vendor and proc do the same.
    mem->require_subcommand(1);
    memRead_ = mem->add_subcommand("read", "read LEN bytes at ADDR: a hex dump, or raw bytes with -o");
    AddId(memRead_);
    memRead_->add_option("ADDR", address_, "device address")->required();
    memRead_->add_option("LEN", length_, "byte count, K and M allowed")->required();
    AddOutput(memRead_);
    memWrite_ = mem->add_subcommand("write", "write bytes at ADDR");
    AddId(memWrite_);
    memWrite_->add_option("ADDR", address_, "device address")->required();
    source_.AddTo(memWrite_);
    memWrite_->add_flag("--verify", verify_, "read back and compare, naming the first differing address");

    auto *vendor = app_.add_subcommand("vendor", "vendor data blocks");
    vendor->require_subcommand(1);
    vendorGet_ = vendor->add_subcommand("get", "get LEN bytes under command code CODE");
    AddId(vendorGet_);
    vendorGet_->add_option("CODE", code_, "command code, 0 to 0xFF")->required();
    vendorGet_->add_option("LEN", length_, "byte count, 1 to 65536")->required();
    AddOutput(vendorGet_);
    vendorSet_ = vendor->add_subcommand("set", "set a block under command code CODE");
    AddId(vendorSet_);
    vendorSet_->add_option("CODE", code_, "command code, 0 to 0xFF")->required();
    source_.AddTo(vendorSet_);

    auto *proc = app_.add_subcommand("proc", "firmware procedures");
    proc->require_subcommand(1);
    procLookup_ = proc->add_subcommand("lookup", "the device address of procedure NAME");
    AddId(procLookup_);
    procLookup_->add_option("NAME", name_, "procedure name")->required();
    procCall_ = proc->add_subcommand("call", "call a procedure with an argument block; shows the result block");
    AddId(procCall_);
    procCall_->add_option("TARGET", target_, "procedure address, or its name")->required();
    source_.AddTo(procCall_);
    AddOutput(procCall_);

    timeout_ = app_.add_subcommand("timeout", "show, or set, the slot's pass-through timeout in this process");
    AddId(timeout_);
    // Not required: without it seconds_ stays empty, and Tool::Timeout gets the empty text for a
    // command that only shows the value.
    timeout_->add_option("SECONDS", seconds_, "new timeout in seconds");

    wait_ = app_.add_subcommand("wait", "wait until the device is there and identifies (or, with --gone, until "
                                        "it is no longer found)");
    AddId(wait_);
    wait_->add_option("--timeout", waitTimeout_, "give up after SECONDS (exit code 7); without it, wait for ever")
        ->type_name("SECONDS");
    wait_->add_flag("--gone", waitGone_, "wait until the device is no longer found");

    monitor_ = app_.add_subcommand("monitor", "one line per device that arrives or leaves, until Ctrl-C; "
                                              "starts with the devices already there");
    monitor_->add_flag("--json", monitorJson_, "one JSON object per line");

    // Left out for script lines, so a script cannot start another script, an each or a
    // replay-check: such a line is refused as an unknown command.
    if (topLevel) {
      eachCommand_ = app_.add_subcommand(
          "each", "run the commands in FILE (- for stdin) once per device, @ standing for the device, each "
                  "device in a process of its own; ends with a table of results");
      eachCommand_->add_option("--devices", each_.devices, "the devices, e.g. \"E:,scan:0\" (default: every "
                                                           "device found)")
          ->type_name("LIST");
      eachCommand_->add_option("-j,--jobs", each_.jobs, "run at most N devices at a time (default: all)")
          ->type_name("N");
      eachCommand_->add_option("FILE", each_.scriptFile, "command file, or - for stdin")->required();
      script_ = app_.add_subcommand(
          "script", "run the commands in FILE (- for stdin), one per line, in this one process, so that "
                    "simulated devices keep what earlier lines wrote; stops at the first failure");
      script_->add_option("FILE", scriptFile_, "command file, or - for stdin")->required();
      replayCheck_ = app_.add_subcommand(
          "replay-check", "run SCRIPT against the devices of RECORDING and report the first command that "
                          "differs from the recorded session");
      replayCheck_->add_option("RECORDING", recordingFile_, "a recording made with --record")->required();
      // Goes to the same field as the FILE of script, so ScriptFile() serves both commands.
      replayCheck_->add_option("SCRIPT", scriptFile_, "command file, or - for stdin")->required();
    }
  }

  // Its options refer to the fields below, so a CommandLine has to stay where it was built and
  // cannot be copied.
  CLI::App app_;
  Settings settings_;
  std::string simValue_;
  CLI::Option *simOption_ = nullptr;
  std::string wirelog_;
  std::string record_;
  bool appendRecord_ = false;
  std::string pcap_;
  std::string recordingFile_;
  // The words as typed. An empty one means that the argument was not given.
  std::string id_, address_, length_, code_, name_, target_, seconds_, outputFile_, scriptFile_;
  bool verify_ = false;
  std::string waitTimeout_;
  std::optional<double> waitSeconds_;
  bool waitGone_ = false;
  bool monitorJson_ = false;
  EachOptions each_;
  DataSource source_;
  std::int32_t hDevice_ = 0;
  // Owned by app_. The pointers for script, replay-check and each stay null in a script line and
  // are tested before use; the others are set by AddCommands in every case.
  CLI::App *list_ = nullptr, *info_ = nullptr, *memRead_ = nullptr, *memWrite_ = nullptr, *vendorGet_ = nullptr,
           *vendorSet_ = nullptr, *procLookup_ = nullptr, *procCall_ = nullptr, *timeout_ = nullptr,
           *script_ = nullptr, *replayCheck_ = nullptr, *wait_ = nullptr, *monitor_ = nullptr,
           *eachCommand_ = nullptr;
};

}  // namespace

// Runs one line on the caller's Tool. The CommandLine is new each time, so a flag such as --verify
// on one line does not carry over to the next. A parse error is thrown with where in front, so
// that the user can find the line.
int RunScriptLine(Tool &tool, const std::string &line, const std::string &where) {
  CommandLine command(false);
  try {
    // The false says that the line does not begin with a program name: its first word is already
    // the command.
    command.App().parse(line, false);
  } catch (const CLI::ParseError &e) {
    throw ToolError(EXIT_USAGE, where + ": " + ParseErrorText(command.App(), e));
  }
  command.CheckArguments();
  return command.Run(tool);
}

int RunTool(int argc, char **argv) {
  CommandLine command(true);
  try {
    // Help and version requests arrive as exceptions that derive from ParseError, so their
    // handlers must stand before the general one. Otherwise they would be reported as bad
    // arguments.
    command.App().parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return command.App().exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return command.App().exit(e);
  } catch (const CLI::CallForVersion &e) {
    return command.App().exit(e);
  } catch (const CLI::ParseError &e) {
    std::string text = ParseErrorText(command.App(), e);
    // This replaces the parser's text, which could only say that a command is missing and not that
    // --sim took the word.
    if (std::optional<std::string> word = command.SimWordInsteadOfCommand(argc, argv)) {
      text = "unknown command " + Quoted(*word, WORD_QUOTE) + " (for a simulation file, write --sim=" +
             pelk::text::Printable(*word) + " and a command)";
    }
    std::fprintf(stderr, "pelkusb: %s (see pelkusb --help)\n", text.c_str());
    return EXIT_USAGE;
  }

  return RunReported([&command] {
    // Arguments come first, then files, and the library last, so a mistake in the command line is
    // reported before anything is sent to a device.
    command.CheckArguments();
    Settings settings = command.GlobalSettings();
    InstallCleanupOnSignals();
    // A replay check takes the settings and not a Library, so it leaves before one is opened here.
    if (command.IsReplayCheck()) return RunReplayCheck(settings, command.RecordingFile(), command.ScriptFile());
    // Declared before the Tool that uses it, and so destroyed after it.
    Library library(settings);
    Tool tool(library);
    // Only a success is changed when the recording was cut: 0 becomes EXIT_FILE, while a command
    // that failed keeps its own code, which tells the user more.
    const int code = command.IsScript() ? RunScript(tool, command.ScriptFile(), settings.quiet)
                     : command.IsEach() ? RunEach(library, command.Each())
                                        : command.Run(tool);
    // The library has said on standard error that the recording ended
    // early; a session whose recording is incomplete did not succeed.
    return code == EXIT_OK && library.RecordingCut() ? static_cast<int>(EXIT_FILE) : code;
  });
}

// The order of the handlers decides the code. bad_alloc is itself a std::exception, so it has to
// be caught before the last handler or it would be reported as a device failure. Whatever else
// derives from std::exception ends as EXIT_DEVICE.
int RunReported(const std::function<int()> &body) {
  try {
    return body();
  } catch (const ToolError &error) {
    PrintError(error);
    return error.Code();
  } catch (const std::bad_alloc &) {
    // Not the device's fault: said as what it is.
    PrintError(ToolError(EXIT_MEMORY, "out of memory"));
    return EXIT_MEMORY;
  } catch (const std::exception &error) {
    PrintError(ToolError(EXIT_DEVICE, error.what()));
    return EXIT_DEVICE;
  }
}

}  // namespace pelkusb
