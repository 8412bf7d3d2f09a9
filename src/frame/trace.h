// The library's trace: each message formatted into a 256-byte stack buffer
// and written whole, as one platform trace call. When the platform says
// nobody listens, nothing is formatted and nothing is written.
#pragma once

#include <cstddef>

namespace pelk {

constexpr std::size_t TRACE_BUFFER_SIZE = 256;

// Whether trace output goes anywhere now. Callers that build a message by
// hand ask this first; TraceF and TraceS ask it themselves.
bool TraceOn();

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void TraceF(const char *format, ...);

// A message written as it is, with no formatting.
void TraceS(const char *message);

}  // namespace pelk
