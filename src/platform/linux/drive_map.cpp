/*
 * Finds the device node behind each drive letter, either by scanning the sysfs block folder or by
 * parsing a setting, and looks up USB ids for a node. The scan filters names by shape and by the
 * removable file, sorts them, then hands out letters in that order. The parser builds its map
 * aside and publishes it only when the whole text is good. Nothing is kept between calls, so each
 * result shows the files or text as read at that moment.
 */
#include "platform/linux/drive_map.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/quoted_text.h"

namespace pelk::platform::linux_backend {
namespace {

// "sd" and one or more lower-case letters: the SCSI disks, not their
// partitions (sdb1) nor other block devices.
bool IsScsiDiskName(const std::string &name) {
  // The size test refuses a bare "sd", which all_of would otherwise accept because its range is
  // empty.
  if (name.size() < 3 || name.compare(0, 2, "sd") != 0) return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The kernel names its disks sda..sdz, then sdaa..sdzz, and so on: shorter
// names come first.
bool KernelOrder(const std::string &a, const std::string &b) {
  // Plain string order would put "sdaa" before "sdb"; comparing sizes first keeps "sdz" (3) ahead
  // of "sdaa" (4).
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Up to three bytes are read so that "1" and "1\n" pass while "10" does not. A file that cannot be
// opened counts as not removable.
bool IsRemovable(const std::string &blockDir) {
  std::FILE *file = std::fopen((blockDir + "/removable").c_str(), "r");
  if (file == nullptr) return false;
  char text[4] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  return n >= 1 && text[0] == '1' && (n == 1 || text[1] == '\n');
}

bool HasControlByte(const std::string &text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

// The empty string is static because a reference is returned; a reference to a node lives only as
// long as this map.
const std::string &DriveMap::NodeOf(char letter) const {
  static const std::string none;
  if (letter < 'A' || letter > 'Z') return none;
  return nodes[static_cast<std::size_t>(letter - 'A')];
}

DriveMap DrivesFromSysfs(const std::string &sysfsRoot, const std::string &devRoot) {
  DriveMap map;
  const std::string blockRoot = sysfsRoot + "/block";
  std::vector<std::string> names;
  {
    // Closed however the reading ends: a drive scan that runs out of memory
    // here gives its reading up and goes on (LinuxDevices::BeginDriveScan).
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(blockRoot.c_str()), &::closedir);
    // Without a readable block folder the result is a map with no drives, not an error.
    if (dir == nullptr) return map;
    while (const dirent *entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (IsScsiDiskName(name) && IsRemovable(blockRoot + "/" + name)) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end(), KernelOrder);
  // Index 3, for D, so at most 23 disks (D to Z) get a letter.
  std::size_t letter = kFirstAutomaticLetter - 'A';
  for (const std::string &name : names) {
    if (letter >= kDriveLetterCount) break;  // more removable disks than letters
    map.nodes[letter++] = devRoot + "/" + name;
  }
  return map;
}

namespace {

// A sysfs file of four hex digits ("04b8\n").
bool ReadUsbId(const std::string &path, std::uint16_t &id) {
  std::FILE *file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  unsigned value = 0;
  const bool read = std::fscanf(file, "%4x", &value) == 1;
  std::fclose(file);
  // Stored even when no hex digits were read, so id is meaningful only when the result is true.
  id = static_cast<std::uint16_t>(value);
  return read;
}

}  // namespace

bool UsbIdsInSysfs(const std::string &sysfsRoot, bool block, unsigned major, unsigned minor,
                   std::uint16_t &vendorId, std::uint16_t &productId) {
  const std::string link = sysfsRoot + "/dev/" + (block ? "block/" : "char/") + std::to_string(major) + ":" +
                           std::to_string(minor);
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return false;
  char root[PATH_MAX];
  // The root is resolved too, so that its length can be compared with that of the resolved device
  // path.
  if (::realpath(sysfsRoot.c_str(), root) == nullptr) return false;
  // Each turn drops the last path component, from the node's own folder upwards, and stops at the
  // sysfs root. A false result may still have changed the ids.
  for (std::string dir = resolved; dir.size() > std::strlen(root); dir = dir.substr(0, dir.rfind('/'))) {
    if (ReadUsbId(dir + "/idVendor", vendorId) && ReadUsbId(dir + "/idProduct", productId)) return true;
  }
  return false;
}

bool ParseDriveSetting(const char *setting, DriveMap &map, std::string &fault) {
  map = DriveMap{};
  fault.clear();
  DriveMap parsed;
  const std::string text = setting != nullptr ? setting : "";
  std::size_t start = 0;
  for (int number = 1;; ++number) {
    const std::size_t comma = text.find(',', start);
    const std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::string where = "PELKUSB_DRIVES: entry " + std::to_string(number) + " " + text::Quoted(entry) + ": ";
    // Three characters are the least, as in "E=/". An empty entry fails here too, so "E=/dev/sdb,"
    // is refused at entry 2.
    if (entry.size() < 3 || entry[1] != '=') {
      fault = where + "expected LETTER=/path";
      return false;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(entry[0])));
    if (letter < 'A' || letter > 'Z') {
      fault = where + "the drive letter must be A to Z";
      return false;
    }
    const std::string node = entry.substr(2);
    if (node[0] != '/') {
      fault = where + "the device node must be an absolute path";
      return false;
    }
    if (HasControlByte(node)) {
      fault = where + "the device node holds a control character";
      return false;
    }
    std::string &slot = parsed.nodes[static_cast<std::size_t>(letter - 'A')];
    // A stored node begins with '/', so a filled slot means the letter came earlier; "e=" and "E="
    // share one slot.
    if (!slot.empty()) {
      fault = where + "drive " + std::string(1, letter) + ": is given twice";
      return false;
    }
    slot = node;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  map = parsed;
  return true;
}

}  // namespace pelk::platform::linux_backend
