// PelkUSB.dll on the still-image road through a real Windows I/O stack: the
// still-image test driver under Wine (usbscan_driver.c) with the project's
// emulator behind it (device_host.cpp), reached only through the DLL's
// exports, as an application reaches it. .ci/wine.sh starts the host and
// the driver and hands this program their settings:
//   PELKUSB_DEVICE_HOST_PORT   the device host's port on 127.0.0.1
//   PELKUSB_USBSCAN_WORK       a Linux folder for the worlds the tests write
// Without them every test is skipped. The DLL's trace is read as a
// debug-output viewer reads it (the DBWIN buffer that OutputDebugStringA
// fills when a viewer waits).
//
// The same program is its own worker for the tests of several programs on
// one device: "--worker DEVICE-ID CALLS WORKER TOKEN".
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "link_protocol.h"
#include "pelkusb_dll.h"

namespace pelk::wintest {
namespace {

using Library = PelkUsbDll;

constexpr std::int32_t kScanner0 = 256, kScanner3 = 259, kScanner7 = 263, kDriveE = 5;
constexpr std::uint32_t kHoldAddress = 0x00100200;
constexpr std::uint32_t kPipeTimeLimitMs = 15000;  // what the DLL sets on each scanner handle
constexpr char kRecovery[] = "[MsdcPelkHost] xTransmitToDevice: bulk-only reset recovery done\r\n";

const char *Setting(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// One text command to the device host.
std::string HostControl(const std::string &command) {
  const char *port = Setting("PELKUSB_DEVICE_HOST_PORT");
  if (port == nullptr) return "error: no host";
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer = "error: no connection";
  if (s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    const std::uint32_t header[LINK_HEADER_WORDS] = {LINK_CONTROL, 0, static_cast<std::uint32_t>(command.size()),
                                                     4096, 0};
    std::uint32_t reply[LINK_REPLY_WORDS] = {};
    std::vector<char> text(4096);
    const auto receive = [&](char *to, int length) {
      while (length > 0) {
        const int n = recv(s, to, length, 0);
        if (n <= 0) return false;
        to += n;
        length -= n;
      }
      return true;
    };
    if (send(s, reinterpret_cast<const char *>(header), sizeof header, 0) == sizeof header &&
        send(s, command.data(), static_cast<int>(command.size()), 0) == static_cast<int>(command.size()) &&
        receive(reinterpret_cast<char *>(reply), sizeof reply) && reply[1] <= text.size() &&
        receive(text.data(), static_cast<int>(reply[1])))
      answer.assign(text.data(), reply[1]);
  }
  if (s != INVALID_SOCKET) closesocket(s);
  return answer;
}

// A value of the host's "stats" answer.
unsigned Stat(const std::string &stats, const std::string &name) {
  const std::size_t at = stats.find(name + "=");
  return at == std::string::npos ? 9999u : static_cast<unsigned>(std::strtoul(stats.c_str() + at + name.size() + 1, nullptr, 10));
}

// A world of the test's own: written into the work folder (through Wine's
// Z: drive) and loaded by the host.
std::string LoadWorld(const std::string &name, const std::string &json) {
  const std::string path = std::string(Setting("PELKUSB_USBSCAN_WORK")) + "/" + name + ".json";
  std::ofstream(("Z:" + path).c_str()) << json;
  return HostControl("load " + path);
}

std::string Scanner0(const std::string &faults) {
  return R"({"scanners": [{"index": 0, "vendor_id": "0x1234", "product_id": "0x5670", "memory_size": "0x400000",
     "procedures": [{"name": "echo", "address": "0x00100000", "function": "echo"},
                    {"name": "hold", "address": "0x00100200", "function": "echo", "busy_polls": 40}],
     "faults": [)" + faults + "]}]}";
}

// A number for a worker that no other program's command line holds: the
// device host finds the worker's Linux process by it (a Wine program cannot
// learn its own Linux process id).
std::uint32_t WorkerToken(int worker) {
  return (::GetTickCount() * 2654435761u) ^ (::GetCurrentProcessId() << 8) ^ static_cast<std::uint32_t>(worker);
}

