// SHA-256 of a byte range, for recordings that keep digests in place of
// the device's data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelk::platform::record {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(const std::uint8_t *data, std::size_t length);

}  // namespace pelk::platform::record
