// The library frame: the slots as loading leaves them, how a device id picks
// a slot, the guards and trace lines of the exports, the per-slot timeout and
// what the slots close when they are destroyed.
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "connect/enumerate.h"
#include "connect/supported_scanners.h"
#include "core_access.h"
#include "fixture.h"

namespace pelk::test {
namespace {

using sim::PlatformCall;
using Kind = PlatformCall::Kind;

// Drives the exports by device id and then judges them from two sides: the fields of the slots and
// the calls the simulated platform recorded. Ids 1 to 26 reach slots 0 to 25, ids from 27 up share
// slot 26, and zero or negative ids reach none. Tests copy the slots into SlotState values before
// a call and compare them afterwards, which shows side effects that a return value would hide.
// Where devices are connected first, the recorded calls are cleared before the step under test, so
// the setup does not count.
struct SlotState {
  std::int32_t cDevice;
  HANDLE hDisk;
  HANDLE hService;
  std::uint32_t dwTimeOut;
  std::int32_t bAvailable;
  bool operator==(const SlotState &o) const {
    return cDevice == o.cDevice && hDisk == o.hDisk && hService == o.hService &&
           dwTimeOut == o.dwTimeOut && bAvailable == o.bAvailable;
  }
};

// The result holds copies, so a snapshot stays as it was while the slots change.
std::array<SlotState, DEVICE_SLOT_COUNT> SnapshotSlots() {
  std::array<SlotState, DEVICE_SLOT_COUNT> states{};
  for (std::int32_t k = 0; k < DEVICE_SLOT_COUNT; ++k) {
    const CPelkUSB &slot = Slots()[k];
    const auto fields = Fields(slot);
    // The values are matched to SlotState by position. Swapping the two handles here would still
    // compile, so keep this order in step with the struct.
    states[k] = {fields.m_cDevice, fields.m_hDisk, fields.m_hService, fields.m_dwTimeOut, fields.m_bAvailable};
  }
  return states;
}

// Trace output is recorded in the same list as device and event calls. Dropping it lets a test
// claim that nothing was sent even where an export writes a line before it refuses.
std::vector<PlatformCall> CallsOtherThanTrace(const std::vector<PlatformCall> &calls) {
  std::vector<PlatformCall> rest;
  for (const PlatformCall &call : calls)
    if (call.kind != Kind::Trace) rest.push_back(call);
  return rest;
}

class FrameTest : public LibraryTest {
 protected:
  // A removable drive and a supported scanner, both connected, so that a
  // call that wrongly reaches a slot has a device to talk to.
  void ConnectDriveAAndScanner() {
    Devices().AddDrive('A');
    AddSupportedScanner(0);
    // Id 1 fills slot 0 and id 256 fills slot 26, one of each kind. A failed ASSERT returns from
    // this helper alone, and the calling test would carry on.
    ASSERT_EQ(PelkUSB_ConnectToDevice(1), 1);
    ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
    sim_.ClearCalls();
    System().ClearTraces();
  }
};

TEST_F(FrameTest, SlotsAfterConstruction) {
  for (std::int32_t k = 0; k < DEVICE_SLOT_COUNT; ++k) {
    SCOPED_TRACE("slot " + std::to_string(k));
    const CPelkUSB &slot = Slots()[k];
    EXPECT_EQ(Fields(slot).m_cDevice, 0x20);
    // The two handles mark "nothing held" differently: INVALID_HANDLE_VALUE for the device, null
    // for the event. A test for one does not work for the other.
    EXPECT_EQ(Fields(slot).m_hDisk, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Fields(slot).m_hService, nullptr);
    EXPECT_EQ(Fields(slot).m_dwTimeOut, 15u);
    EXPECT_EQ(Fields(slot).m_bAvailable, 1);
  }
}

TEST_F(FrameTest, MembersInDeclarationOrder) {
  const CPelkUSB &slot = Slots()[0];
  // The members have different types, so their addresses are compared as integers. This checks the
  // order and not exact offsets, which leaves room for padding around the handles.
  const auto at = [](const void *p) { return reinterpret_cast<std::uintptr_t>(p); };
  EXPECT_LT(at(&Fields(slot).m_cDevice), at(&Fields(slot).m_hDisk));
  EXPECT_LT(at(&Fields(slot).m_hDisk), at(&Fields(slot).m_hService));
  EXPECT_LT(at(&Fields(slot).m_hService), at(&Fields(slot).m_dwTimeOut));
  EXPECT_LT(at(&Fields(slot).m_dwTimeOut), at(&Fields(slot).m_bAvailable));
  static_assert(sizeof(Fields(slot).m_cDevice) == 4 && sizeof(Fields(slot).m_dwTimeOut) == 4 &&
                    sizeof(Fields(slot).m_bAvailable) == 4,
                "the slot's numbers are 32-bit");
  static_assert(std::has_virtual_destructor_v<CPelkUSB>, "the destructor is the one virtual member");
}

struct DispatchCase {
  std::int32_t id;
  std::int32_t slot;            // -1: none
  const char *connectFirstCall;  // what ConnectToDevice asks the platform first, or nullptr
};

// The slot an id reaches, seen through the timeout and through what a
// connect on that id asks the platform for (no devices are present).
TEST_F(FrameTest, DispatchTable) {
  // A drive id maps to slot id - 1 and to the letter at that position, so 26 gives slot 25 and Z.
  // A scanner path carries id - 256: 1000 gives 744, and 27 gives -229, since ids 27 to 255 go to
  // the scanner slot too, with a negative number.
  const DispatchCase cases[] = {
      {1, 0, "A:\\"},
      {2, 1, "B:\\"},
      {26, 25, "Z:\\"},
      {27, 26, "\\\\.\\USBSCAN-229"},
      {256, 26, "\\\\.\\USBSCAN0"},
      {1000, 26, "\\\\.\\USBSCAN744"},
      {1255, 26, "\\\\.\\USBSCAN999"},
      {INT32_MAX, 26, "\\\\.\\USBSCAN2147483391"},
      {0, -1, nullptr},
      {-1, -1, nullptr},
      {-26, -1, nullptr},
      {INT32_MIN, -1, nullptr},
  };
  for (const DispatchCase &c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id));
    ResetLibraryState();
    sim_.ClearCalls();
    const auto before = SnapshotSlots();

