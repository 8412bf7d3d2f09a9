// The tool's temporary files that must not outlive it: registered while
// they exist, removed by the system's handler when the tool is ended from
// outside (a signal, Ctrl-C). Fixed storage, since such a handler may neither
// allocate nor lock.
#pragma once

#include <string>

namespace pelkusb {

void RegisterTemporary(const std::string &path);
void UnregisterTemporary(const std::string &path);
// Calls remove on every registered path; safe inside a signal handler.
void RemoveRegisteredTemporaries(void (*remove)(const char *path));

}  // namespace pelkusb
