// The removable-drive tests shared with Windows (tests/sgio) on Linux: the
// library's exports linked into the program, whose default platform is the
// Linux backend, and the answerer's log at its own path.
#pragma once

#include <string>

#include "../exported_names.h"
#include "PelkUSB.h"

namespace pelk::drivetest {

class Library {
 public:
  bool Load(std::string *) { return true; }

#define PELKUSB_MEMBER(name) decltype(&PelkUSB_##name) name = &PelkUSB_##name;
  PELKUSB_EXPORT_NAMES(PELKUSB_MEMBER)
#undef PELKUSB_MEMBER
};

inline std::string LogPathOf(const char *hostPath) { return hostPath; }

}  // namespace pelk::drivetest