    // 77 differs from the initial 15, so the loop below can tell which slot was written, and that
    // no neighbour was.
    EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(c.id, 77), c.slot >= 0 ? 1 : 0);
    EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(c.id), c.slot >= 0 ? 77u : 0u);
    for (std::int32_t k = 0; k < DEVICE_SLOT_COUNT; ++k) {
      EXPECT_EQ(Fields(Slots()[k]).m_dwTimeOut, k == c.slot ? 77u : 15u) << "slot " << k;
    }

    // With no device present the connect must fail, but the first thing it asks the platform for
    // still reveals which path the id was turned into.
    EXPECT_EQ(PelkUSB_ConnectToDevice(c.id), 0);
    const auto calls = CallsOtherThanTrace(sim_.Calls());
    if (c.connectFirstCall == nullptr) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front().text, c.connectFirstCall);
    }
    auto after = SnapshotSlots();
    // The setter's 77 is put back in the copy only. The comparison then covers the remaining
    // fields and shows that the failed connect left no handle behind.
    if (c.slot >= 0) after[c.slot].dwTimeOut = 15;
    EXPECT_TRUE(after == before);
  }
}

// The 64-bit result holds signed and unsigned 32-bit answers without wrapping, so one comparison
// with 0 serves the whole table.
struct ExportCall {
  const char *name;
  std::function<std::int64_t(std::int32_t id, void *buffer)> call;
};

// The names are also keys: two tests compare them to make exceptions for exports that write trace
// lines, so renaming an entry changes what those tests expect. The length of 16 matches the
// buffers the callers pass and must not exceed them.
std::vector<ExportCall> ExportsTakingAnId() {
  return {
      {"ConnectToDevice", [](std::int32_t id, void *) { return PelkUSB_ConnectToDevice(id); }},
      {"ConnectIsAvailable", [](std::int32_t id, void *) { return PelkUSB_ConnectIsAvailable(id); }},
      {"VenderCmd_GetData",
       [](std::int32_t id, void *b) { return PelkUSB_VenderCmd_GetData(id, 0x11, b, 16); }},
      {"VenderCmd_SetData",
       [](std::int32_t id, void *b) { return PelkUSB_VenderCmd_SetData(id, 0x11, b, 16); }},
      {"MemoryWrite", [](std::int32_t id, void *b) { return PelkUSB_MemoryWrite(id, 0x100, 16, b); }},
      {"MemoryRead", [](std::int32_t id, void *b) { return PelkUSB_MemoryRead(id, 0x100, 16, b); }},
      {"GetProcAddress", [](std::int32_t id, void *) { return PelkUSB_GetProcAddress(id, "echo"); }},
      {"Call", [](std::int32_t id, void *b) { return PelkUSB_Call(id, 0x100000, b, 16); }},
      {"Cfg_DeviceTimeOutGet", [](std::int32_t id, void *) { return PelkUSB_Cfg_DeviceTimeOutGet(id); }},
      {"Cfg_DeviceTimeOutSet",
       [](std::int32_t id, void *) { return PelkUSB_Cfg_DeviceTimeOutSet(id, 40); }},
  };
}

