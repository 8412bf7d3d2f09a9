// The Linux backend's still-image road whole, through the seam, on USB
// devices played by a stand-in for libusb (fake_libusb.h): which device each
// "\\.\USBSCAN<n>" opens, the descriptor answer, the pipes, stalls, the
// claim of each command, the reset, unplugging and plugging back, and the
// library's exports on an emulated device behind it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "PelkUSB.h"
#include "emulator/emulator.h"
#include "fake_libusb.h"
#include "frame/CPelkUSB.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/usb_scanner.h"
#include "platform/sim/sim_platform.h"
#include "platform/supported_scanners.h"

namespace pelk::platform::linux_backend {
namespace {

// Read once by the backend, at its first still-image scan: a device at 109-4
// and the ids abcd:0001 are taken beside the table and the class.
const bool kSettingGiven = setenv("PELKUSB_SCANNERS", "109-4, abcd:0001", 1) == 0;

// The backend's own trace lines go to the trace setting: a file of this
// process, removed at the end.
const std::string kTracePath =
    std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") + "/pelkusb-usb-fake-" +
    std::to_string(::getpid()) + ".trace";
const bool kTraceGiven = setenv("PELKUSB_TRACE", kTracePath.c_str(), 1) == 0;

class RemoveTrace : public ::testing::Environment {
 public:
  void TearDown() override { std::remove(kTracePath.c_str()); }
};
::testing::Environment *const kRemoveTrace = ::testing::AddGlobalTestEnvironment(new RemoveTrace);

std::string TraceText() {
  std::ifstream file(kTracePath);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

using Bytes = std::vector<std::uint8_t>;

constexpr fake_usb::Endpoint kBulkIn{0x81, LIBUSB_TRANSFER_TYPE_BULK};
constexpr fake_usb::Endpoint kBulkOut{0x02, LIBUSB_TRANSFER_TYPE_BULK};
constexpr fake_usb::Endpoint kInterruptIn{0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT};
const Bytes kUsEnglish = {4, LIBUSB_DT_STRING, 0x09, 0x04};

std::uint16_t SupportedVendor() { return static_cast<std::uint16_t>(g_SupportedScanners[0].dwVendorId); }
std::uint16_t SupportedProduct(std::size_t i) { return static_cast<std::uint16_t>(g_SupportedScanners[i].dwProductId); }

// Buses 101 and up, which no test machine has: the backend also asks sysfs
// which kernel drivers hold a device's place, and finds none there.
fake_usb::Device Usb(std::uint8_t bus, std::vector<std::uint8_t> ports, std::uint16_t vendor, std::uint16_t product,
                     std::uint8_t interfaceClass, std::vector<fake_usb::Endpoint> endpoints = {kBulkIn, kBulkOut}) {
  fake_usb::Device device;
  device.bus = bus;
  device.ports = std::move(ports);
  device.vendorId = vendor;
  device.productId = product;
  device.interfaces = {{0, interfaceClass, std::move(endpoints)}};
  return device;
}

LinuxSettings NoDrives() {
  LinuxSettings settings;
  settings.sysfsRoot = "/nonexistent-sysfs-for-this-test";
  settings.drives = std::nullopt;
  return settings;
}

class UsbFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSettingGiven && kTraceGiven);
    fake_usb::Attached().clear();
  }
  void TearDown() override {
    for (HANDLE handle : opened_) devices_.CloseDevice(handle);
    fake_usb::Attached().clear();
  }

  HANDLE Open(int index) {
    const std::string path = "\\\\.\\USBSCAN" + std::to_string(index);
    HANDLE handle = devices_.OpenDevice(path.c_str());
    if (handle != INVALID_HANDLE_VALUE) opened_.push_back(handle);
    return handle;
  }
  void Close(HANDLE handle) {
    devices_.CloseDevice(handle);
    opened_.erase(std::find(opened_.begin(), opened_.end(), handle));
  }
  Bytes Descriptor(HANDLE handle) {
    std::array<std::uint8_t, 8> descriptor{};
    EXPECT_EQ(devices_.GetDeviceDescriptor(handle, descriptor.data()), 1);
    return Bytes(descriptor.begin(), descriptor.end());
  }

