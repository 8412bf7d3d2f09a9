// Setting the test process's environment, as a program does before its
// first library call: setenv on POSIX systems, _putenv in the Windows C
// runtime (whose getenv the library reads there).
#pragma once

#include <cstdlib>
#include <string>

namespace pelk::test {

inline void SetEnvironment(const char *name, const std::string &value) {
#if defined(_WIN32)
  _putenv((std::string(name) + "=" + value).c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// Removes the variable ("NAME=" removes it in the Windows C runtime).
inline void UnsetEnvironment(const char *name) {
#if defined(_WIN32)
  _putenv((std::string(name) + "=").c_str());
#else
  unsetenv(name);
#endif
}

}  // namespace pelk::test