TEST_F(FrameTest, IdZeroAnswersZeroAndSendsNothing) {
  ConnectDriveAAndScanner();
  const auto before = SnapshotSlots();
  for (const ExportCall &e : ExportsTakingAnId()) {
    SCOPED_TRACE(e.name);
    sim_.ClearCalls();
    System().ClearTraces();
    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(e.call(0, buffer.data()), 0);
    EXPECT_TRUE(CallsOtherThanTrace(sim_.Calls()).empty());
    // This export writes its line before it looks at the id, so even a refused call leaves one
    // trace.
    if (std::string(e.name) == "VenderCmd_GetData") {
      EXPECT_EQ(Traces(), std::vector<std::string>{"PelkUSB_VenderCmd_GetData,hDevice=0,dwBytes=16\n"});
    } else {
      EXPECT_TRUE(Traces().empty());
    }
    // A result of 0 is not enough here: the timeout setter in the list would store 40, and only
    // the unchanged slots prove that it did not.
    EXPECT_TRUE(SnapshotSlots() == before);
  }
}

TEST_F(FrameTest, NegativeIdsReachNoSlot) {
  ConnectDriveAAndScanner();
  const auto before = SnapshotSlots();
  // The values -27 and -256 mirror the positive ids where scanner handling begins. INT32_MIN is
  // the limit at which even id - 1 would overflow, so the refusal has to come before such
  // arithmetic.
  for (std::int32_t id : {-1, -2, -27, -256, INT32_MIN}) {
    for (const ExportCall &e : ExportsTakingAnId()) {
      SCOPED_TRACE(std::string(e.name) + " id " + std::to_string(id));
      sim_.ClearCalls();
      std::array<std::uint8_t, 16> buffer{};
      EXPECT_EQ(e.call(id, buffer.data()), 0);
      EXPECT_TRUE(CallsOtherThanTrace(sim_.Calls()).empty());
      EXPECT_TRUE(SnapshotSlots() == before);
    }
  }
}

TEST_F(FrameTest, TimeoutsStartAtFifteenForEveryId) {
  for (std::int32_t id = 1; id <= 26; ++id) EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(id), 15u) << id;
  for (std::int32_t id : {27, 255, 256, 300, 1000, 1255, INT32_MAX})
    EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(id), 15u) << id;
  // The list is not filtered, so this rules out trace lines as well as device calls.
  EXPECT_TRUE(sim_.Calls().empty());
}

TEST_F(FrameTest, TimeoutSetChangesOneSlotOnly) {
  EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(3, 40), 1);
  EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(3), 40u);
  // Running on to 30 takes in ids 27 to 30, which reach the scanner slot.
  for (std::int32_t id = 1; id <= 30; ++id) {
    if (id == 3) continue;
    EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(id), 15u) << id;
  }
  EXPECT_EQ(Fields(Slots()[2]).m_dwTimeOut, 40u);
  EXPECT_TRUE(sim_.Calls().empty());
}

TEST_F(FrameTest, ScannerIdsShareOneTimeout) {
  const std::int32_t ids[] = {27, 256, 1000};
  std::uint32_t value = 100;
  for (std::int32_t setter : ids) {
    // A new value for each setter, 101 to 103, keeps a value left from the previous round from
    // passing as this one.
    ++value;
    EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(setter, value), 1);
    for (std::int32_t reader : ids) EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(reader), value) << setter << "->" << reader;
    EXPECT_EQ(Fields(Slots()[26]).m_dwTimeOut, value);
    // Id 26 is the last drive id and sits in slot 25, right beside the shared slot, so a boundary
    // off by one would show here.
    EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(26), 15u);
  }
}

TEST_F(FrameTest, TimeoutIdZeroAndValueZero) {
  EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(0, 40), 0);
  EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(0), 0u);
  for (std::int32_t k = 0; k < DEVICE_SLOT_COUNT; ++k) EXPECT_EQ(Fields(Slots()[k]).m_dwTimeOut, 15u) << k;

  // Every value is taken, 0 and the largest included, connected or not.
  for (std::uint32_t value : {0u, 1u, 0xFFFFFFFFu}) {
    // A stored 0 reads back exactly like the 0 given for an id without a slot, so a caller needs
    // the setter's result to tell the two apart.
    EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(5, value), 1);
    EXPECT_EQ(PelkUSB_Cfg_DeviceTimeOutGet(5), value);
  }
}

