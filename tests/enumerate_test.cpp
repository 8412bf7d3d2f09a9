// Enumeration: the scanner scan over every USBSCAN index, the drive scan
// with its own identify request, the callback and its go-on answer, and what
// PelkUSB_GetFirstAvailableDevice makes of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "connect/enumerate.h"
#include "connect/supported_scanners.h"
#include "core_access.h"
#include "fixture.h"

namespace pelk::test {
namespace {

using Kind = sim::PlatformCall::Kind;
using Ids = std::vector<std::int32_t>;

const char kBroken[] = "[MsdcPelkHost] fpUserEnumCallback is broken!\r\n";

// The caller's side: every id reported, the context it came with, and the
// answer to give per id (1 unless scripted).
struct Listener {
  Ids seen;
  std::vector<void *> contexts;
  std::map<std::int32_t, std::int32_t> answers;

  static std::int32_t Callback(void *pContext, std::int32_t hDevice) {
    auto *self = static_cast<Listener *>(pContext);
    self->seen.push_back(hDevice);
    self->contexts.push_back(pContext);
    const auto scripted = self->answers.find(hDevice);
    return scripted != self->answers.end() ? scripted->second : 1;
  }
};

class EnumerateTest : public LibraryTest {
 protected:
  emu::DriveDevice &AddPelkDrive(char letter) { return Devices().AddDrive(letter); }

  std::int32_t Enumerate() { return PelkUSB_EnumAvailableDevice(&listener_, &Listener::Callback); }

  std::vector<std::string> CallTexts(Kind kind) {
    std::vector<std::string> texts;
    for (const auto &call : sim_.Calls())
      if (call.kind == kind) texts.push_back(call.text);
    return texts;
  }
  int CountTrace(const std::string &line) {
    int n = 0;
    for (const auto &trace : Traces()) n += trace == line ? 1 : 0;
    return n;
  }
  bool Traced(const std::string &line) { return CountTrace(line) > 0; }
  bool Opened(const std::string &path) {
    for (const auto &text : CallTexts(Kind::OpenDevice))
      if (text == path) return true;
    return false;
  }
  // Nothing left open, and no slot touched.
  void ExpectNothingKept() {
    EXPECT_EQ(Devices().OpenDeviceHandles(), 0u);
    for (const CPelkUSB &slot : Slots()) {
      EXPECT_EQ(Fields(slot).m_hDisk, INVALID_HANDLE_VALUE);
      EXPECT_EQ(Fields(slot).m_cDevice, 0x20);
    }
  }

  Listener listener_;
};

// A callback may enumerate again on its own thread: the inner enumeration
// runs inside (no deadlock), and the outer callback keeps getting its own
// context for the devices found after.
TEST_F(EnumerateTest, CallbackThatEnumeratesAgainKeepsItsContext) {
  AddSupportedScanner(0);
  AddPelkDrive('E');
  AddPelkDrive('F');
  static Listener *outer = nullptr;
  static Listener inner;
  inner = Listener{};
  outer = &listener_;
  auto nested = [](void *pContext, std::int32_t hDevice) -> std::int32_t {
    Listener::Callback(pContext, hDevice);
    if (hDevice == 5) {
      EXPECT_EQ(PelkUSB_EnumAvailableDevice(&inner, &Listener::Callback), 1);
      EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), SCANNER_ID_BASE);
    }
    return 1;
  };
  EXPECT_EQ(PelkUSB_EnumAvailableDevice(&listener_, nested), 1);
  EXPECT_EQ(listener_.seen, (Ids{SCANNER_ID_BASE, 5, 6}));
  EXPECT_EQ(listener_.contexts, (std::vector<void *>(3, outer)));
  EXPECT_EQ(inner.seen, (Ids{SCANNER_ID_BASE, 5, 6}));
}

TEST_F(EnumerateTest, NoDeviceReportsNothing) {
  EXPECT_EQ(Enumerate(), 1);
  EXPECT_TRUE(listener_.seen.empty());
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 0);
}

