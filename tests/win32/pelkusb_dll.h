// PelkUSB.dll as an application reaches it: LoadLibraryA and GetProcAddress
// for each of the twelve exports, typed from the public header.
#pragma once

#include <windows.h>

#include <string>

#include "../exported_names.h"
#include "PelkUSB.h"

namespace pelk::wintest {

// The directory of the running program, with its final backslash.
inline std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  DWORD const length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory(path, length);
  return directory.substr(0, directory.find_last_of("\\/") + 1);
}

class PelkUsbDll {
 public:
  PelkUsbDll() = default;
  PelkUsbDll(const PelkUsbDll &) = delete;
  PelkUsbDll &operator=(const PelkUsbDll &) = delete;
  ~PelkUsbDll() { Unload(); }

  // Loads the copy of the DLL beside this program. On failure, error names
  // what went wrong and the object stays unloaded.
  bool Load(std::string *error) {
    std::string const path = ProgramDirectory() + "PelkUSB.dll";
    module_ = ::LoadLibraryA(path.c_str());
    if (module_ == nullptr) {
      *error = "LoadLibraryA(" + path + ") failed, error " + std::to_string(::GetLastError());
      return false;
    }
#define PELKUSB_RESOLVE(name)                                          \
  name = Resolve<decltype(&PelkUSB_##name)>("PelkUSB_" #name, error); \
  if (name == nullptr) {                                               \
    Unload();                                                          \
    return false;                                                      \
  }
    PELKUSB_EXPORT_NAMES(PELKUSB_RESOLVE)
#undef PELKUSB_RESOLVE
    return true;
  }

  void Unload() {
    if (module_ != nullptr) ::FreeLibrary(module_);
    module_ = nullptr;
  }

  HMODULE Module() const { return module_; }

#define PELKUSB_MEMBER(name) decltype(&PelkUSB_##name) name = nullptr;
  PELKUSB_EXPORT_NAMES(PELKUSB_MEMBER)
#undef PELKUSB_MEMBER

 private:
  template <typename Fn>
  Fn Resolve(const char *name, std::string *error) {
    FARPROC const proc = ::GetProcAddress(module_, name);
    if (proc == nullptr) *error = std::string("GetProcAddress(") + name + ") failed";
    // void (*)() converts to any function pointer type without a warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
  }

  HMODULE module_ = nullptr;
};

}  // namespace pelk::wintest
