// The device paths that connect and enumeration open: "\\.\E:" for a drive
// letter, "\\.\USBSCAN<n>" for a still-image device's index.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

namespace pelk {

// Room for "\\.\USBSCAN" and any 32-bit index with its sign.
using DevicePath = std::array<char, 32>;

inline DevicePath DrivePath(char cDrive) {
  DevicePath szPath{};
  std::snprintf(szPath.data(), szPath.size(), "\\\\.\\%c:", cDrive);
  return szPath;
}

inline DevicePath ScannerPath(std::int32_t nIndex) {
  DevicePath szPath{};
  std::snprintf(szPath.data(), szPath.size(), "\\\\.\\USBSCAN%d", static_cast<int>(nIndex));
  return szPath;
}

}  // namespace pelk
