// A drive scan on a machine out of memory: the Linux backend gives the scan
// up (IDeviceAccess::BeginDriveScan) and must leave nothing of its reading
// of sysfs open. This program's allocation functions are replaced so that a
// test can make the Nth allocation of its own thread fail; every other
// allocation, and every other thread's, is as malloc gives it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "allocation_hook.h"
#include "fake_sysfs.h"
#include "platform/linux/linux_platform.h"

namespace {
// The number of allocations of this thread still to succeed before one
// fails; negative: none fails.
thread_local long t_allocationsBeforeFailure = -1;
thread_local bool t_allocationFailed = false;
}  // namespace

bool AllocationHook() {
  if (t_allocationsBeforeFailure == 0) {
    t_allocationsBeforeFailure = -1;
    t_allocationFailed = true;
    return false;
  }
  if (t_allocationsBeforeFailure > 0) --t_allocationsBeforeFailure;
  return true;
}

namespace pelk::platform::linux_backend {
namespace {

// The process's open file descriptors, counted with no allocation failing.
int OpenDescriptors() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Every allocation of the scan's reading failed in turn, until the reading
// needs no more: each failure gives the scan up with no descriptor left
// open, and the drives are then read as they are.
TEST(LinuxDriveScanMemoryTest, AScanOutOfMemoryLeavesNothingOpen) {
  test::FakeSysfs sysfs;
  for (const char *disk : {"sdb", "sdc"}) sysfs.Add(disk, "1");
  LinuxSettings settings;
  settings.sysfsRoot = sysfs.Sys();
  settings.devRoot = sysfs.Dev();
  LinuxDevices devices(settings);
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  int failures = 0;
  for (long allowed = 0;; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    t_allocationFailed = false;
    t_allocationsBeforeFailure = allowed;
    devices.BeginDriveScan();
    t_allocationsBeforeFailure = -1;
    const bool failed = t_allocationFailed;
    // With sdb gone, the drives as they are have D: alone; the scan's
    // reading still has E:.
    sysfs.Remove("sdb");
    EXPECT_EQ(devices.DriveType("E:\\"), failed ? DRIVE_NO_ROOT_DIR : DRIVE_REMOVABLE);
    devices.EndDriveScan();
    sysfs.Add("sdb", "1");
    EXPECT_EQ(OpenDescriptors(), before);
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 2) << "the reading allocates in its directory loop";
}

}  // namespace
}  // namespace pelk::platform::linux_backend