  LinuxDevices devices_{NoDrives()};
  std::vector<HANDLE> opened_;
};

TEST_F(UsbFakeTest, EachIndexOpensTheDeviceOfItsPlace) {
  auto keyboard = fake_usb::Attach(Usb(102, {1}, 0x046d, 0xc31c, 3, {kInterruptIn}));
  auto imaging = fake_usb::Attach(Usb(101, {3}, 0x04b8, 0x0142, 6, {kInterruptIn, kBulkOut, kBulkIn}));
  imaging->bcdDevice = 0x0210;
  imaging->stringZero = kUsEnglish;
  auto ours = fake_usb::Attach(Usb(101, {2}, SupportedVendor(), SupportedProduct(1), 0xFF));
  auto disk = fake_usb::Attach(Usb(101, {2, 1}, 0x0781, 0x5567, 8));
  auto added = fake_usb::Attach(Usb(109, {4}, 0x0781, 0x1111, 0xFF));
  auto byId = fake_usb::Attach(Usb(109, {5}, 0xabcd, 0x0001, 0xFF));
  auto held = fake_usb::Attach(Usb(101, {5}, 0x04b8, 0x0143, 6));
  held->kernelDriver = true;

  const std::uint64_t scans = UsbDeviceScans();
  std::vector<Bytes> answers;
  for (int index = 0; index < 1000; ++index) {
    HANDLE handle = Open(index);
    answers.push_back(handle == INVALID_HANDLE_VALUE ? Bytes{} : Descriptor(handle));
  }
  EXPECT_EQ(UsbDeviceScans() - scans, 1u) << "one scan for the whole enumeration";
  const std::uint8_t vendorLow = SupportedVendor() & 0xFF, vendorHigh = SupportedVendor() >> 8;
  const std::uint8_t productLow = SupportedProduct(1) & 0xFF, productHigh = SupportedProduct(1) >> 8;
  const std::vector<Bytes> expected = {
      {vendorLow, vendorHigh, productLow, productHigh, 0x00, 0x01, 0x00, 0x00},  // 101-2: no language
      {0xb8, 0x04, 0x42, 0x01, 0x10, 0x02, 0x09, 0x04},                          // 101-3
      {},                                                                        // 101-5: a kernel driver holds it
      {0x81, 0x07, 0x11, 0x11, 0x00, 0x01, 0x00, 0x00},                          // 109-4, by the setting
      {0xcd, 0xab, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00},                          // 109-5, by the setting
  };
  EXPECT_EQ(std::vector<Bytes>(answers.begin(), answers.begin() + 5), expected);
  for (std::size_t i = 5; i < answers.size(); ++i) ASSERT_TRUE(answers[i].empty()) << "USBSCAN" << i;
  EXPECT_EQ(keyboard->opens + disk->opens, 0) << "devices the driver does not take are never opened";
  EXPECT_EQ(held->openHandles, 0);
  EXPECT_EQ(ours->openHandles + imaging->openHandles + added->openHandles + byId->openHandles, 4);
}

TEST_F(UsbFakeTest, ContextsEndWithTheirLastDevice) {
  fake_usb::Attach(Usb(101, {2}, SupportedVendor(), SupportedProduct(0), 0xFF));
  HANDLE kept = Open(0);
  ASSERT_NE(kept, INVALID_HANDLE_VALUE);
  const int live = fake_usb::LiveContexts();
  for (int pass = 0; pass < 5; ++pass) {
    HANDLE handle = Open(0);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    Close(handle);
  }
  // The kept device's context, and the one of the last scan.
  EXPECT_LE(fake_usb::LiveContexts(), live + 1);
  Close(kept);
  ASSERT_NE(Open(0), INVALID_HANDLE_VALUE);
  EXPECT_LE(fake_usb::LiveContexts(), 2);
}