TEST_F(FrameTest, ConnectTraceLineAfterTheIdZeroTest) {
  EXPECT_EQ(PelkUSB_ConnectToDevice(0), 0);
  EXPECT_TRUE(Traces().empty());

  EXPECT_EQ(PelkUSB_ConnectToDevice(7), 0);
  EXPECT_EQ(PelkUSB_ConnectToDevice(300), 0);
  EXPECT_EQ(Traces(), (std::vector<std::string>{"PelkUSB_ConnectToDevice,hDevice=7\n",
                                                "PelkUSB_ConnectToDevice,hDevice=300\n"}));
  // The line is written before the slot is worked on.
  const auto calls = sim_.Calls();
  ASSERT_FALSE(calls.empty());
  // Traces and device calls share one list in the order they happened, which is what makes this
  // order visible.
  EXPECT_EQ(calls.front().kind, Kind::Trace);
}

TEST_F(FrameTest, GetDataTraceLineBeforeAnyTest) {
  struct Case {
    std::int32_t id;
    std::uint32_t dwBytes;
    const char *line;
  };
  // The count is printed as a signed number, so 0xFFFFFFFF appears as -1. Some rows claim far more
  // than the 16-byte buffer holds, which works because the calls are refused: ids 0 and -5 have no
  // slot, and 1000 reaches a slot that is not connected.
  const Case cases[] = {
      {0, 16, "PelkUSB_VenderCmd_GetData,hDevice=0,dwBytes=16\n"},
      {0, 0, "PelkUSB_VenderCmd_GetData,hDevice=0,dwBytes=0\n"},
      {-5, 70000, "PelkUSB_VenderCmd_GetData,hDevice=-5,dwBytes=70000\n"},
      {1000, 0xFFFFFFFFu, "PelkUSB_VenderCmd_GetData,hDevice=1000,dwBytes=-1\n"},
  };
  for (const Case &c : cases) {
    System().ClearTraces();
    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(PelkUSB_VenderCmd_GetData(c.id, 1, buffer.data(), c.dwBytes), 0);
    const auto traces = Traces();
    ASSERT_FALSE(traces.empty()) << c.line;
    // Only the first line is compared, as further lines may follow from deeper in the call.
    EXPECT_EQ(traces.front(), c.line);
  }
}

TEST_F(FrameTest, OtherExportsWriteNoTraceOfTheirOwn) {
  // With no device connected every member refuses; the only lines are the
  // transport's guard lines, never an export's own.
  std::array<std::uint8_t, 16> buffer{};
  for (const ExportCall &e : ExportsTakingAnId()) {
    const std::string name = e.name;
    if (name == "ConnectToDevice" || name == "VenderCmd_GetData") continue;
    SCOPED_TRACE(name);
    System().ClearTraces();
    e.call(5, buffer.data());
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the line
    // begins with the prefix.
    for (const std::string &line : Traces()) EXPECT_NE(line.rfind("PelkUSB_", 0), 0u) << line;
  }
}

// The context must point to an int, since the cast cannot check it.
std::int32_t CountingCallback(void *pContext, std::int32_t) {
  ++*static_cast<int *>(pContext);
  return 1;
}

TEST_F(FrameTest, EnumerationRefusesNullPointers) {
  Devices().AddDrive('E');
  int found = 0;
  struct Case {
    void *context;
    PelkUSB_EnumCallback callback;
  };
  // A drive is present, so a missing null check would have something to find and would show up as
  // recorded calls.
  for (const Case &c : {Case{nullptr, CountingCallback}, Case{&found, nullptr}, Case{nullptr, nullptr}}) {
    sim_.ClearCalls();
    EXPECT_EQ(PelkUSB_EnumAvailableDevice(c.context, c.callback), 0);
    EXPECT_TRUE(sim_.Calls().empty());
  }
  EXPECT_EQ(found, 0);

  // The same device is found once both pointers are given.
  EXPECT_EQ(PelkUSB_EnumAvailableDevice(&found, CountingCallback), 1);
  EXPECT_EQ(found, 1);
}

