// The device paths that connect and enumeration open: "\\.\E:" for a drive
// letter, "\\.\USBSCAN<n>" for a still-image device's index.
#pragma once

#include <array>
#include <cstdint>

#include "platform/text_writer.h"

namespace pelk {

// Room for "\\.\USBSCAN" and any 32-bit index with its sign.
using DevicePath = std::array<char, 32>;

inline DevicePath DrivePath(char cDrive) {
  DevicePath szPath{};
  TextWriter(szPath.data(), szPath.size()).Text("\\\\.\\").Char(cDrive).Char(':');
  return szPath;
}

inline DevicePath ScannerPath(std::int32_t nIndex) {
  DevicePath szPath{};
  // Written as "%d" writes it; enumeration formats a thousand of these.
  TextWriter text(szPath.data(), szPath.size());
  text.Text("\\\\.\\USBSCAN");
  if (nIndex < 0) text.Char('-');
  text.Decimal(nIndex < 0 ? 0u - static_cast<std::uint32_t>(nIndex) : static_cast<std::uint32_t>(nIndex));
  return szPath;
}

}  // namespace pelk
