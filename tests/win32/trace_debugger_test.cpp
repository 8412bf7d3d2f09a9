// The trace as a debugger sees it: a small debugger starts the trace child
// under DEBUG_ONLY_THIS_PROCESS and collects every OUTPUT_DEBUG_STRING_EVENT.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelkusb_dll.h"

namespace pelk::wintest {
namespace {

struct DebugRun {
  bool finished = false;
  DWORD exitCode = 0;
  std::vector<std::string> strings;
  std::string error;
};

std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO &info) {
  std::string text(info.nDebugStringLength, '\0');
  SIZE_T read = 0;
  if (info.fUnicode != 0 ||
      !::ReadProcessMemory(process, info.lpDebugStringData, text.data(), text.size(), &read))
    return "<unreadable debug string>";
  text.resize(read);
  // The length the system reports counts the final zero.
  std::size_t const end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

// simSetting is the child's PELKUSB_SIM, or none when null.
DebugRun RunUnderDebugger(const std::string &arguments, const char *simSetting) {
  DebugRun run;
  ::SetEnvironmentVariableA("PELKUSB_SIM", simSetting);
  std::string commandLine = "\"" + ProgramDirectory() + "pelkusb_trace_child.exe\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                        DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &process)) {
    ::SetEnvironmentVariableA("PELKUSB_SIM", nullptr);
    run.error = "CreateProcessA failed, error " + std::to_string(::GetLastError());
    return run;
  }

  ::SetEnvironmentVariableA("PELKUSB_SIM", nullptr);

  while (!run.finished) {
    DEBUG_EVENT event{};
    if (!::WaitForDebugEvent(&event, 60000)) {
      run.error = "no debug event for 60 s";
      ::TerminateProcess(process.hProcess, 99);
      break;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case OUTPUT_DEBUG_STRING_EVENT:
        run.strings.push_back(ReadDebugString(process.hProcess, event.u.DebugString));
        break;
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) ::CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) ::CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        // The loader's initial breakpoint is ours to pass; anything else is
        // the child's own and must reach its handlers.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
          status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        run.exitCode = event.u.ExitProcess.dwExitCode;
        run.finished = true;
        break;
      default:
        break;
    }
    ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return run;
}

struct TraceCase {
  const char *name;
  const char *arguments;
  DWORD result;
  std::vector<std::string> strings;
  const char *simSetting = nullptr;
};

class TraceUnderDebugger : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceUnderDebugger, CallWritesExactlyItsLines) {
  const TraceCase &c = GetParam();
  DebugRun const run = RunUnderDebugger(c.arguments, c.simSetting);
  ASSERT_TRUE(run.error.empty()) << run.error;
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, c.result);
  EXPECT_EQ(run.strings, c.strings);
}

// Drive G (id 7) does not exist; C (id 3) is a fixed disk.
INSTANTIATE_TEST_SUITE_P(
    Exports, TraceUnderDebugger,
    ::testing::Values(
        TraceCase{"ConnectNoDrive", "connect 7", 0, {"PelkUSB_ConnectToDevice,hDevice=7\n"}},
        TraceCase{"ConnectFixedDisk", "connect 3", 0, {"PelkUSB_ConnectToDevice,hDevice=3\n"}},
        TraceCase{"ConnectIdZero", "connect 0", 0, {}},
        TraceCase{"GetDataIdZero", "getdata 0 16", 0, {"PelkUSB_VenderCmd_GetData,hDevice=0,dwBytes=16\n"}},
        TraceCase{"GetDataIdZeroTooLong", "getdata 0 65537", 0, {"PelkUSB_VenderCmd_GetData,hDevice=0,dwBytes=65537\n"}},
        TraceCase{"IsAvailableDriveSlot", "available 7",
                  0,
                  {"[MsdcPelkHost] xTransmitToDevice: m_hDisk == INVALID_HANDLE_VALUE\r\n"}},
        TraceCase{"IsAvailableScannerSlot", "available 300",
                  0,
                  {"[MsdcPelkHost] xTransmitToDevice: m_hDisk == INVALID_HANDLE_VALUE\r\n"}},
        // The DLL is built without simulated devices: the setting is
        // reported once, at the first call that reaches the platform, and
        // the real (empty) machine answers.
        TraceCase{"SimSettingReportedOnce", "connect 0 connect 7 available 7",
                  0,
                  {"PELKUSB_SIM is ignored: this library is built without simulated devices\n",
                   "PelkUSB_ConnectToDevice,hDevice=7\n",
                   "[MsdcPelkHost] xTransmitToDevice: m_hDisk == INVALID_HANDLE_VALUE\r\n"},
                  "builtin"},
        // Set only once the library is in use: reported once, and nothing
        // changes (the slots keep their timeouts).
        TraceCase{"SimSettingMadeLaterChangesNothing",
                  "connect 7 timeout 7 40 sim builtin connect 7 connect 7 gettimeout 7",
                  40,
                  {"PelkUSB_ConnectToDevice,hDevice=7\n",
                   "PELKUSB_SIM is ignored: this library is built without simulated devices\n",
                   "PelkUSB_ConnectToDevice,hDevice=7\n", "PelkUSB_ConnectToDevice,hDevice=7\n"}}),
    [](const ::testing::TestParamInfo<TraceCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelk::wintest
