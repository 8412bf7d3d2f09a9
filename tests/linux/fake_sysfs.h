// A sysfs tree of the test's own: block devices with their "removable"
// files, and a /dev folder with a regular file for each, removed at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_path.h"

namespace pelk::test {

class FakeSysfs {
 public:
  FakeSysfs() : root_(TempPathForTest("-sysfs")) {
    std::filesystem::create_directories(root_ / "sys" / "block");
    std::filesystem::create_directories(root_ / "dev");
  }
  ~FakeSysfs() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeSysfs(const FakeSysfs &) = delete;
  FakeSysfs &operator=(const FakeSysfs &) = delete;

  // A block device; removable is the text of its "removable" file, or
  // nullptr for a device without that file.
  void Add(const std::string &name, const char *removable) {
    const std::filesystem::path dir = root_ / "sys" / "block" / name;
    std::filesystem::create_directories(dir);
    if (removable != nullptr) std::ofstream(dir / "removable") << removable;
    std::ofstream(root_ / "dev" / name) << "";
  }

  // Unplugs a block device: its folder and its node go.
  void Remove(const std::string &name) {
    std::filesystem::remove_all(root_ / "sys" / "block" / name);
    std::filesystem::remove(root_ / "dev" / name);
  }

  std::string Sys() const { return (root_ / "sys").string(); }
  std::string Dev() const { return (root_ / "dev").string(); }
  std::string Node(const std::string &name) const { return Dev() + "/" + name; }

 private:
  std::filesystem::path root_;
};

}  // namespace pelk::test