// Scanners in index order, each with the caller's context; a scanner of
// any vendor counts; the highest index is the first available device.
TEST_F(EnumerateTest, ScannersAtZeroAndThree) {
  AddSupportedScanner(3);
  Devices().AddScanner(0, 0x1234, 0x5678);  // not a supported device, reported all the same

  EXPECT_EQ(Enumerate(), 1);
  EXPECT_EQ(listener_.seen, (Ids{256, 259}));
  EXPECT_EQ(listener_.contexts, (std::vector<void *>{&listener_, &listener_}));
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 259);
  EXPECT_TRUE(Traced("USBSCAN=\\\\.\\USBSCAN0\n"));
  EXPECT_TRUE(Traced("USBSCAN=\\\\.\\USBSCAN3\n"));
  ExpectNothingKept();

  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 259);
  EXPECT_EQ(listener_.seen.size(), 2u) << "the callback was cleared";
}

// The drive list is read once, first; then all 1000 indices are tried in
// order, whatever the callback answers, each opened one closed again.
TEST_F(EnumerateTest, EveryScannerIndexIsTried) {
  AddSupportedScanner(0);
  AddSupportedScanner(999);
  listener_.answers = {{256, 0}, {1255, 0}};

  EXPECT_EQ(Enumerate(), 1);

  EXPECT_EQ(listener_.seen, (Ids{256, 1255}));
  const std::vector<sim::PlatformCall> calls = sim_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().kind, Kind::LogicalDriveStrings);
  EXPECT_EQ(CallTexts(Kind::LogicalDriveStrings).size(), 1u);
  std::vector<std::string> expected;
  for (int n = 0; n < 1000; ++n) expected.push_back("\\\\.\\USBSCAN" + std::to_string(n));
  EXPECT_EQ(CallTexts(Kind::OpenDevice), expected);
  EXPECT_EQ(CallTexts(Kind::CloseDevice), (std::vector<std::string>{"\\\\.\\USBSCAN0", "\\\\.\\USBSCAN999"}));
  ExpectNothingKept();
}

// Only the answer for the last scanner found decides whether drives follow.
struct GoOnCase {
  std::int32_t first;
  std::int32_t last;
  Ids reported;
};

class EnumerateGoOnTest : public EnumerateTest, public ::testing::WithParamInterface<GoOnCase> {};

TEST_P(EnumerateGoOnTest, LastScannersAnswerDecidesTheDriveScan) {
  const GoOnCase &c = GetParam();
  AddSupportedScanner(0);
  AddSupportedScanner(3);
  AddPelkDrive('E');
  listener_.answers = {{256, c.first}, {259, c.last}};

  EXPECT_EQ(Enumerate(), 1);

  EXPECT_EQ(listener_.seen, c.reported);
  const bool drivesScanned = c.last != 0;
  EXPECT_EQ(Traced("sDrivePath=E:\\\n"), drivesScanned);
  EXPECT_EQ(CallTexts(Kind::DriveType).empty(), !drivesScanned);
  EXPECT_FALSE(Traced(kBroken)) << "the scanner scan writes no broken line";
}

INSTANTIATE_TEST_SUITE_P(Answers, EnumerateGoOnTest,
                         ::testing::Values(GoOnCase{1, 1, {256, 259, 5}}, GoOnCase{0, 1, {256, 259, 5}},
                                           GoOnCase{0, 0, {256, 259}}, GoOnCase{1, 0, {256, 259}}),
                         [](const ::testing::TestParamInfo<GoOnCase> &info) {
                           return "First" + std::to_string(info.param.first) + "Last" +
                                  std::to_string(info.param.last);
                         });

