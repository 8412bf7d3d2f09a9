// Windows: the library's devices trace to the debugger output
// (OutputDebugStringA), the simulated devices to PELKUSB_TRACE. The tool
// takes both into one private file: the debugger output of its own process
// through a vectored exception handler, which sees each message as the
// exception OutputDebugStringA raises before any debugger's or viewer's
// copy is made (a debugger attached first takes the messages itself).
// The DLL sends its messages only while someone listens to debug output; when
// no debugger or viewer does, the tool is that listener for its run (the
// named objects DebugView makes, each message acknowledged and dropped: the
// handler above has already taken the tool's own).
#include <windows.h>

#include <cstdlib>

#include "files.h"
#include "trace_capture.h"

namespace pelkusb {
namespace {

// The exception OutputDebugStringA raises: its two arguments are the
// message's length with its terminating NUL, and its address.
constexpr DWORD DEBUG_PRINT_EXCEPTION = 0x40010006;

HANDLE g_appendTo = INVALID_HANDLE_VALUE;

LONG CALLBACK CaptureDebugOutput(EXCEPTION_POINTERS *pointers) {
  const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
  if (record->ExceptionCode == DEBUG_PRINT_EXCEPTION && record->NumberParameters >= 2 &&
      g_appendTo != INVALID_HANDLE_VALUE) {
    std::size_t length = static_cast<std::size_t>(record->ExceptionInformation[0]);
    const char *text = reinterpret_cast<const char *>(record->ExceptionInformation[1]);
    if (text != nullptr && length > 0) {
      if (text[length - 1] == '\0') --length;
      DWORD put = 0;
      WriteFile(g_appendTo, text, static_cast<DWORD>(length), &put, nullptr);
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;  // OutputDebugStringA goes on as usual
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A debug-output listener as the system's protocol has one: the buffer
// "DBWIN_BUFFER", "DBWIN_DATA_READY" signalled by a writer, and
// "DBWIN_BUFFER_READY" signalled back when the buffer may be written again.
// None is made when another listener has them already.
class DebugOutputListener {
 public:
  DebugOutputListener() {
    ready_ = CreateEventA(nullptr, FALSE, TRUE, "DBWIN_BUFFER_READY");
    if (ready_ == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
      Close(ready_);
      return;
    }
    data_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    buffer_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, BUFFER_BYTES, "DBWIN_BUFFER");
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (data_ && buffer_ && stop_) thread_ = CreateThread(nullptr, 0, Acknowledge, this, 0, nullptr);
  }
  ~DebugOutputListener() {
    if (thread_) {
      SetEvent(stop_);
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    for (HANDLE *handle : {&stop_, &buffer_, &data_, &ready_}) Close(*handle);
  }
  DebugOutputListener(const DebugOutputListener &) = delete;
  DebugOutputListener &operator=(const DebugOutputListener &) = delete;

 private:
  static constexpr DWORD BUFFER_BYTES = 4096;  // as the protocol's writers expect

  static void Close(HANDLE &handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
  }
  static DWORD WINAPI Acknowledge(void *self) {
    auto *listener = static_cast<DebugOutputListener *>(self);
    const HANDLE events[] = {listener->data_, listener->stop_};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) SetEvent(listener->ready_);
    return 0;
  }

  HANDLE ready_ = nullptr;
  HANDLE data_ = nullptr;
  HANDLE buffer_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
};

}  // namespace

struct TraceCapture::Impl {
  PrivateTempFile file{"pelkusb-trace"};
  HANDLE append = CreateFileA(file.Path().c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE read = CreateFileA(file.Path().c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  PVOID handler = nullptr;
  DebugOutputListener listener;
};

namespace {
const TraceCapture *g_active = nullptr;
}  // namespace

TraceCapture::TraceCapture() : impl_(std::make_unique<Impl>()) {
  g_active = this;
  g_appendTo = impl_->append;
  impl_->handler = AddVectoredExceptionHandler(1, CaptureDebugOutput);
}

TraceCapture::~TraceCapture() {
  g_active = nullptr;
  if (impl_->handler) RemoveVectoredExceptionHandler(impl_->handler);
  g_appendTo = INVALID_HANDLE_VALUE;
  if (impl_->append != INVALID_HANDLE_VALUE) CloseHandle(impl_->append);
  if (impl_->read != INVALID_HANDLE_VALUE) CloseHandle(impl_->read);
}

const TraceCapture *TraceCapture::Active() { return g_active; }

std::optional<std::string> TraceCapture::FileForSetting() const { return impl_->file.Path(); }

std::string TraceCapture::ReadFrom(std::uint64_t offset) const {
  std::string text;
  if (impl_->read == INVALID_HANDLE_VALUE) return text;
  char chunk[16384];
  for (;;) {
    OVERLAPPED at{};
    const std::uint64_t from = offset + text.size();
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD got = 0;
    if (!ReadFile(impl_->read, chunk, sizeof chunk, &got, &at) || got == 0) break;
    text.append(chunk, got);
  }
  return text;
}

void SetEnvironment(const char *name, const std::string &value) { _putenv_s(name, value.c_str()); }

// The trace's PELKUSB_TRACE=syslog copy: Windows has no such log.
bool WriteToSystemLog(const std::string &) { return false; }

}  // namespace pelkusb
