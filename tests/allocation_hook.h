// The program's global allocation functions, replaced, for a test program
// that counts its allocations or makes one fail. Each allocation, in every
// form, first asks AllocationHook(), which the program defines: true gives
// it memory from malloc (aligned_alloc for the aligned forms), false fails
// it (std::bad_alloc, or nullptr for the nothrow forms). Included by one
// file of the program only.
#pragma once

#include <cstdlib>
#include <new>

bool AllocationHook();

namespace pelk::test::allocation {
inline void *Take(std::size_t size) { return AllocationHook() ? std::malloc(size != 0 ? size : 1) : nullptr; }
inline void *TakeAligned(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  return AllocationHook() ? std::aligned_alloc(a, (size + a - 1) / a * a) : nullptr;
}
inline void *OrThrow(void *p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace pelk::test::allocation

void *operator new(std::size_t size) { return pelk::test::allocation::OrThrow(pelk::test::allocation::Take(size)); }
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return pelk::test::allocation::Take(size); }
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void *operator new(std::size_t size, std::align_val_t align) {
  return pelk::test::allocation::OrThrow(pelk::test::allocation::TakeAligned(size, align));
}
void *operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// These replace the global allocation functions, which take their memory from
// malloc: gcc sees operator new's pointer given to free and warns of a
// mismatch that the replacement makes by design.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
