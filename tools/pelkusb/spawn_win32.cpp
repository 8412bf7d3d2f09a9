// Windows: the tool's own program started again with CreateProcess, its
// standard output and error into one pipe read without blocking
// (PeekNamedPipe), its CRLF line ends made LF; the terminal is a console.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "child_programs.h"
#include "text.h"

namespace pelkusb {

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE output = nullptr;
  bool finished = false;
  int code = 0;
  bool carriageReturn = false;  // the last chunk ended in CR
};

namespace {

ToolError StartFailed() {
  return ToolError(EXIT_DEVICE, "cannot start a process: Windows error " + std::to_string(GetLastError()));
}

// One argument as the C runtime's parser of a command line reads it back.
void AppendQuoted(std::string &line, const std::string &arg) {
  if (!line.empty()) line += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

// The tool's environment with the changes: "NAME=value\0...\0\0".
std::string EnvironmentBlock(const EnvironmentChanges &environment) {
  std::string block;
  if (char *current = GetEnvironmentStringsA()) {
    for (const char *entry = current; *entry != '\0'; entry += std::strlen(entry) + 1) {
      const std::string text(entry);
      // Entries such as "=C:=C:\" name a drive's folder: kept as they are.
      const std::string name = text.substr(0, text.find('=', 1));
      bool changed = false;
      for (const auto &change : environment) changed = changed || _stricmp(change.first.c_str(), name.c_str()) == 0;
      if (!changed) block.append(text).push_back('\0');
    }
    FreeEnvironmentStringsA(current);
  }
  for (const auto &change : environment) {
    if (change.second) block.append(change.first + "=" + *change.second).push_back('\0');
  }
  block.push_back('\0');
  return block;
}

bool HasOutput(const ChildProcess::Impl &child) {
  if (child.output == nullptr) return false;
  DWORD available = 0;
  // A broken pipe (the child has ended its output) counts: Read sees it.
  return PeekNamedPipe(child.output, nullptr, 0, nullptr, &available, nullptr) == 0 || available > 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &args, const EnvironmentChanges &environment)
    : impl_(std::make_unique<Impl>()) {
  char self[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) throw StartFailed();
  std::string line;
  AppendQuoted(line, self);
  for (const std::string &arg : args) AppendQuoted(line, arg);
  std::string block = EnvironmentBlock(environment);

  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) throw StartFailed();
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                             nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION started{};
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');
  const BOOL ok = CreateProcessA(self, commandLine.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr, &startup,
                                 &started);
  const DWORD error = GetLastError();
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!ok) {
    CloseHandle(readEnd);
    SetLastError(error);
    throw StartFailed();
  }
  CloseHandle(started.hThread);
  impl_->process = started.hProcess;
  impl_->output = readEnd;
}

ChildProcess::~ChildProcess() {
  if (impl_->output) CloseHandle(impl_->output);
  if (impl_->process) {
    if (!impl_->finished) {
      TerminateProcess(impl_->process, 1);
      WaitForSingleObject(impl_->process, INFINITE);
    }
    CloseHandle(impl_->process);
  }
}

bool ChildProcess::Read(std::string &text) {
  if (impl_->output == nullptr) return false;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(impl_->output, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) return true;
    char chunk[16384];
    DWORD got = 0;
    if (!ReadFile(impl_->output, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || got == 0) break;
    // The child's C runtime wrote its lines with CRLF; the tool writes them
    // on through its own, which adds the CR again: LF alone here.
    for (DWORD i = 0; i < got; ++i) {
      if (impl_->carriageReturn && chunk[i] != '\n') text += '\r';
      impl_->carriageReturn = chunk[i] == '\r';
      if (!impl_->carriageReturn) text += chunk[i];
    }
  }
  if (impl_->carriageReturn) text += '\r';
  impl_->carriageReturn = false;
  CloseHandle(impl_->output);
  impl_->output = nullptr;
  return false;
}

int ChildProcess::Finish() {
  if (impl_->finished) return impl_->code;
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->finished = true;
  impl_->code = static_cast<int>(code);
  return impl_->code;
}

void WaitForOutput(const std::vector<ChildProcess *> &children, int milliseconds) {
  // Anonymous pipes cannot be waited on: looked at every few milliseconds.
  constexpr DWORD STEP_MS = 5;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    for (ChildProcess *child : children) {
      if (HasOutput(*child->impl_)) return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    Sleep(std::min<DWORD>(STEP_MS, static_cast<DWORD>(left.count())));
  }
}

namespace {

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

// A console, not any character device: NUL is one too, and _isatty says
// yes to it.
bool StandardErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }
bool StandardOutputIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

}  // namespace pelkusb