TEST_F(FrameTest, ProcAddressAndCallRefuseNullPointers) {
  ConnectDriveAAndScanner();
  // One connected drive and one connected scanner: an empty call list then means that the null
  // pointer was refused, not that a device was lacking.
  for (std::int32_t id : {1, 256}) {
    SCOPED_TRACE(id);
    sim_.ClearCalls();
    EXPECT_EQ(PelkUSB_GetProcAddress(id, nullptr), 0u);
    EXPECT_EQ(PelkUSB_Call(id, 0x100000, nullptr, 16), 0);
    EXPECT_TRUE(CallsOtherThanTrace(sim_.Calls()).empty());
    EXPECT_TRUE(Traces().empty());
  }
}

// ResetLibraryState runs the destructors as unloading does: slot 26 down to
// slot 0, each closing its device handle and then its event handle.
TEST_F(FrameTest, DestructionClosesWhatEachSlotHolds) {
  Devices().AddDrive('A');
  Devices().AddDrive('E');
  AddSupportedScanner(3);
  ASSERT_EQ(PelkUSB_ConnectToDevice(1), 1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
  // Id 259 asks for scanner 259 - 256 = 3, the index added above, and lands in slot 26.
  ASSERT_EQ(PelkUSB_ConnectToDevice(259), 1);
  // The handles are copied now because the reset replaces the slots, and the expected list needs
  // the old values.
  const HANDLE diskA = Fields(Slots()[0]).m_hDisk, eventA = Fields(Slots()[0]).m_hService;
  const HANDLE diskE = Fields(Slots()[4]).m_hDisk, eventE = Fields(Slots()[4]).m_hService;
  const HANDLE diskScanner = Fields(Slots()[26]).m_hDisk, eventScanner = Fields(Slots()[26]).m_hService;
  for (HANDLE h : {eventA, eventE, eventScanner}) ASSERT_NE(h, nullptr);

  sim_.ClearCalls();
  ResetLibraryState();

  const std::vector<std::pair<Kind, HANDLE>> expected = {
      {Kind::CloseDevice, diskScanner}, {Kind::CloseEvent, eventScanner},
      {Kind::CloseDevice, diskE},       {Kind::CloseEvent, eventE},
      {Kind::CloseDevice, diskA},       {Kind::CloseEvent, eventA},
  };
  std::vector<std::pair<Kind, HANDLE>> closes;
  // No kind is filtered out, so an extra call of any sort during destruction makes the comparison
  // fail.
  for (const PlatformCall &call : sim_.Calls()) closes.emplace_back(call.kind, call.handle);
  EXPECT_EQ(closes, expected);
  EXPECT_EQ(Devices().OpenDeviceHandles(), 0u);
  EXPECT_EQ(System().OpenEventHandles(), 0u);
  EXPECT_FALSE(System().EventExists("PELKUSB_EVENT_E"));

  // The fresh slots hold nothing: a second unload closes nothing.
  sim_.ClearCalls();
  ResetLibraryState();
  EXPECT_TRUE(sim_.Calls().empty());
}

TEST_F(FrameTest, DestructionClosesOnlyTheHandleThatIsHeld) {
  // Slot 6: an event but no device, after a Reconnect that found nothing.
  Devices().AddDrive('G');
  ASSERT_EQ(PelkUSB_ConnectToDevice(7), 1);
  Devices().RemoveDrive('G');
  // The reconnect gives up the device handle but keeps the event, which leaves the slot half
  // filled.
  ASSERT_EQ(Slots()[6].Reconnect(), 0);
  const HANDLE eventG = Fields(Slots()[6]).m_hService;
  ASSERT_EQ(Fields(Slots()[6]).m_hDisk, INVALID_HANDLE_VALUE);
  ASSERT_NE(eventG, nullptr);

  // Slot 4: a volume opened whose identify transfer failed, no event.
  Devices().AddDrive('E');
  Devices().FailPassThrough(1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 0);
  const HANDLE diskE = Fields(Slots()[4]).m_hDisk;
  // The connect answered 0, yet the opened handle stays in the slot. The destructor must therefore
  // go by the handle and not by whether connecting succeeded.
  ASSERT_NE(diskE, INVALID_HANDLE_VALUE);
  ASSERT_EQ(Fields(Slots()[4]).m_hService, nullptr);

  sim_.ClearCalls();
  ResetLibraryState();
  // Slot 6 is destroyed before slot 4, so the event comes first. The handle that each slot lacks
  // must bring no close call.
  const std::vector<std::pair<Kind, HANDLE>> expected = {{Kind::CloseEvent, eventG},
                                                         {Kind::CloseDevice, diskE}};
  std::vector<std::pair<Kind, HANDLE>> closes;
  for (const PlatformCall &call : sim_.Calls()) closes.emplace_back(call.kind, call.handle);
  EXPECT_EQ(closes, expected);
}

}  // namespace
}  // namespace pelk::test
