// The Linux backend's drive requests on a sysfs tree of the test's own and
// on PELKUSB_DRIVES settings: the drive list and types the core reads, for
// every letter, and what opening a drive gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "PelkUSB.h"
#include "fake_sysfs.h"
#include "platform/linux/backend_trace.h"
#include "platform/linux/linux_platform.h"
#include "platform/trace_sink.h"
#include "transport/pass_through.h"
#include "world/world.h"

namespace pelk::platform::linux_backend {
namespace {

// What the drives explained, in the order they did.
std::string g_traced;
void Capture(const char *message) { g_traced += message; }

// The backend's trace taken by the test for its length.
class LinuxDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_traced.clear();
    RouteBackendTrace(&Capture);
  }
  void TearDown() override { RouteBackendTrace(nullptr); }
};

LinuxSettings On(const test::FakeSysfs &sysfs, std::optional<std::string> drives = std::nullopt) {
  LinuxSettings settings;
  settings.sysfsRoot = sysfs.Sys();
  settings.devRoot = sysfs.Dev();
  settings.drives = std::move(drives);
  return settings;
}

// The backend's lines for a node that refused SG_IO (a plain file, not a
// SCSI device) and for a node that is missing.
std::string Refused(const test::FakeSysfs &sysfs, const char *name) {
  return "[SG_IO] " + sysfs.Node(name) + ": ioctl failed: errno " + std::to_string(ENOTTY) + " (" +
         std::strerror(ENOTTY) + ")\n";
}
std::string Missing(const test::FakeSysfs &sysfs, const char *name) {
  return "[SG_IO] open " + sysfs.Node(name) + " failed: errno " + std::to_string(ENOENT) + " (" +
         std::strerror(ENOENT) + ")\n";
}

std::string DriveStrings(IDeviceAccess &devices) {
  char buffer[128];
  const std::uint32_t length = devices.LogicalDriveStrings(sizeof buffer, buffer);
  return std::string(buffer, length);
}

// The types of all 26 letters, '.' for no root and 'R' for removable.
std::string Types(IDeviceAccess &devices) {
  std::string types;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const char root[] = {letter, ':', '\\', '\0'};
    const std::uint32_t type = devices.DriveType(root);
    types += type == DRIVE_REMOVABLE ? 'R' : type == DRIVE_NO_ROOT_DIR ? '.' : '?';
  }
  return types;
}