// Drive E is reported as 5 after its own identify request: the identify
// block, 4 bytes in, a 2-second limit whatever the slot's timeout.
TEST_F(EnumerateTest, DriveEIsReportedAsFiveAfterItsOwnIdentify) {
  AddPelkDrive('E');
  ASSERT_EQ(PelkUSB_Cfg_DeviceTimeOutSet(5, 40), 1);

  EXPECT_EQ(Enumerate(), 1);

  EXPECT_EQ(listener_.seen, (Ids{5}));
  EXPECT_EQ(listener_.seen.back(), 5);
  EXPECT_TRUE(Traced("sDrivePath=E:\\\n"));
  EXPECT_EQ(CallTexts(Kind::DriveType), (std::vector<std::string>{"E:\\"}));
  EXPECT_TRUE(Opened("\\\\.\\E:"));
  std::vector<sim::PlatformCall> identify;
  for (const auto &call : sim_.Calls())
    if (call.kind == Kind::PassThrough) identify.push_back(call);
  ASSERT_EQ(identify.size(), 1u);
  EXPECT_EQ(identify[0].cdb, (emu::Cdb{0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0}));
  EXPECT_EQ(identify[0].dataIn, 1);
  EXPECT_EQ(identify[0].length, 4u);
  EXPECT_EQ(identify[0].timeout, 2u);
  EXPECT_EQ(Fields(Slots()[4]).m_dwTimeOut, 40u);
  ExpectNothingKept();
}

// A device that a slot holds is opened afresh and reported; the slot keeps
// its own handle.
TEST_F(EnumerateTest, ConnectedDevicesAreOpenedAfreshAndLeftConnected) {
  AddPelkDrive('E');
  AddSupportedScanner(0);
  ASSERT_EQ(PelkUSB_ConnectToDevice(5), 1);
  ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
  const HANDLE hDrive = Fields(Slots()[4]).m_hDisk;
  const HANDLE hScanner = Fields(Slots()[SCANNER_SLOT]).m_hDisk;
  sim_.ClearCalls();

  EXPECT_EQ(Enumerate(), 1);

  EXPECT_EQ(listener_.seen, (Ids{256, 5}));
  EXPECT_TRUE(Opened("\\\\.\\E:"));
  EXPECT_TRUE(Opened("\\\\.\\USBSCAN0"));
  EXPECT_EQ(Fields(Slots()[4]).m_hDisk, hDrive);
  EXPECT_EQ(Fields(Slots()[SCANNER_SLOT]).m_hDisk, hScanner);
  EXPECT_TRUE(Devices().IsOpen(hDrive));
  EXPECT_TRUE(Devices().IsOpen(hScanner));
  EXPECT_EQ(Devices().OpenDeviceHandles(), 2u);
}

// A zero for a drive ends the drive scan with one broken line: F, after E
// in the list, is not looked at.
TEST_F(EnumerateTest, ZeroForADriveEndsTheScanWithOneBrokenLine) {
  AddPelkDrive('E');
  AddPelkDrive('F');
  listener_.answers = {{5, 0}};

  EXPECT_EQ(Enumerate(), 1);

  EXPECT_EQ(listener_.seen, (Ids{5}));
  EXPECT_EQ(CountTrace(kBroken), 1);
  EXPECT_FALSE(Traced("sDrivePath=F:\\\n"));
  EXPECT_FALSE(Opened("\\\\.\\F:"));
  ExpectNothingKept();
}

// A is passed over before its type is asked or it is opened, even when it
// answers as one of ours.
TEST_F(EnumerateTest, DriveAIsNeverReported) {
  AddPelkDrive('A');
  AddPelkDrive('E');

  EXPECT_EQ(Enumerate(), 1);
  EXPECT_EQ(listener_.seen, (Ids{5}));
  EXPECT_TRUE(Traced("sDrivePath=A:\\\n"));
  EXPECT_EQ(CallTexts(Kind::DriveType), (std::vector<std::string>{"E:\\"}));
  EXPECT_FALSE(Opened("\\\\.\\A:"));

  Devices().RemoveDrive('E');
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 0);
}