// A debug-output viewer inside this program: the DLL's OutputDebugStringA
// messages, as DebugView collects them.
class DebugOutputViewer {
 public:
  DebugOutputViewer() {
    bufferReady_ = ::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
    dataReady_ = ::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    mapping_ = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "DBWIN_BUFFER");
    view_ = mapping_ != nullptr ? static_cast<char *>(::MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096)) : nullptr;
    ::InitializeCriticalSection(&lock_);
    if (bufferReady_ != nullptr && dataReady_ != nullptr && view_ != nullptr)
      thread_ = ::CreateThread(nullptr, 0, &DebugOutputViewer::Run, this, 0, nullptr);
  }
  bool Ready() const { return thread_ != nullptr; }

  // What another program wrote since the last call.
  std::string TakeOf(DWORD pid) {
    Take();  // everything before is in
    ::EnterCriticalSection(&lock_);
    std::string text;
    text.swap(others_[pid]);
    ::LeaveCriticalSection(&lock_);
    return text;
  }

  // What arrived since the last call. A message is handed over before
  // the viewer has taken it in: a marker of this program's own, sent after
  // everything else, says when all of it has arrived.
  std::string Take() {
    static const char marker[] = "\x01viewer-marker\x01";
    ::OutputDebugStringA(marker);
    std::string text;
    for (int i = 0; i < 5000; ++i) {
      ::EnterCriticalSection(&lock_);
      const std::size_t at = text_.find(marker);
      if (at != std::string::npos) {
        text = text_.substr(0, at);
        text_.erase(0, at + sizeof marker - 1);
      }
      ::LeaveCriticalSection(&lock_);
      if (at != std::string::npos) break;
      ::Sleep(1);
    }
    return text;
  }

 private:
  static DWORD WINAPI Run(void *self) {
    auto *viewer = static_cast<DebugOutputViewer *>(self);
    const DWORD pid = ::GetCurrentProcessId();
    for (;;) {
      ::SetEvent(viewer->bufferReady_);
      if (::WaitForSingleObject(viewer->dataReady_, INFINITE) != WAIT_OBJECT_0) return 0;
      DWORD from = 0;
      std::memcpy(&from, viewer->view_, 4);
      ::EnterCriticalSection(&viewer->lock_);
      (from == pid ? viewer->text_ : viewer->others_[from]).append(viewer->view_ + 4, strnlen(viewer->view_ + 4, 4092));
      ::LeaveCriticalSection(&viewer->lock_);
    }
  }

  HANDLE bufferReady_ = nullptr, dataReady_ = nullptr, mapping_ = nullptr, thread_ = nullptr;
  const char *view_ = nullptr;
  CRITICAL_SECTION lock_;
  std::string text_;
  std::map<DWORD, std::string> others_;  // by process id
};

DebugOutputViewer &Viewer() {
  static DebugOutputViewer viewer;
  return viewer;
}

class StillImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Setting("PELKUSB_DEVICE_HOST_PORT") == nullptr || Setting("PELKUSB_USBSCAN_WORK") == nullptr)
      GTEST_SKIP() << "no still-image driver and device host (.ci/wine.sh starts them)";
    ASSERT_EQ(LoadWorld("devices", Devices()), "ok");
    // The DLL traces only while debug output is listened to, as it finds
    // out when it starts: the viewer is there first.
    ASSERT_TRUE(Viewer().Ready());
    std::string error;
    ASSERT_TRUE(dll_.Load(&error)) << error;
  }

  static std::string Devices() {
    return R"({"scanners": [
      {"index": 0, "vendor_id": "0x1234", "product_id": "0x5670", "memory_size": "0x400000", "memory_fill": "0x5A",
       "procedures": [{"name": "echo", "address": "0x00100000", "function": "echo"},
                      {"name": "checksum", "address": "0x00100100", "function": "checksum", "busy_polls": 2},
                      {"name": "hold", "address": "0x00100200", "function": "echo", "busy_polls": 40}]},
      {"index": 3, "vendor_id": "0x1234", "product_id": "0x5678"},
      {"index": 7, "vendor_id": "0x1234", "product_id": "0x5677", "memory_size": "0x10000"}]})";
  }

  // The DLL's trace written since the last call.
  static std::string TraceSinceLast() { return Viewer().Take(); }

  Library dll_;
};

std::int32_t CollectIds(void *context, std::int32_t id) {
  static_cast<std::vector<std::int32_t> *>(context)->push_back(id);
  return 1;
}