TEST_F(LinuxDrivesTest, AutomaticLettersAnswerTheDriveListAndTypes) {
  test::FakeSysfs sysfs;
  sysfs.Add("sda", "0");
  sysfs.Add("sdb", "1");
  sysfs.Add("sdc", "1");
  LinuxDevices devices(On(sysfs));
  EXPECT_EQ(DriveStrings(devices), std::string("D:\\\0E:\\\0", 8));
  EXPECT_EQ(Types(devices), "...RR.....................");
  EXPECT_EQ(devices.DriveType("e:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(devices.DriveType("E:"), DRIVE_REMOVABLE);
  EXPECT_EQ(devices.DriveType("E:\\x"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(devices.DriveType(nullptr), DRIVE_NO_ROOT_DIR);
}

TEST_F(LinuxDrivesTest, ADrivePluggedInIsSeenByTheNextQuestion) {
  test::FakeSysfs sysfs;
  LinuxDevices devices(On(sysfs));
  EXPECT_EQ(DriveStrings(devices), "");
  sysfs.Add("sdb", "1");
  EXPECT_EQ(DriveStrings(devices), std::string("D:\\\0", 4));
}

TEST_F(LinuxDrivesTest, TheSettingReplacesTheAutomaticListForAllLetters) {
  test::FakeSysfs sysfs;
  sysfs.Add("sdb", "1");
  LinuxDevices devices(On(sysfs, "A=/dev/sg0,F=/dev/sg2,Z=/dev/sg9"));
  EXPECT_EQ(devices.DriveSettingFault(), "");
  EXPECT_EQ(DriveStrings(devices), std::string("A:\\\0F:\\\0Z:\\\0", 12));
  EXPECT_EQ(Types(devices), "R....R...................R");
}

TEST_F(LinuxDrivesTest, AMalformedSettingLeavesNoDriveAtAll) {
  test::FakeSysfs sysfs;
  sysfs.Add("sdb", "1");
  LinuxDevices devices(On(sysfs, "E=/dev/sdb,F"));
  EXPECT_EQ(devices.DriveSettingFault(), "PELKUSB_DRIVES: entry 2 \"F\": expected LETTER=/path");
  EXPECT_EQ(DriveStrings(devices), "");
  EXPECT_EQ(Types(devices), "..........................");
  EXPECT_EQ(devices.OpenDevice("\\\\.\\E:"), INVALID_HANDLE_VALUE);
}

TEST_F(LinuxDrivesTest, AListThatDoesNotFitLeavesAnEmptyListAndItsLength) {
  test::FakeSysfs sysfs;
  LinuxDevices devices(On(sysfs, "D=/dev/sg0,E=/dev/sg1"));
  char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(devices.LogicalDriveStrings(8, buffer), 8u);  // needs 9 with the final zero
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(devices.LogicalDriveStrings(0, nullptr), 8u);
  char fits[9];
  EXPECT_EQ(devices.LogicalDriveStrings(9, fits), 8u);
  EXPECT_EQ(std::string(fits, 9), std::string("D:\\\0E:\\\0\0", 9));
}

TEST_F(LinuxDrivesTest, OpeningADriveOpensItsNodeAndOnlyMappedLetters) {
  test::FakeSysfs sysfs;
  sysfs.Add("sdb", "1");
  LinuxDevices devices(On(sysfs));
  const HANDLE drive = devices.OpenDevice("\\\\.\\D:");
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(devices.OpenDevice("\\\\.\\E:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(devices.OpenDevice("\\\\.\\D"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(devices.OpenDevice("D:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(devices.OpenDevice(""), INVALID_HANDLE_VALUE);

  // A node that is not a SCSI device: the kernel refuses SG_IO, and the
  // request fails without touching the record.
  std::uint8_t data[4] = {};
  PASS_THROUGH_REQUEST record;
  FillPassThroughRequest(record, CDB{0xC5, 7}, DIRECTION_IN, data, 4, 15);
  record.sptd.ScsiStatus = 0xEE;
  EXPECT_EQ(devices.PassThroughDirect(drive, &record), 0);
  EXPECT_EQ(record.sptd.ScsiStatus, 0xEE);
  EXPECT_EQ(g_traced, Refused(sysfs, "sdb"));
  EXPECT_EQ(devices.PassThroughDirect(drive, nullptr), 0);

  // Requests of a still-image device fail on a drive, as on Windows.
  std::uint8_t descriptor[8] = {};
  EXPECT_EQ(devices.GetDeviceDescriptor(drive, descriptor), 0);
  std::uint32_t moved = 99;
  EXPECT_EQ(devices.WritePipe(drive, data, 4, &moved), 0);
  EXPECT_EQ(moved, 0u);
  moved = 99;
  EXPECT_EQ(devices.ReadPipe(drive, data, 4, &moved), 0);
  EXPECT_EQ(moved, 0u);
  devices.CloseDevice(drive);
}

TEST_F(LinuxDrivesTest, AMappedNodeThatIsMissingDoesNotOpen) {
  test::FakeSysfs sysfs;
  LinuxDevices devices(On(sysfs, "E=" + sysfs.Node("sdq")));
  EXPECT_EQ(devices.DriveType("E:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(devices.OpenDevice("\\\\.\\E:"), INVALID_HANDLE_VALUE);
  // The OS's reason goes to the trace: a missing node, or a user outside
  // group disk, is told apart there.
  EXPECT_EQ(g_traced, Missing(sysfs, "sdq"));
}

std::string LocationOf(IDeviceAccess &devices, const char *path) {
  const HANDLE drive = devices.OpenDevice(path);
  if (drive == INVALID_HANDLE_VALUE) return "";
  char location[256];
  devices.DeviceLocation(drive, location, sizeof location);
  devices.CloseDevice(drive);
  return location;
}

// A scan's questions answer from the drives as they were at its start; a
// scan inside it reads afresh and gives the outer one its reading back; the
// end of the scan lets the next question see the drives as they are.
TEST_F(LinuxDrivesTest, AScanAnswersFromOneReading) {
  test::FakeSysfs sysfs;
  sysfs.Add("sdb", "1");
  sysfs.Add("sdd", "1");
  LinuxDevices devices(On(sysfs));
  devices.BeginDriveScan();
  sysfs.Add("sdc", "1");
  EXPECT_EQ(DriveStrings(devices), std::string("D:\\\0E:\\\0", 8));
  EXPECT_EQ(Types(devices), "...RR.....................");
  EXPECT_EQ(LocationOf(devices, "\\\\.\\E:"), sysfs.Node("sdd"));

  devices.BeginDriveScan();
  EXPECT_EQ(Types(devices), "...RRR....................");
  EXPECT_EQ(LocationOf(devices, "\\\\.\\E:"), sysfs.Node("sdc"));
  devices.EndDriveScan();

  EXPECT_EQ(LocationOf(devices, "\\\\.\\E:"), sysfs.Node("sdd"));
  LinuxDevices other(On(sysfs));
  EXPECT_EQ(Types(other), "...RRR....................") << "a scan is its own platform's";
  std::thread([&] { EXPECT_EQ(Types(devices), "...RRR....................") << "and its own thread's"; }).join();
  devices.EndDriveScan();
  EXPECT_EQ(Types(devices), "...RRR....................");
  EXPECT_EQ(LocationOf(devices, "\\\\.\\F:"), sysfs.Node("sdd"));
}

// A drive plugged in or out while the library enumerates, between its
// reading of the drive list and its questions about each letter: the
// letters the list named keep the drives they named then, through the
// exports on the backend. What the enumeration did shows in its trace: the
// letter it asks about, then the node it opened and sent the identify to
// (a plain file: SG_IO is refused, and the backend says so).
struct ChangingDrives {
  test::FakeSysfs *sysfs;
  void (*change)(test::FakeSysfs &);
  bool changed = false;
  std::string seen;  // the letters asked about and the nodes sent to
};

void WatchEnumeration(void *context, const char *message) {
  ChangingDrives &drives = *static_cast<ChangingDrives *>(context);
  const std::string line = message;
  if (line.rfind("sDrivePath=", 0) == 0 || line.rfind("[SG_IO] ", 0) == 0) drives.seen += line;
  if (line.rfind("sDrivePath=", 0) == 0 && !drives.changed) {
    drives.change(*drives.sysfs);
    drives.changed = true;
  }
}

TEST(LinuxDriveScanTest, ADriveChangedPartWayThroughAnEnumerationMovesNoLetter) {
  // D: is sdb and E: is sdd when the list is read.
  struct Case {
    const char *what;
    void (*change)(test::FakeSysfs &);
    bool sdbThere;  // D:'s drive is still there to open
  };
  const Case cases[] = {
      {"sdc plugged in: it would take E: and push sdd to F:", [](test::FakeSysfs &sysfs) { sysfs.Add("sdc", "1"); },
       true},
      {"sdb unplugged: sdd would take D: and leave E: empty", [](test::FakeSysfs &sysfs) { sysfs.Remove("sdb"); },
       false},
  };
  for (const Case &c : cases) {
    test::FakeSysfs sysfs;
    sysfs.Add("sdb", "1");
    sysfs.Add("sdd", "1");
    LinuxSettings settings;
    settings.sysfsRoot = sysfs.Sys();
    settings.devRoot = sysfs.Dev();
    LinuxDevices devices(settings);
    ChangingDrives drives{&sysfs, c.change, false, {}};
    platform::Install(&devices, nullptr);
    SetTraceHook(&drives, &WatchEnumeration);
    int context = 0;
    EXPECT_EQ(PelkUSB_EnumAvailableDevice(&context, [](void *, std::int32_t) { return 1; }), 1);
    SetTraceHook(nullptr, nullptr);
    platform::Install(nullptr, nullptr);
    EXPECT_EQ(drives.seen, "sDrivePath=D:\\\n" + (c.sdbThere ? Refused(sysfs, "sdb") : Missing(sysfs, "sdb")) +
                               "sDrivePath=E:\\\n" + Refused(sysfs, "sdd"))
        << c.what;
  }
}

}  // namespace
}  // namespace pelk::platform::linux_backend
