// Windows: the extension functions looked up in the loaded PelkUSB.dll,
// which exports the twelve functions only; where one is missing:
// - the version is the DLL's version resource (FileVersion);
// - a real drive is there (and supported, as every drive) when its root is
//   a removable drive; any other device is described by connecting to it,
//   as a program on the twelve functions can (a simulated drive's connect
//   sends its identify command): there and supported when the connect
//   succeeds; a
//   still-image device's USB ids are those of its connect's trace line
//   "[ConnectToScanner]vid=0x%04X, pid=0x%04X", whose text the library
//   fixes, and a device with ids the build does not support is there but not
//   supported; the location is the device's path as the DLL opens it
//   ("\\.\E:", "\\.\USBSCAN0"), or with simulated devices (PELKUSB_SIM)
//   "sim:E:", "sim:USBSCAN0", as the Linux library names them;
// - the DLL reads no device setting of the Linux library's, so none is
//   faulty;
// - which command failed and why is known inside the DLL only: a failure is
//   then told by the call that failed and the library's trace of it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PelkUSB.h"
#include "library_extensions.h"
#include "trace_capture.h"

namespace pelkusb {
namespace {

HMODULE Library() { return GetModuleHandleA("PelkUSB.dll"); }

template <typename Function>
Function Lookup(const char *name) {
  HMODULE module = Library();
  return module ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name))) : nullptr;
}

std::string ResourceVersion() {
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(Library(), path, sizeof path);
  if (length == 0 || length >= sizeof path) return "unknown";
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return "unknown";
  std::string data(size, '\0');
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT fixedSize = 0;
  if (!GetFileVersionInfoA(path, 0, size, data.data()) ||
      !VerQueryValueA(data.data(), "\\", reinterpret_cast<void **>(&fixed), &fixedSize) || fixed == nullptr) {
    return "unknown";
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS));
}

constexpr std::int32_t LAST_DRIVE_ID = 26;
constexpr std::int32_t SCANNER_ID_BASE = 256;
constexpr std::int32_t LAST_SCANNER_ID = 1255;

}  // namespace

const char *LibraryVersion() {
  using Version = const char *(*)();
  if (const Version own = Lookup<Version>("PelkUSB_Ext_Version")) return own();
  static const std::string version = ResourceVersion();
  return version.c_str();
}

bool GetDeviceInfo(std::int32_t hDevice, PelkUSB_Ext_DeviceInfo *info) {
  using Describe = std::int32_t (*)(std::int32_t, PelkUSB_Ext_DeviceInfo *);
  if (const Describe own = Lookup<Describe>("PelkUSB_Ext_GetDeviceInfo")) return own(hDevice, info) != 0;
  if (info == nullptr) return false;
  *info = PelkUSB_Ext_DeviceInfo{};
  const bool drive = hDevice >= 1 && hDevice <= LAST_DRIVE_ID;
  const bool stillImage = hDevice >= SCANNER_ID_BASE && hDevice <= LAST_SCANNER_ID;
  if (!drive && !stillImage) return false;
  const char *sim = std::getenv("PELKUSB_SIM");
  const bool simulated = sim != nullptr && *sim != '\0';
  const std::string name = drive ? std::string(1, static_cast<char>('A' + hDevice - 1)) + ":"
                                 : "USBSCAN" + std::to_string(hDevice - SCANNER_ID_BASE);
  const std::string location = (simulated ? "sim:" : "\\\\.\\") + name;
  // A real drive is there when its root is removable, as the DLL counts
  // drives, with no command sent; a simulated one is known to the DLL only.
  if (drive && !simulated) {
    if (GetDriveTypeA((name + "\\").c_str()) != DRIVE_REMOVABLE) return false;
    info->nKind = PELKUSB_EXT_KIND_DRIVE;
    info->bSupported = 1;
    std::snprintf(info->szLocation, sizeof info->szLocation, "%s", location.c_str());
    return true;
  }
  const TraceCapture *trace = TraceCapture::Active();
  const std::uint64_t before = trace ? trace->ReadFrom(0).size() : 0;
  const bool connected = PelkUSB_ConnectToDevice(hDevice) != 0;
  unsigned vendorId = 0;
  unsigned productId = 0;
  bool hasIds = false;
  if (stillImage && trace) {
    const std::string text = trace->ReadFrom(before);
    constexpr const char *marker = "[ConnectToScanner]vid=0x";
    const std::size_t at = text.rfind(marker);
    hasIds = at != std::string::npos &&
             std::sscanf(text.c_str() + at + std::strlen(marker), "%4X, pid=0x%4X", &vendorId, &productId) == 2;
  }
  if (!connected && !hasIds) return false;
  info->nKind = drive ? PELKUSB_EXT_KIND_DRIVE : PELKUSB_EXT_KIND_STILL_IMAGE;
  info->bHasUsbIds = hasIds ? 1 : 0;
  info->wVendorId = static_cast<std::uint16_t>(vendorId);
  info->wProductId = static_cast<std::uint16_t>(productId);
  info->bSupported = connected ? 1 : 0;
  std::snprintf(info->szLocation, sizeof info->szLocation, "%s", location.c_str());
  return true;
}

bool GetLastFailure(PelkUSB_Ext_Failure *failure) {
  using Last = std::int32_t (*)(PelkUSB_Ext_Failure *);
  if (const Last own = Lookup<Last>("PelkUSB_Ext_GetLastFailure")) return own(failure) != 0;
  if (failure != nullptr) *failure = PelkUSB_Ext_Failure{};
  return false;
}

const char *DeviceSettingFault() {
  using Fault = const char *(*)();
  if (const Fault own = Lookup<Fault>("PelkUSB_Ext_SettingFault")) return own();
  return "";
}

}  // namespace pelkusb