// Every letter in use: the whole list is read, and B to Z are reported in
// its order.
TEST_F(EnumerateTest, AllTwentySixLettersInUse) {
  for (char letter = 'A'; letter <= 'Z'; ++letter) AddPelkDrive(letter);
  EXPECT_EQ(Enumerate(), 1);
  Ids expected;
  for (std::int32_t id = 2; id <= 26; ++id) expected.push_back(id);
  EXPECT_EQ(listener_.seen, expected);
  ExpectNothingKept();
}

// With no scanner, the first drive in the list: the stored callback is
// gone, so D counts as broken and F is not looked at.
TEST_F(EnumerateTest, FirstAvailableWithDrivesDAndFIsD) {
  AddPelkDrive('D');
  AddPelkDrive('F');
  ASSERT_EQ(Enumerate(), 1);  // its callback is not the next enumeration's
  System().ClearTraces();
  sim_.ClearCalls();

  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 4);

  EXPECT_EQ(CountTrace(kBroken), 1);
  EXPECT_FALSE(Opened("\\\\.\\F:"));
  EXPECT_EQ(listener_.seen, (Ids{4, 6})) << "only the first enumeration reached the callback";
  ExpectNothingKept();
}

// A scanner wins over drives for the first available device, and the drives
// are then not looked at.
TEST_F(EnumerateTest, FirstAvailablePrefersTheScanner) {
  AddPelkDrive('D');
  AddSupportedScanner(7);
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 263);
  EXPECT_TRUE(CallTexts(Kind::DriveType).empty());
  EXPECT_FALSE(Traced(kBroken));
}

// Devices that are looked at and passed over, each alone.
struct PassedOverCase {
  const char *name;
  std::function<void(sim::SimDevices &)> arrange;
  std::uint64_t elapsedMs;
};

emu::BulkOnlyDevice &AddScannerTo(sim::SimDevices &devices, int index) {
  return devices.AddScanner(index, static_cast<std::uint16_t>(g_SupportedScanners[0].dwVendorId),
                            static_cast<std::uint16_t>(g_SupportedScanners[0].dwProductId));
}

class EnumeratePassedOverTest : public EnumerateTest, public ::testing::WithParamInterface<PassedOverCase> {};

TEST_P(EnumeratePassedOverTest, NotReportedAndNothingKept) {
  GetParam().arrange(Devices());
  const std::uint64_t start = System().NowMs();

  EXPECT_EQ(Enumerate(), 1);

  EXPECT_TRUE(listener_.seen.empty());
  EXPECT_EQ(System().NowMs() - start, GetParam().elapsedMs);
  ExpectNothingKept();
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 0);
}