TEST_F(StillImageTest, EnumerationReportsTheScannersByIndexThenTheDrive) {
  std::vector<std::int32_t> found;
  EXPECT_EQ(dll_.EnumAvailableDevice(&found, CollectIds), 1);
  // Every index whose descriptor answers, in index order, whatever its ids;
  // then the removable drive when the SG_IO answerer plays it.
  std::vector<std::int32_t> expected = {kScanner0, kScanner3, kScanner7};
  if (Setting("PELKUSB_SGIO_DEVICE") != nullptr) expected.push_back(kDriveE);
  EXPECT_EQ(found, expected);
  // The last scanner found: its callback's 0 keeps the drives from being
  // looked at.
  EXPECT_EQ(dll_.GetFirstAvailableDevice(), kScanner7);
}

TEST_F(StillImageTest, ConnectAcceptsASupportedIdAndRefusesAnother) {
  ASSERT_TRUE(Viewer().Ready());
  TraceSinceLast();
  EXPECT_EQ(dll_.ConnectToDevice(kScanner7), 1);
  std::string trace = TraceSinceLast();
  EXPECT_NE(trace.find("[ConnectToScanner]vid=0x1234, pid=0x5677"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[ConnectToScanner]find scanner!"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[ConnectToScanner]m_cDevice = 263"), std::string::npos) << trace;
  EXPECT_EQ(dll_.ConnectIsAvailable(kScanner7), 1);

  EXPECT_EQ(dll_.ConnectToDevice(kScanner3), 0);
  trace = TraceSinceLast();
  EXPECT_NE(trace.find("[ConnectToScanner]vid=0x1234, pid=0x5678[ConnectToScanner]Scanner not match!"),
            std::string::npos)
      << trace;
  EXPECT_EQ(dll_.ConnectIsAvailable(kScanner7), 1) << "the slot keeps the device it had";
  EXPECT_EQ(dll_.ConnectToDevice(256 + 12), 0) << "no USBSCAN12";
}

TEST_F(StillImageTest, VendorDataMemoryAndProcedures) {
  ASSERT_EQ(dll_.ConnectToDevice(kScanner0), 1);
  std::array<std::uint8_t, 64> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xC0 ^ i);
  ASSERT_EQ(dll_.VenderCmd_SetData(kScanner0, 0x42, block.data(), block.size()), 1);
  std::array<std::uint8_t, 64> fetched{};
  ASSERT_EQ(dll_.VenderCmd_GetData(kScanner0, 0x42, fetched.data(), fetched.size()), 1);
  EXPECT_EQ(fetched, block);
  // Alone on the device, this program made the service's event afresh: its
  // first service takes it over in case a lone holder died with it, and
  // says nothing of a death nobody saw.
  EXPECT_EQ(TraceSinceLast().find("the last holder died"), std::string::npos);

  // 1 MiB and 5 bytes at an odd address: head, whole commands and tail.
  std::vector<std::uint8_t> written((1u << 20) + 5);
  std::uint32_t x = 12345;
  for (auto &b : written) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const std::uint32_t address = 0x10003;
  ASSERT_EQ(dll_.MemoryWrite(kScanner0, address, static_cast<std::uint32_t>(written.size()), written.data()), 1);
  std::vector<std::uint8_t> read(written.size());
  ASSERT_EQ(dll_.MemoryRead(kScanner0, address, static_cast<std::uint32_t>(read.size()), read.data()), 1);
  EXPECT_TRUE(read == written);
  std::array<std::uint8_t, 2> around{};
  ASSERT_EQ(dll_.MemoryRead(kScanner0, address - 1, 1, &around[0]), 1);
  ASSERT_EQ(dll_.MemoryRead(kScanner0, address + static_cast<std::uint32_t>(written.size()), 1, &around[1]), 1);
  EXPECT_EQ(around, (std::array<std::uint8_t, 2>{{0x5A, 0x5A}})) << "nothing written outside";

  const std::uint32_t checksum = dll_.GetProcAddress(kScanner0, const_cast<char *>("checksum"));
  EXPECT_EQ(checksum, 0x00100100u);
  EXPECT_EQ(dll_.GetProcAddress(kScanner0, const_cast<char *>("nothing")), 0u);
  std::array<std::uint8_t, 8> arguments{{1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(dll_.Call(kScanner0, checksum, arguments.data(), arguments.size()), 1);
  EXPECT_EQ(arguments[0] | arguments[1] << 8, 36);
}

// Each fault of the device with the result the library defines for it, the
// recovery where the device was left out of step, and the next command
// working.
struct FaultCase {
  const char *name;
  const char *fault;
  bool read;            // the faulted call: a memory read, else a memory write
  bool recovery;        // the reset recovery's line is expected
  bool reconnect;       // the device was replugged: only a new connect reaches it
  const char *line;     // a line the failure writes
};

class StillImageFaultTest : public StillImageTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StillImageFaultTest, FailsAsDefinedAndTheNextCommandWorks) {
  const FaultCase &c = GetParam();
  ASSERT_EQ(LoadWorld(c.name, Scanner0(c.fault)), "ok");
  ASSERT_EQ(dll_.ConnectToDevice(kScanner0), 1);
  std::vector<std::uint8_t> data(4096, 0x11);
  TraceSinceLast();
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t result = c.read ? dll_.MemoryRead(kScanner0, 0x2000, 4096, data.data())
                                     : dll_.MemoryWrite(kScanner0, 0x2000, 4096, data.data());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(result, 0);
  EXPECT_LT(ms.count(), kPipeTimeLimitMs + 5000) << "a device that stops answering fails within the time limit";
  const std::string trace = TraceSinceLast();
  EXPECT_EQ(trace.find(kRecovery) != std::string::npos, c.recovery) << trace;
  EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
  if (c.reconnect) {
    EXPECT_EQ(dll_.MemoryRead(kScanner0, 0x2000, 16, data.data()), 0) << "the old handle reaches nothing";
    ASSERT_EQ(dll_.ConnectToDevice(kScanner0), 1);
  }
  std::vector<std::uint8_t> pattern(4096);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 13);
  EXPECT_EQ(dll_.MemoryWrite(kScanner0, 0x3001, 4096, pattern.data()), 1);
  std::vector<std::uint8_t> back(4096);
  EXPECT_EQ(dll_.MemoryRead(kScanner0, 0x3001, 4096, back.data()), 1);
  EXPECT_TRUE(back == pattern);
}

