// Which device node each drive letter names. Linux has no drive letters,
// so the backend gives them by one of two rules:
//
//   automatic      every SCSI disk (/sys/block/sd*) whose "removable" file
//                  holds 1, in the kernel's order of names (sda ... sdz,
//                  sdaa ...), gets the next letter from D on: the first
//                  /dev/sdX is D:, the next E: and so on to Z:. Read afresh
//                  at every enumeration and connect (once for the whole of
//                  each: LinuxDevices' drive scan), so a drive plugged in
//                  meanwhile is seen by the next one.
//   PELKUSB_DRIVES "E=/dev/sdb,F=/dev/sg2": the letters and nodes given,
//                  and no others.
//
// Every mapped letter is a removable drive; the others have no root.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pelk::platform::linux_backend {

constexpr std::size_t kDriveLetterCount = 26;
constexpr char kFirstAutomaticLetter = 'D';

struct DriveMap {
  std::array<std::string, kDriveLetterCount> nodes;  // by letter from A; "" for no drive

  // The node of a letter 'A'..'Z', or "" when it has none.
  const std::string &NodeOf(char letter) const;
  bool operator==(const DriveMap &other) const { return nodes == other.nodes; }
};

// The automatic rule, reading <sysfsRoot>/block and naming nodes in devRoot.
DriveMap DrivesFromSysfs(const std::string &sysfsRoot, const std::string &devRoot);

// Reads a PELKUSB_DRIVES setting: comma-separated LETTER=/absolute/path
// entries, each letter once. Returns false for a malformed setting, with
// map left empty and fault set to one line naming what is wrong.
bool ParseDriveSetting(const char *setting, DriveMap &map, std::string &fault);

// The USB ids of the USB device a block or character device node sits on:
// <sysfsRoot>/dev/{block,char}/MAJOR:MINOR leads to the node's place in the
// device tree, and the nearest folder above it with idVendor and idProduct
// is its USB device. False when there is none (not a USB drive).
bool UsbIdsInSysfs(const std::string &sysfsRoot, bool block, unsigned major, unsigned minor,
                   std::uint16_t &vendorId, std::uint16_t &productId);

}  // namespace pelk::platform::linux_backend