TEST_F(UsbFakeTest, PipesBracketAndReset) {
  auto device = fake_usb::Attach(Usb(101, {2}, SupportedVendor(), SupportedProduct(0), 0xFF));
  device->interfaces[0].number = 3;
  HANDLE handle = Open(0);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device->claims, 0) << "opening claims nothing";

  // Another program's command ends while this one waits for the claim.
  device->busyClaims = 2;
  ASSERT_EQ(devices_.BeginBulkCommand(handle), 1);
  EXPECT_EQ(device->claims, 3);
  EXPECT_EQ(device->claimedBy, 1);

  Bytes cbw(31, 0x55);
  std::uint32_t moved = 99;
  EXPECT_EQ(devices_.WritePipe(handle, cbw.data(), 31, &moved), 1);
  EXPECT_EQ(moved, 31u);
  ASSERT_EQ(device->written.size(), 1u);
  EXPECT_EQ(device->written[0], cbw);

  Bytes buffer(13);
  device->in.push_back({0, Bytes(13, 0x53)});
  EXPECT_EQ(devices_.ReadPipe(handle, buffer.data(), 13, &moved), 1);
  EXPECT_EQ(moved, 13u);
  EXPECT_EQ(buffer, Bytes(13, 0x53));
  device->in.push_back({0, Bytes(4, 0x11)});
  EXPECT_EQ(devices_.ReadPipe(handle, buffer.data(), 13, &moved), 1) << "a short read is no error";
  EXPECT_EQ(moved, 4u);

  // A stall fails the transfer and keeps the halt until the core clears
  // that pipe's, once.
  EXPECT_EQ(devices_.ClearHalt(handle, BulkPipe::In), PIPE_NOT_HALTED) << "no transfer stalled yet";
  device->in.push_back({LIBUSB_ERROR_PIPE, {}});
  EXPECT_EQ(devices_.ReadPipe(handle, buffer.data(), 13, &moved), 0);
  EXPECT_EQ(moved, 0u);
  EXPECT_TRUE(device->halted.empty());
  EXPECT_EQ(devices_.ClearHalt(handle, BulkPipe::Out), PIPE_NOT_HALTED) << "the other pipe did not stall";
  EXPECT_EQ(devices_.ClearHalt(handle, BulkPipe::In), PIPE_HALT_CLEARED);
  EXPECT_EQ(device->halted, Bytes{0x81});
  EXPECT_EQ(devices_.ClearHalt(handle, BulkPipe::In), PIPE_NOT_HALTED) << "cleared once";
  device->outResult = LIBUSB_ERROR_PIPE;
  EXPECT_EQ(devices_.WritePipe(handle, cbw.data(), 31, &moved), 0);
  EXPECT_EQ(devices_.ClearHalt(handle, BulkPipe::Out), PIPE_HALT_CLEARED);
  EXPECT_EQ(device->halted, (Bytes{0x81, 0x02}));
  device->outResult = 0;
  // Nothing answers: the read fails after the transfer limit, with no halt.
  EXPECT_EQ(devices_.ReadPipe(handle, buffer.data(), 13, &moved), 0);
  EXPECT_EQ(devices_.ClearHalt(handle, BulkPipe::In), PIPE_NOT_HALTED);
  // A halt the device will not clear.
  device->in.push_back({LIBUSB_ERROR_PIPE, {}});
  EXPECT_EQ(devices_.ReadPipe(handle, buffer.data(), 13, &moved), 0);
  device->present = false;
  EXPECT_EQ(devices_.ClearHalt(handle, BulkPipe::In), PIPE_CLEAR_FAILED);
  device->present = true;

  // No bytes: nothing goes on the bus.
  const int calls = device->bulkCalls;
  EXPECT_EQ(devices_.ReadPipe(handle, buffer.data(), 0, &moved), 1);
  EXPECT_EQ(devices_.WritePipe(handle, cbw.data(), 0, &moved), 1);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(device->bulkCalls, calls);
  for (const unsigned timeout : device->timeouts) EXPECT_EQ(timeout, kUsbTransferTimeoutMs);

  device->halted.clear();
  EXPECT_EQ(devices_.ResetBulkOnly(handle), 1);
  EXPECT_EQ(device->controlRequests.back(), 0xFF);
  EXPECT_EQ(device->controlIndex.back(), 3) << "addressed to the scanner's interface";
  EXPECT_EQ(device->halted, (Bytes{0x81, 0x02}));

  devices_.EndBulkCommand(handle);
  EXPECT_EQ(device->claimedBy, 0);
  EXPECT_EQ(device->releases, 1);
  // The next command takes it again.
  ASSERT_EQ(devices_.BeginBulkCommand(handle), 1);
  devices_.EndBulkCommand(handle);
  EXPECT_EQ(device->releases, 2);
}

