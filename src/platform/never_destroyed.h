// A T made in place and never destroyed, for the process-wide objects that
// the library's slots reach while the library is unloaded, after static
// destructors have run (a destroyed backend would dispatch through the
// seam's pure virtual functions). As a function-local static it is made at
// its first use, thread-safely; it lives in static storage, so what it holds
// stays reachable for leak checkers.
#pragma once

#include <new>
#include <utility>

namespace pelk::platform {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args &&...args) {
    ::new (static_cast<void *>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed &) = delete;
  NeverDestroyed &operator=(const NeverDestroyed &) = delete;

  T &operator*() { return *std::launder(reinterpret_cast<T *>(storage_)); }
  T *operator->() { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace pelk::platform
