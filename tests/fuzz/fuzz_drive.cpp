// A removable drive whose every pass-through outcome, SCSI status, count
// moved and reply byte come from the fuzzer's input, driven through the
// exports.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  pelk::fuzz::CallTheExports(input, 5);  // drive E
  return 0;
}