TEST_F(UsbFakeTest, UnpluggedFailsAtOnceAndIsFoundAgainWhenBack) {
  auto device = fake_usb::Attach(Usb(101, {2}, SupportedVendor(), SupportedProduct(0), 6));
  HANDLE handle = Open(0);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_EQ(devices_.BeginBulkCommand(handle), 1);
  device->present = false;
  std::uint8_t buffer[13];
  std::uint32_t moved = 7;
  EXPECT_EQ(devices_.ReadPipe(handle, buffer, 13, &moved), 0);
  EXPECT_EQ(moved, 0u);
  devices_.EndBulkCommand(handle);
  const int claims = device->claims;
  EXPECT_EQ(devices_.BeginBulkCommand(handle), 0) << "a device gone is not waited for";
  EXPECT_EQ(device->claims, claims + 1);
  EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE);

  // Back, on another port.
  device->present = true;
  device->ports = {4};
  HANDLE again = Open(0);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(devices_.BeginBulkCommand(again), 1);
  devices_.EndBulkCommand(again);
}

TEST_F(UsbFakeTest, ADeviceGoneSinceTheLastScanIsLookedForAgain) {
  auto first = fake_usb::Attach(Usb(101, {2}, SupportedVendor(), SupportedProduct(0), 6));
  auto second = fake_usb::Attach(Usb(101, {3}, SupportedVendor(), SupportedProduct(1), 6));
  ASSERT_NE(Open(0), INVALID_HANDLE_VALUE);
  // Unplugged and back elsewhere before index 1 of the same enumeration:
  // the stale entry fails to open and a new scan finds the device.
  second->present = false;
  fake_usb::Attach(Usb(101, {4}, SupportedVendor(), SupportedProduct(2), 6));
  HANDLE handle = Open(1);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Descriptor(handle)[2], SupportedProduct(2) & 0xFF);
}

// The trace says why a device that has an index did not open: most often
// the permission, or a kernel driver that holds the interface.
TEST_F(UsbFakeTest, AnOpenThatIsRefusedNamesTheDevice) {
  auto denied = fake_usb::Attach(Usb(101, {2}, SupportedVendor(), SupportedProduct(0), 6));
  denied->openResult = LIBUSB_ERROR_ACCESS;
  auto held = fake_usb::Attach(Usb(103, {1, 2}, SupportedVendor(), SupportedProduct(1), 6));
  held->kernelDriver = true;
  EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(denied->openHandles + held->openHandles, 0);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("USBSCAN0: cannot open the USB device at 101-2: LIBUSB_ERROR_ACCESS\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("USBSCAN1: the USB device at 103-1.2 is held by a kernel driver\n"), std::string::npos)
      << trace;
}

// A malformed PELKUSB_SCANNERS, in a process of its own (the setting is
// read once): one line on standard error naming the entry and its fault,
// and no still-image device at all, not even those the setting did not
// name.
TEST_F(UsbFakeTest, AMalformedSettingGivesOneLineAndNoDevice) {
  const std::string command =
      "CHILD_SCANNERS='04b8:0142,1-' /proc/" + std::to_string(::getpid()) + "/exe --malformed-setting-child 2>&1";
  FILE *child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, child) != nullptr) output += chunk;
  EXPECT_EQ(::pclose(child), 0);
  EXPECT_EQ(output, "pelkusb: PELKUSB_SCANNERS: entry 2 \"1-\": each port must be a number from 1 to 255\nno device\n");
}