const std::vector<PassedOverCase> kPassedOver = {
    {"FixedDisk", [](sim::SimDevices &d) { d.AddDrive('C', emu::DriveKind::Fixed); }, 0},
    {"WrongSignature", [](sim::SimDevices &d) { d.AddDrive('E').Fw().SetSignature({{'P', 'E', 'L', 'X'}}); }, 0},
    // The request's own 2-second limit runs out.
    {"IdentifyUnanswered",
     [](sim::SimDevices &d) {
       emu::Fault hang;
       hang.kind = emu::FaultKind::NoAnswer;
       hang.count = -1;
       d.AddDrive('E').Fw().InjectFault(hang);
     },
     2000},
    {"ScsiStatusNotGood",
     [](sim::SimDevices &d) {
       emu::Fault refused = emu::Fault::Next(emu::FaultKind::Status, -1);
       refused.status = emu::SCSI_CHECK_CONDITION;
       d.AddDrive('E').Fw().InjectFault(refused);
     },
     0},
    {"PassThroughFails",
     [](sim::SimDevices &d) {
       d.AddDrive('E');
       d.FailPassThrough(-1);
     },
     0},
    {"DriveDoesNotOpen",
     [](sim::SimDevices &d) {
       d.AddDrive('E');
       d.FailOpen("\\\\.\\E:", -1);
     },
     0},
    {"ScannerDescriptorFails", [](sim::SimDevices &d) { AddScannerTo(d, 2).Fw().InjectFault(emu::Fault::Next(emu::FaultKind::DescriptorFails, -1)); }, 0},
    {"ScannerDoesNotOpen",
     [](sim::SimDevices &d) {
       AddScannerTo(d, 2);
       d.FailOpen("\\\\.\\USBSCAN2", -1);
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Devices, EnumeratePassedOverTest, ::testing::ValuesIn(kPassedOver),
                         [](const ::testing::TestParamInfo<PassedOverCase> &info) { return info.param.name; });

// A scanner that opens is traced even when its descriptor request fails.
TEST_F(EnumerateTest, ScannerThatOpensIsTracedAndClosed) {
  AddSupportedScanner(2).Fw().InjectFault(emu::Fault::Next(emu::FaultKind::DescriptorFails));
  EXPECT_EQ(Enumerate(), 1);
  EXPECT_TRUE(Traced("USBSCAN=\\\\.\\USBSCAN2\n"));
  EXPECT_EQ(CallTexts(Kind::CloseDevice), (std::vector<std::string>{"\\\\.\\USBSCAN2"}));
}

TEST_F(EnumerateTest, NullArgumentsLookForNothing) {
  AddPelkDrive('E');
  AddSupportedScanner(0);
  for (const bool nullContext : {true, false}) {
    SCOPED_TRACE(nullContext ? "null context" : "null callback");
    const std::int32_t result = nullContext ? PelkUSB_EnumAvailableDevice(nullptr, &Listener::Callback)
                                            : PelkUSB_EnumAvailableDevice(&listener_, nullptr);
    EXPECT_EQ(result, 0);
  }
  EXPECT_TRUE(listener_.seen.empty());
  EXPECT_TRUE(sim_.Calls().empty());
  EXPECT_TRUE(Traces().empty());
}

// The callback and its context belong to their own call: nothing of them
// is kept for a later enumeration, with or without a callback of its own.
TEST_F(EnumerateTest, CallbackAndContextBelongToTheirCallOnly) {
  ASSERT_EQ(Enumerate(), 1);
  AddPelkDrive('E');
  EXPECT_EQ(PelkUSB_GetFirstAvailableDevice(), 5);
  Listener other;
  EXPECT_EQ(PelkUSB_EnumAvailableDevice(&other, &Listener::Callback), 1);
  EXPECT_TRUE(listener_.seen.empty()) << "the first call's callback is not called again";
  EXPECT_EQ(other.seen, (Ids{5}));
  EXPECT_EQ(other.contexts, (std::vector<void *>{&other}));
}

// A drive character in either case, or a scanner id as it is.
TEST_F(EnumerateTest, FoundDeviceBecomesItsId) {
  struct Case {
    std::int32_t nDevice;
    std::int32_t id;
  };
  for (const Case c : {Case{'A', 1}, Case{'e', 5}, Case{'Z', 26}, Case{'z', 26}, Case{256, 256}, Case{1255, 1255}}) {
    SCOPED_TRACE(c.nDevice);
    EnumerationCall bare;
    EXPECT_EQ(xOnDeviceFound(bare, c.nDevice), 0) << "no callback";
    EXPECT_EQ(bare.hLastFoundDevice, c.id);

    listener_ = Listener{};
    listener_.answers = {{c.id, 7}};
    EnumerationCall call;
    call.pUserEnumContext = &listener_;
    call.fpUserEnumCallback = &Listener::Callback;
    EXPECT_EQ(xOnDeviceFound(call, c.nDevice), 1) << "any non-zero answer goes on";
    EXPECT_EQ(listener_.seen, (Ids{c.id}));
    EXPECT_EQ(call.hLastFoundDevice, c.id);
  }
}

}  // namespace
}  // namespace pelk::test
