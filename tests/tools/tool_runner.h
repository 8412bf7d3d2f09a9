// Runs the pelkusb binary as a user does and collects what it did. Every run
// is a new process, so each starts from a fresh library state of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelk::tooltest {

struct ToolRun {
  int exitCode = -1;  // 128 + signal when the tool was killed
  bool killed = false;
  std::string out;
  std::string err;
  std::string terminal;  // what went to stderr when it was a terminal
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // PELKUSB_* and others
  std::string input;                                     // fed to stdin
  // With input: standard input stays open after the input until this turns
  // true, as a pipe whose writer is not done yet.
  std::function<bool()> closeInputWhen;
  bool stderrIsTerminal = false;
  // Sends interruptSignal once interruptWhen() turns true while the tool runs.
  std::function<bool()> interruptWhen;
  int interruptSignal = 0;
  // Signals the tool is started with ignored, as nohup starts a program.
  std::vector<int> ignoredSignals;
};

// A private directory for files and the tool's TMPDIR; after each test the
// temporary directory must be empty again (the tool leaves nothing behind).
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ToolRun Run(const std::vector<std::string> &args, const RunOptions &options = {});
  // Runs with --sim FILE, the file written from json first.
  ToolRun RunSim(const std::string &json, const std::vector<std::string> &args, const RunOptions &options = {});
  // Runs lines through `pelkusb --sim script -` in one process.
  ToolRun RunScript(const std::vector<std::string> &globalArgs, const std::string &lines);

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string &name, const std::string &bytes) const;
  std::string ReadFile(const std::string &name) const;
  bool Exists(const std::string &name) const;
  std::vector<std::string> Entries() const;  // names in the test directory

  std::string dir_;
  std::string tmp_;
};

// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string &text);
std::string FirstLine(const std::string &text);

// length bytes of a fixed pseudo-random pattern.
std::string Pattern(std::size_t length, std::uint32_t seed);

}  // namespace pelk::tooltest
