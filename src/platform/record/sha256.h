// SHA-256 of a byte range, for recordings that keep digests in place of
// the device's data.
//
// Our own rather than the platform's: libcrypto on Linux would be a new
// library dependency of the library, which needs only the standard library
// and its OS (libusb on Linux), and Windows' BCrypt would give a second code
// path per OS for the same bytes. tests/text_codec_test.cpp holds it to the
// NIST test vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelk::platform::record {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(const std::uint8_t *data, std::size_t length);

}  // namespace pelk::platform::record
