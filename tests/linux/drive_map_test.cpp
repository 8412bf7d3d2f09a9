// Drive letters from a sysfs tree and from PELKUSB_DRIVES.
#include <gtest/gtest.h>

#include <string>

#include "fake_sysfs.h"
#include "platform/linux/drive_map.h"

namespace pelk::platform::linux_backend {
namespace {

DriveMap Map(std::initializer_list<std::pair<char, std::string>> entries) {
  DriveMap map;
  for (const auto &[letter, node] : entries) map.nodes[static_cast<std::size_t>(letter - 'A')] = node;
  return map;
}

TEST(DriveMapSysfsTest, RemovableScsiDisksGetLettersFromDInKernelOrder) {
  test::FakeSysfs sysfs;
  sysfs.Add("sda", "0\n");      // the system disk
  sysfs.Add("sdc", "1\n");
  sysfs.Add("sdb", "1\n");
  sysfs.Add("sdaa", "1\n");     // after sdz in the kernel's order
  sysfs.Add("sr0", "1\n");      // a CD drive, not a SCSI disk
  sysfs.Add("mmcblk0", "1\n");  // not a SCSI disk
  sysfs.Add("loop0", "0\n");
  sysfs.Add("sdd", nullptr);    // no removable file: not removable
  sysfs.Add("sde", "10\n");     // not exactly 1
  EXPECT_EQ(DrivesFromSysfs(sysfs.Sys(), sysfs.Dev()),
            Map({{'D', sysfs.Node("sdb")}, {'E', sysfs.Node("sdc")}, {'F', sysfs.Node("sdaa")}}));
}

TEST(DriveMapSysfsTest, LettersEndAtZ) {
  test::FakeSysfs sysfs;
  // sda..sdz and sdaa..sdac: 29 removable disks for the 23 letters D..Z.
  for (char c = 'a'; c <= 'z'; ++c) sysfs.Add(std::string("sd") + c, "1");
  for (char c = 'a'; c <= 'c'; ++c) sysfs.Add(std::string("sda") + c, "1");
  const DriveMap map = DrivesFromSysfs(sysfs.Sys(), sysfs.Dev());
  EXPECT_EQ(map.NodeOf('D'), sysfs.Node("sda"));
  EXPECT_EQ(map.NodeOf('Z'), sysfs.Node("sdw"));
  for (char letter : {'A', 'B', 'C'}) EXPECT_EQ(map.NodeOf(letter), "") << letter;
}

TEST(DriveMapSysfsTest, NoSysfsNoDrives) {
  EXPECT_EQ(DrivesFromSysfs("/nonexistent-pelkusb-sysfs", "/dev"), DriveMap{});
}

// A drive node's USB ids: its MAJOR:MINOR link into the device tree, then
// the nearest folder above with idVendor and idProduct, as the kernel lays
// out a USB mass storage device (the disk under its SCSI host under the
// interface under the USB device).
TEST(DriveMapSysfsTest, UsbIdsOfTheDeviceANodeSitsOn) {
  test::FakeSysfs sysfs;
  namespace fs = std::filesystem;
  const fs::path sys = sysfs.Sys();
  const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  const fs::path disk = usb / "1-2:1.0/host4/target4:0:0/4:0:0:0/block/sdb";
  fs::create_directories(disk);
  fs::create_directories(usb / "1-2:1.0/host4/target4:0:0/4:0:0:0/scsi_generic/sg2");
  std::ofstream(usb / "idVendor") << "04b8\n";
  std::ofstream(usb / "idProduct") << "0142\n";
  fs::create_directories(sys / "dev/block");
  fs::create_directories(sys / "dev/char");
  fs::create_symlink(disk, sys / "dev/block/8:16");
  fs::create_symlink(usb / "1-2:1.0/host4/target4:0:0/4:0:0:0/scsi_generic/sg2", sys / "dev/char/21:2");
  // A disk on no USB device (a SATA disk) has none.
  const fs::path sata = sys / "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  fs::create_directories(sata);
  fs::create_symlink(sata, sys / "dev/block/8:0");

  const struct {
    bool block;
    unsigned major, minor;
    bool found;
  } cases[] = {{true, 8, 16, true}, {false, 21, 2, true}, {true, 8, 0, false}, {true, 8, 32, false},
               {false, 8, 16, false}};
  for (const auto &c : cases) {
    std::uint16_t vendorId = 0, productId = 0;
    EXPECT_EQ(UsbIdsInSysfs(sysfs.Sys(), c.block, c.major, c.minor, vendorId, productId), c.found)
        << c.major << ":" << c.minor;
    if (c.found) {
      EXPECT_EQ(vendorId, 0x04B8);
      EXPECT_EQ(productId, 0x0142);
    }
  }
}

TEST(DriveMapSettingTest, SoundSettingsGiveExactlyTheirLetters) {
  struct Case {
    const char *setting;
    DriveMap expected;
  };
  const Case cases[] = {
      {"E=/dev/sdb,F=/dev/sg2", Map({{'E', "/dev/sdb"}, {'F', "/dev/sg2"}})},
      {"e=/dev/sdb", Map({{'E', "/dev/sdb"}})},
      {"A=/dev/sg0,Z=/dev/sg9", Map({{'A', "/dev/sg0"}, {'Z', "/dev/sg9"}})},
      {"C=/dev/disk/by-id/usb-Maker_Scanner-0:0", Map({{'C', "/dev/disk/by-id/usb-Maker_Scanner-0:0"}})},
  };
  for (const Case &c : cases) {
    DriveMap map;
    std::string fault = "stale";
    EXPECT_TRUE(ParseDriveSetting(c.setting, map, fault)) << c.setting;
    EXPECT_EQ(fault, "") << c.setting;
    EXPECT_EQ(map, c.expected) << c.setting;
  }
}

TEST(DriveMapSettingTest, MalformedSettingsAreRefusedWithOneLineAndNoDrive) {
  struct Case {
    const char *setting;
    const char *fault;
  };
  const Case cases[] = {
      {"E", "PELKUSB_DRIVES: entry 1 \"E\": expected LETTER=/path"},
      {"E:/dev/sdb", "PELKUSB_DRIVES: entry 1 \"E:/dev/sdb\": expected LETTER=/path"},
      {"E=", "PELKUSB_DRIVES: entry 1 \"E=\": expected LETTER=/path"},
      {"EF=/dev/sdb", "PELKUSB_DRIVES: entry 1 \"EF=/dev/sdb\": expected LETTER=/path"},
      {"E=/dev/sdb,", "PELKUSB_DRIVES: entry 2 \"\": expected LETTER=/path"},
      {"E=/dev/sdb,,F=/dev/sdc", "PELKUSB_DRIVES: entry 2 \"\": expected LETTER=/path"},
      {"1=/dev/sdb", "PELKUSB_DRIVES: entry 1 \"1=/dev/sdb\": the drive letter must be A to Z"},
      {"E=dev/sdb", "PELKUSB_DRIVES: entry 1 \"E=dev/sdb\": the device node must be an absolute path"},
      {"E=/dev/sdb,F=/dev/sdc,e=/dev/sdd",
       "PELKUSB_DRIVES: entry 3 \"e=/dev/sdd\": drive E: is given twice"},
      {"E=/dev/sd\nb", "PELKUSB_DRIVES: entry 1 \"E=/dev/sd\\nb\": the device node holds a control character"},
      // The entry as given, a quote in it escaped so that the quotes around it still close it.
      {"\"=/dev/sdb", "PELKUSB_DRIVES: entry 1 \"\\\"=/dev/sdb\": the drive letter must be A to Z"},
  };
  for (const Case &c : cases) {
    DriveMap map = Map({{'D', "/dev/stale"}});
    std::string fault;
    EXPECT_FALSE(ParseDriveSetting(c.setting, map, fault)) << c.setting;
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(fault.find('\n'), std::string::npos);
    EXPECT_EQ(map, DriveMap{}) << c.setting;
  }
}

}  // namespace
}  // namespace pelk::platform::linux_backend
