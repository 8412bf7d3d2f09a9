// The still-image devices this build accepts: one vendor id and eight
// consecutive product ids, set when the library is built. Beside the seam:
// the core proves a scanner with it, and a backend that plays the
// operating system's scanner driver (Linux) takes the same devices.
#pragma once

#include <array>
#include <cstdint>

#ifndef PELKUSB_SCANNER_VENDOR_ID
#error "PELKUSB_SCANNER_VENDOR_ID is set by the build"
#endif
#ifndef PELKUSB_SCANNER_PRODUCT_ID_BASE
#error "PELKUSB_SCANNER_PRODUCT_ID_BASE is set by the build"
#endif

namespace pelk {

struct SUPPORTED_SCANNER {
  std::uint32_t dwVendorId;
  std::uint32_t dwProductId;
};

constexpr std::size_t SUPPORTED_SCANNER_COUNT = 8;

constexpr std::array<SUPPORTED_SCANNER, SUPPORTED_SCANNER_COUNT> MakeSupportedScanners(
    std::uint32_t vendorId, std::uint32_t productIdBase) {
  std::array<SUPPORTED_SCANNER, SUPPORTED_SCANNER_COUNT> table{};
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = SUPPORTED_SCANNER{vendorId, productIdBase + static_cast<std::uint32_t>(i)};
  return table;
}

constexpr auto g_SupportedScanners =
    MakeSupportedScanners(PELKUSB_SCANNER_VENDOR_ID, PELKUSB_SCANNER_PRODUCT_ID_BASE);

// Whether a device's ids match a pair of the table, searched first to last.
constexpr bool IsSupportedScanner(std::uint32_t vendorId, std::uint32_t productId) {
  for (const SUPPORTED_SCANNER &tScanner : g_SupportedScanners) {
    if (tScanner.dwVendorId == vendorId && tScanner.dwProductId == productId) return true;
  }
  return false;
}

static_assert(PELKUSB_SCANNER_VENDOR_ID <= 0xFFFF && PELKUSB_SCANNER_PRODUCT_ID_BASE + 7 <= 0xFFFF,
              "USB ids are 16-bit");

}  // namespace pelk