// The library's own road on the Linux backend: enumeration, connect,
// identify, memory and vendor data through the exports, each call
// claiming the interface once and letting it go.
TEST_F(UsbFakeTest, TheLibraryDrivesAnEmulatedDeviceThroughIt) {
  emu::BulkOnlyDevice emulated(SupportedVendor(), SupportedProduct(0));
  fake_usb::Device usb = Usb(101, {1}, SupportedVendor(), SupportedProduct(0), 0xFF);
  usb.stringZero = kUsEnglish;
  usb.emulated = &emulated;
  auto device = fake_usb::Attach(std::move(usb));

  sim::SimSystem system(sim::ClockMode::Virtual);
  platform::Install(&devices_, &system);
  ResetLibraryState();

  std::vector<std::int32_t> found;
  ASSERT_EQ(PelkUSB_EnumAvailableDevice(&found, [](void *context, std::int32_t id) {
              static_cast<std::vector<std::int32_t> *>(context)->push_back(id);
              return 1;
            }),
            1);
  EXPECT_EQ(found, std::vector<std::int32_t>{256});
  ASSERT_EQ(PelkUSB_ConnectToDevice(256), 1);
  EXPECT_EQ(PelkUSB_ConnectIsAvailable(256), 1);

  // Each call claims the interface once for all of its commands (a write
  // with its head and tail reads, a read of head, body and tail, a service
  // exchange with its lock commands) and lets it go at its end.
  const auto claimsOf = [&](const char *call, auto &&run) {
    const int claims = device->claims, releases = device->releases;
    const std::size_t cbws = emulated.CbwCount();
    run();
    EXPECT_GT(emulated.CbwCount() - cbws, 1u) << call;
    EXPECT_EQ(device->releases - releases, 1) << call;
    EXPECT_EQ(device->claimedBy, 0) << call << ": nothing claimed between calls";
    return device->claims - claims;
  };
  Bytes out(4099);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  Bytes in(out.size());
  EXPECT_EQ(claimsOf("write", [&] {
              ASSERT_EQ(PelkUSB_MemoryWrite(256, 0x1001, static_cast<std::uint32_t>(out.size()), out.data()), 1);
            }),
            1);
  EXPECT_EQ(claimsOf("read", [&] {
              ASSERT_EQ(PelkUSB_MemoryRead(256, 0x1001, static_cast<std::uint32_t>(in.size()), in.data()), 1);
            }),
            1);
  EXPECT_EQ(in, out);
  std::array<std::uint8_t, 16> vendor{{1, 2, 3}};
  EXPECT_EQ(claimsOf("set", [&] { ASSERT_EQ(PelkUSB_VenderCmd_SetData(256, 0x42, vendor.data(), vendor.size()), 1); }),
            1);
  // Another program's call on the device: this one waits for the claim
  // (three refused attempts, then the claim).
  device->busyClaims = 3;
  std::array<std::uint8_t, 16> back{};
  EXPECT_EQ(claimsOf("get", [&] { ASSERT_EQ(PelkUSB_VenderCmd_GetData(256, 0x42, back.data(), back.size()), 1); }),
            4);
  EXPECT_EQ(back, vendor);

  EXPECT_EQ(device->claimedBy, 0) << "nothing claimed between commands";

  ResetLibraryState();
  platform::Install(nullptr, nullptr);
}

}  // namespace
}  // namespace pelk::platform::linux_backend

// The child of AMalformedSettingGivesOneLineAndNoDevice: a still-image
// device of the build's table attached, and every index tried.
int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--malformed-setting-child") {
    using namespace pelk::platform::linux_backend;
    // In place of what this program sets for its tests at start-up.
    setenv("PELKUSB_SCANNERS", std::getenv("CHILD_SCANNERS"), 1);
    setenv("PELKUSB_TRACE", "", 1);
    fake_usb::Attach(Usb(101, {2}, SupportedVendor(), SupportedProduct(0), 6));
    bool any = false;
    for (unsigned index = 0; index < 1000; ++index) any = any || OpenUsbScanner(index) != nullptr;
    std::printf("%s\n", any ? "a device" : "no device");
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