const FaultCase kFaults[] = {
    // A halted data phase: the halt cleared through the driver's pipe reset
    // and the status wrapper read, with no reset recovery.
    {"stall_in", R"({"fault": "stall_in", "opcode": "0xC3"})", true, false, false,
     "USB2.0 HOST doBOT: bulk-in pipe halted, halt cleared"},
    {"stall_out", R"({"fault": "stall_out", "opcode": "0xC4"})", false, false, false,
     "USB2.0 HOST doBOT: bulk-out pipe halted, halt cleared"},
    {"csw_wrong_tag", R"({"fault": "csw_wrong_tag", "opcode": "0xC3"})", true, true, false, "USB2.0 HOST Bad status:"},
    {"short_data", R"({"fault": "short_data", "opcode": "0xC3", "bytes": 100})", true, false, false,
     "In send_in_token"},
    {"no_answer", R"({"fault": "no_answer", "opcode": "0xC3"})", true, true, false,
     "USB2.0 HOST doBOT: bad return from send_in_token 1"},
    {"replug", R"({"fault": "replug", "opcode": "0xC3"})", true, false, true, "send_in_token status=false"},
};

INSTANTIATE_TEST_SUITE_P(EveryFault, StillImageFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The memory example (examples/memory_example.c, a program of the user's
// kind) on this road, its trace read as a debug-output viewer reads it, is
// line for line the trace of the same program on the simulated platform of
// the host's library with the device host's own world (written by
// .ci/wine.sh to PELKUSB_SIMULATED_TRACE).
TEST_F(StillImageTest, TraceOfAnExchangeIsTheSimulatedPlatforms) {
  const char *simulated = Setting("PELKUSB_SIMULATED_TRACE");
  if (simulated == nullptr) GTEST_SKIP() << "no simulated platform's trace to compare with";
  std::ifstream file((std::string("Z:") + simulated).c_str(), std::ios::binary);
  std::stringstream expected;
  expected << file.rdbuf();
  ASSERT_FALSE(expected.str().empty()) << simulated;
  ASSERT_TRUE(Viewer().Ready());
  // The example and the DLL it loads, from the build tree.
  const std::string build = ProgramDirectory() + "..\\..\\";
  std::string command = "\"" + build + "examples\\memory_example.exe\"";
  const std::string path = build + "src;" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  ::SetEnvironmentVariableA("PATH", path.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  ::WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  EXPECT_EQ(code, 0u);
  const std::vector<std::string> windows = Lines(Viewer().TakeOf(process.dwProcessId));
  const std::vector<std::string> host = Lines(expected.str());
  for (std::size_t i = 0; i < windows.size() && i < host.size(); ++i)
    ASSERT_EQ(windows[i], host[i]) << "line " << i + 1;
  EXPECT_EQ(windows.size(), host.size());
  EXPECT_GT(windows.size(), 20u) << "enumeration, connect, a write and a read";
}

// ---- several programs on one device -------------------------------------------

struct Worker {
  PROCESS_INFORMATION process{};
  HANDLE output = nullptr;  // read end of its standard output
};

// number: its number among the programs started together, which keeps its
// vendor data code and memory apart from theirs.
Worker StartWorker(std::int32_t id, unsigned calls, int number) {
  const std::uint32_t token = WorkerToken(number);
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string command = std::string("\"") + path + "\" --worker " + std::to_string(id) + " " + std::to_string(calls) +
                        " " + std::to_string(number) + " " + std::to_string(token);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ::CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  Worker worker;
  if (!::CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &worker.process))
    worker.process = PROCESS_INFORMATION{};
  ::CloseHandle(writeEnd);
  worker.output = readEnd;
  return worker;
}

// Waits for the worker's end; its output and exit code.
std::string Finish(Worker &worker, DWORD &exitCode) {
  std::string text;
  char chunk[512];
  DWORD got = 0;
  while (::ReadFile(worker.output, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  ::CloseHandle(worker.output);
  exitCode = 0xFFFFFFFF;
  if (worker.process.hProcess != nullptr) {
    ::WaitForSingleObject(worker.process.hProcess, 120000);
    ::GetExitCodeProcess(worker.process.hProcess, &exitCode);
    ::CloseHandle(worker.process.hProcess);
    ::CloseHandle(worker.process.hThread);
  }
  return text;
}

// A program of the user's kind: connects, then calls "hold" (its first
// argument word its token, for the device host) and exchanges vendor data
// and memory of its own, CALLS times. Prints "failed=N" and exits with N.
int RunWorker(std::int32_t id, unsigned calls, int worker, std::uint32_t token) {
  Library dll;
  std::string error;
  if (!dll.Load(&error)) {
    std::printf("load: %s\nfailed=1\n", error.c_str());
    return 1;
  }
  const std::uint32_t pid = ::GetCurrentProcessId();
  unsigned failed = 0;
  if (dll.ConnectToDevice(id) != 1) ++failed;
  const std::uint8_t mark = static_cast<std::uint8_t>(pid);
  for (unsigned i = 0; i < calls; ++i) {
    std::array<std::uint8_t, 16> arguments{};
    std::memcpy(arguments.data(), &token, 4);
    arguments[4] = static_cast<std::uint8_t>(i);
    const std::array<std::uint8_t, 16> sent = arguments;
    if (dll.Call(id, kHoldAddress, arguments.data(), arguments.size()) != 1 || arguments != sent) {
      ++failed;
      std::printf("call %u failed\n", i);
    }
    std::array<std::uint8_t, 32> block{}, back{};
    block.fill(mark);
    block[0] = static_cast<std::uint8_t>(i);
    const std::uint8_t code = static_cast<std::uint8_t>(0x10 + worker % 200);
    if (dll.VenderCmd_SetData(id, code, block.data(), block.size()) != 1 ||
        dll.VenderCmd_GetData(id, code, back.data(), back.size()) != 1 || back != block) {
      ++failed;
      std::printf("vendor data %u failed\n", i);
    }
    std::vector<std::uint8_t> memory(8192 + 3, mark), read(memory.size());
    const std::uint32_t address = 0x200000 + static_cast<std::uint32_t>(worker % 64) * 0x4000 + 1;
    if (dll.MemoryWrite(id, address, static_cast<std::uint32_t>(memory.size()), memory.data()) != 1 ||
        dll.MemoryRead(id, address, static_cast<std::uint32_t>(read.size()), read.data()) != 1 || read != memory) {
      ++failed;
      std::printf("memory %u failed\n", i);
    }
  }
  std::printf("pid=%u failed=%u\n", pid, failed);
  std::fflush(stdout);
  return static_cast<int>(failed);
}

TEST_F(StillImageTest, TwoProgramsKeepTheirCommandsApart) {
  Worker a = StartWorker(kScanner0, 4, 1), b = StartWorker(kScanner0, 4, 2);
  DWORD codeA = 0, codeB = 0;
  const std::string outA = Finish(a, codeA), outB = Finish(b, codeB);
  EXPECT_EQ(codeA, 0u) << outA;
  EXPECT_EQ(codeB, 0u) << outB;
  const std::string stats = HostControl("stats 0");
  EXPECT_EQ(Stat(stats, "interleaves"), 0u) << stats;
  EXPECT_EQ(Stat(stats, "crossed"), 0u) << stats;
  EXPECT_GT(Stat(stats, "commands"), 100u) << stats;
}

// The holder of the service killed with SIGKILL inside a finish query (the
// device still holds that query's reply and status wrapper, the named mutex
// is abandoned, the service's event stays taken): every survivor's call
// passes, and no transfer of the dead command is read by another program.
class StillImageKilledHolderTest : public StillImageTest, public ::testing::WithParamInterface<int> {};

TEST_P(StillImageKilledHolderTest, SurvivorsLoseNoCall) {
  const int programs = GetParam();
  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(LoadWorld("killed", Scanner0("")), "ok");
    ASSERT_EQ(HostControl("kill-holder 0 5"), "ok");
    std::vector<Worker> workers;
    for (int i = 0; i < programs; ++i) workers.push_back(StartWorker(kScanner0, 2, i));
    int survivors = 0;
    for (Worker &worker : workers) {
      DWORD code = 0;
      const std::string output = Finish(worker, code);
      if (output.find("failed=") == std::string::npos) continue;  // the killed one
      ++survivors;
      EXPECT_EQ(code, 0u) << "round " << round << ": " << output;
    }
    EXPECT_EQ(survivors, programs - 1) << "round " << round;
    const std::string stats = HostControl("stats 0");
    EXPECT_EQ(Stat(stats, "killed"), 1u) << stats;
    EXPECT_EQ(Stat(stats, "crossed"), 0u) << stats;
    EXPECT_EQ(Stat(stats, "interleaves"), 0u) << stats;
    // The survivors learn of the death from the abandoned mutexes: no wait
    // for the service's forced entry (about 100 s before them).
    EXPECT_LT(Stat(stats, "takeover_ms"), 5000u) << stats;
    std::printf("%d programs, round %d: %s\n", programs, round, stats.c_str());
  }
}

// The only program on the device killed inside a command, and programs
// started only after its death: no program had the device or its service
// open meanwhile, so the named objects that would have told of the death
// went with the dead one. The device still holds the dead command's reply
// and status wrapper, and the dead holder's device lock.
TEST_F(StillImageTest, ProgramsStartedAfterTheOnlyHolderDiedLoseNoCall) {
  ASSERT_EQ(LoadWorld("killed_alone", Scanner0("")), "ok");
  ASSERT_EQ(HostControl("kill-holder 0 5"), "ok");
  Worker alone = StartWorker(kScanner0, 1, 0);
  DWORD code = 0;
  const std::string output = Finish(alone, code);
  ASSERT_EQ(output.find("failed="), std::string::npos) << "not killed: " << output;
  ASSERT_EQ(Stat(HostControl("stats 0"), "killed"), 1u);
  std::vector<Worker> later;
  for (int i = 1; i <= 2; ++i) later.push_back(StartWorker(kScanner0, 2, i));
  for (Worker &worker : later) {
    const std::string text = Finish(worker, code);
    EXPECT_EQ(code, 0u) << text;
  }
  const std::string stats = HostControl("stats 0");
  EXPECT_EQ(Stat(stats, "crossed"), 0u) << stats;
  EXPECT_EQ(Stat(stats, "interleaves"), 0u) << stats;
  EXPECT_LT(Stat(stats, "takeover_ms"), 5000u) << stats;
}

INSTANTIATE_TEST_SUITE_P(Programs, StillImageKilledHolderTest, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

}  // namespace
}  // namespace pelk::wintest

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], "--worker") == 0)
    return pelk::wintest::RunWorker(std::atoi(argv[2]), static_cast<unsigned>(std::atoi(argv[3])), std::atoi(argv[4]),
                                    static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10)));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
