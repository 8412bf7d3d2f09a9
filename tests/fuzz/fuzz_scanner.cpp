// A still-image device whose every byte on the bulk-in pipe, every pipe
// transfer's outcome and count, its descriptor and its reset recovery come
// from the fuzzer's input, driven through the exports.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  pelk::fuzz::CallTheExports(input, pelk::SCANNER_ID_BASE);
  return 0;
}
