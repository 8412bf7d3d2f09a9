// Describing a device for people: kind, USB ids, whether this build takes
// it, where it sits; without a command to the device and without touching
// the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connect/device_info.h"
#include "core_access.h"
#include "fixture.h"
#include "platform/device_names.h"

namespace pelk::test {
namespace {

using DeviceInfoTest = LibraryTest;

TEST_F(DeviceInfoTest, EachIdDescribedWithoutACommand) {
  Devices().AddDrive('E');
  Devices().AddDrive('C', emu::DriveKind::Fixed);
  AddSupportedScanner(0);
  Devices().AddScanner(3, static_cast<std::uint16_t>(g_SupportedScanners[0].dwVendorId),
                       static_cast<std::uint16_t>(g_SupportedScanners.back().dwProductId + 1));
  const struct {
    std::int32_t id;
    std::int32_t there;
    std::int32_t kind;
    std::int32_t supported;
    std::int32_t hasUsbIds;
    std::uint32_t productId;
    const char *location;
  } cases[] = {
      {5, 1, PELKUSB_EXT_KIND_DRIVE, 1, 0, 0, "sim:E:"},
      {256, 1, PELKUSB_EXT_KIND_STILL_IMAGE, 1, 1, g_SupportedScanners[0].dwProductId, "sim:USBSCAN0"},
      // Found by the enumeration all the same; the connect refuses it.
      {259, 1, PELKUSB_EXT_KIND_STILL_IMAGE, 0, 1, g_SupportedScanners.back().dwProductId + 1, "sim:USBSCAN3"},
      {3, 0, PELKUSB_EXT_KIND_NONE, 0, 0, 0, ""},     // a fixed disk is no drive of ours
      {6, 0, PELKUSB_EXT_KIND_NONE, 0, 0, 0, ""},     // no such letter
      {257, 0, PELKUSB_EXT_KIND_NONE, 0, 0, 0, ""},   // no such index
      {27, 0, PELKUSB_EXT_KIND_NONE, 0, 0, 0, ""},    // names no USBSCAN index
      {1256, 0, PELKUSB_EXT_KIND_NONE, 0, 0, 0, ""},  // past the enumeration's indices
      {0, 0, PELKUSB_EXT_KIND_NONE, 0, 0, 0, ""},
      {-1, 0, PELKUSB_EXT_KIND_NONE, 0, 0, 0, ""},
  };
  for (const auto &c : cases) {
    PelkUSB_Ext_DeviceInfo info;
    std::memset(&info, 0x5A, sizeof info);  // every field written, also on failure
    EXPECT_EQ(DescribeDevice(c.id, info), c.there) << c.id;
    EXPECT_EQ(info.nKind, c.kind) << c.id;
    EXPECT_EQ(info.bSupported, c.supported) << c.id;
    EXPECT_EQ(info.bHasUsbIds, c.hasUsbIds) << c.id;
    EXPECT_EQ(info.wVendorId, c.hasUsbIds ? g_SupportedScanners[0].dwVendorId : 0u) << c.id;
    EXPECT_EQ(info.wProductId, c.productId) << c.id;
    EXPECT_STREQ(info.szLocation, c.location) << c.id;
  }
  for (const sim::PlatformCall &call : Devices().Calls()) {
    EXPECT_NE(call.kind, sim::PlatformCall::Kind::PassThrough) << "a command was sent";
    EXPECT_NE(call.kind, sim::PlatformCall::Kind::WritePipe) << "a command was sent";
  }
  EXPECT_EQ(Devices().OpenDeviceHandles(), 0u) << "a described device was left open";
  EXPECT_EQ(Fields(Slots()[4]).m_hDisk, INVALID_HANDLE_VALUE) << "a slot was touched";
  EXPECT_EQ(Fields(Slots()[SCANNER_SLOT]).m_hDisk, INVALID_HANDLE_VALUE) << "a slot was touched";
}

TEST_F(DeviceInfoTest, LocationCutToFitItsField) {
  char buffer[5];
  EXPECT_EQ(platform::CopyLocation("/dev/sdb", buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "/dev");
  EXPECT_EQ(platform::CopyLocation("/dev/sdb", buffer, 0), 0u);
  EXPECT_EQ(platform::CopyLocation(nullptr, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
}  // namespace pelk::test
