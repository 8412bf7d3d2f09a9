// The shipped PelkUSB.dll, loaded the way an application loads it, on a
// machine with none of the maker's devices.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelkusb_dll.h"

namespace pelk::wintest {
namespace {

// A fresh load per test: the slots are built when the DLL loads and gone
// when it is freed.
class DllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(dll_.Load(&error)) << error;
  }
  PelkUsbDll dll_;
};

TEST_F(DllTest, TimeoutsRightAfterLoad) {
  for (std::int32_t id = 1; id <= 26; ++id) EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(id), 15u) << id;
  for (std::int32_t id : {27, 255, 256, 300, 1255, 100000, INT_MAX})
    EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(id), 15u) << id;
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(0), 0u);
}

TEST_F(DllTest, TimeoutSetReachesOneSlotAndAReloadRestoresIt) {
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutSet(3, 40), 1);
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(3), 40u);
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(4), 15u);
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutSet(1000, 7), 1);
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(27), 7u);

  dll_.Unload();
  std::string error;
  ASSERT_TRUE(dll_.Load(&error)) << error;
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(3), 15u);
  EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(27), 15u);
}

int32_t CountingCallback(void *context, int32_t) {
  ++*static_cast<int *>(context);
  return 1;
}

TEST_F(DllTest, NoDeviceIsFound) {
  int calls = 0;
  EXPECT_EQ(dll_.EnumAvailableDevice(&calls, CountingCallback), 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(dll_.GetFirstAvailableDevice(), 0);
}

TEST_F(DllTest, EnumerationRefusesNullPointers) {
  int calls = 0;
  EXPECT_EQ(dll_.EnumAvailableDevice(&calls, nullptr), 0);
  EXPECT_EQ(dll_.EnumAvailableDevice(nullptr, CountingCallback), 0);
  EXPECT_EQ(calls, 0);
}

// Every export that takes an id, called for one id.
struct IdCall {
  const char *name;
  std::function<std::int64_t(PelkUsbDll &, std::int32_t)> call;
};

std::vector<IdCall> IdCalls() {
  static std::uint8_t buffer[64];
  return {
      {"ConnectToDevice", [](PelkUsbDll &d, std::int32_t id) { return d.ConnectToDevice(id); }},
      {"ConnectIsAvailable", [](PelkUsbDll &d, std::int32_t id) { return d.ConnectIsAvailable(id); }},
      {"VenderCmd_GetData",
       [](PelkUsbDll &d, std::int32_t id) { return d.VenderCmd_GetData(id, 1, buffer, 16); }},
      {"VenderCmd_SetData",
       [](PelkUsbDll &d, std::int32_t id) { return d.VenderCmd_SetData(id, 1, buffer, 16); }},
      {"MemoryWrite", [](PelkUsbDll &d, std::int32_t id) { return d.MemoryWrite(id, 0x100, 16, buffer); }},
      {"MemoryRead", [](PelkUsbDll &d, std::int32_t id) { return d.MemoryRead(id, 0x100, 16, buffer); }},
      {"GetProcAddress", [](PelkUsbDll &d, std::int32_t id) { return d.GetProcAddress(id, "main"); }},
      {"Call", [](PelkUsbDll &d, std::int32_t id) { return d.Call(id, 0x1000, buffer, 16); }},
      {"Cfg_DeviceTimeOutGet", [](PelkUsbDll &d, std::int32_t id) { return d.Cfg_DeviceTimeOutGet(id); }},
      {"Cfg_DeviceTimeOutSet", [](PelkUsbDll &d, std::int32_t id) { return d.Cfg_DeviceTimeOutSet(id, 40); }},
  };
}

TEST_F(DllTest, IdsThatNameNoDeviceGiveZero) {
  for (std::int32_t id : {0, -1, -27, INT_MIN}) {
    for (const IdCall &c : IdCalls()) EXPECT_EQ(c.call(dll_, id), 0) << c.name << "(" << id << ")";
  }
  // No refused call reached a slot.
  for (std::int32_t id = 1; id <= 27; ++id) EXPECT_EQ(dll_.Cfg_DeviceTimeOutGet(id), 15u) << id;
}

TEST_F(DllTest, MissingDevicesFailEverywhere) {
  // 3 is C:, a fixed disk; 7 is G:, no drive; 27 names no USBSCAN index;
  // 256 and 1255 are the first and last scanner indices, none present.
  for (std::int32_t id : {3, 7, 27, 256, 1255}) {
    for (const IdCall &c : IdCalls()) {
      if (std::string(c.name).rfind("Cfg_", 0) == 0) continue;
      EXPECT_EQ(c.call(dll_, id), 0) << c.name << "(" << id << ")";
    }
  }
}

}  // namespace
}  // namespace pelk::wintest
