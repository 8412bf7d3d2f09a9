// Still-image devices on Linux without a device: which USB devices get a
// USBSCAN index and in which order, what PELKUSB_SCANNERS adds or refuses,
// the descriptor answer, the bounded wait for another program's claim, and
// when the attached devices are scanned again.
#include <gtest/gtest.h>

#include <libusb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/usb_rules.h"
#include "platform/linux/usb_scanner.h"

namespace pelk::platform::linux_backend {
namespace {

constexpr std::uint16_t kVendor = 0x1234;       // the table of these tests
constexpr std::uint16_t kProductBase = 0x5670;  // eight products from here

// Covers products 0x5670 to 0x5677, so kProductBase + 8 is the first one outside. The cast is
// needed because the sum is an int, which braces would refuse to narrow.
std::vector<UsbId> Table() {
  std::vector<UsbId> table;
  for (std::uint16_t i = 0; i < 8; ++i) table.push_back({kVendor, static_cast<std::uint16_t>(kProductBase + i)});
  return table;
}

// The path is copied without a bounds check, so it must fit location.ports. An empty path gives
// depth 0, used below for a root hub.
UsbLocation At(std::uint8_t bus, std::vector<std::uint8_t> ports) {
  UsbLocation location;
  location.bus = bus;
  location.depth = static_cast<std::uint8_t>(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) location.ports[i] = ports[i];
  return location;
}

// The second value is the transfer type, 2 for bulk and 3 for interrupt. The top bit of the
// address marks an IN endpoint, so 0x81 is IN endpoint 1.
constexpr UsbEndpoint kBulkIn{0x81, 0x02};
constexpr UsbEndpoint kBulkOut{0x02, 0x02};
constexpr UsbEndpoint kInterruptIn{0x83, 0x03};

// The empty last field means that no kernel driver is bound to the interface; Driven fills it in.
UsbInterface Interface(std::uint8_t number, std::uint8_t interfaceClass, std::vector<UsbEndpoint> endpoints) {
  return UsbInterface{number, interfaceClass, std::move(endpoints), ""};
}

UsbDeviceInfo Device(UsbLocation location, std::uint16_t vendor, std::uint16_t product,
                     std::vector<UsbInterface> interfaces) {
  UsbDeviceInfo device;
  device.location = location;
  device.vendorId = vendor;
  device.productId = product;
  device.bcdDevice = 0x0100;
  device.interfaces = std::move(interfaces);
  return device;
}

// The kernel's drivers of the device and of every interface.
UsbDeviceInfo Driven(UsbDeviceInfo device, std::string deviceDriver, const std::string &interfaceDriver) {
  device.driver = std::move(deviceDriver);
  // Every interface gets the same driver name, so a case cannot express a device with only some
  // interfaces held.
  for (UsbInterface &interface : device.interfaces) interface.driver = interfaceDriver;
  return device;
}

// Runs ScannerInterfaceOf over a table of devices and settings, and checks which interface and
// which pair of bulk pipes it picks, if any.
TEST(UsbScannerMatch, WhatTheScannerDriverTakes) {
  struct Case {
    const char *name;
    UsbDeviceInfo device;
    ScannerSetting setting;
    int interface;  // -1: not taken
    std::uint8_t bulkIn;
    std::uint8_t bulkOut;
  };
  const UsbLocation here = At(1, {2});
  // The still-image class (6) is enough with unknown ids, and listed ids are enough with another
  // class, but both need one bulk-in and one bulk-out pipe. A class 6 interface wins over an
  // earlier one with a usable pair. Entries of the setting widen the choice but do not override a
  // kernel driver: usb-storage on the interface still refuses the device. The names "usb" on the
  // device and "usbfs" on an interface do not refuse it, as usbfs is a program's claim and may
  // end.
  const std::vector<Case> cases = {
      {"still-image class, unknown ids", Device(here, 0x04b8, 0x0142, {Interface(0, 6, {kBulkIn, kBulkOut, kInterruptIn})}),
       {}, 0, 0x81, 0x02},
      {"supported ids, vendor class", Device(here, kVendor, kProductBase + 4, {Interface(0, 0xFF, {kBulkOut, kBulkIn})}),
       {}, 0, 0x81, 0x02},
      {"last supported product", Device(here, kVendor, kProductBase + 7, {Interface(0, 0xFF, {kBulkIn, kBulkOut})}),
       {}, 0, 0x81, 0x02},
      {"one product past the table", Device(here, kVendor, kProductBase + 8, {Interface(0, 0xFF, {kBulkIn, kBulkOut})}),
       {}, -1, 0, 0},
      {"supported ids without bulk pipes", Device(here, kVendor, kProductBase, {Interface(0, 0xFF, {kInterruptIn})}),
       {}, -1, 0, 0},
      {"two bulk-in pipes", Device(here, 0x04b8, 0x0142, {Interface(0, 6, {kBulkIn, {0x84, 0x02}, kBulkOut})}),
       {}, -1, 0, 0},
      {"bulk-in only", Device(here, kVendor, kProductBase, {Interface(0, 6, {kBulkIn, kInterruptIn})}), {}, -1, 0, 0},
      {"still-image interface after another with bulk pipes",
       Device(here, kVendor, kProductBase,
              {Interface(0, 0xFF, {{0x85, 0x02}, {0x06, 0x02}}), Interface(1, 6, {kBulkIn, kBulkOut})}),
       {}, 1, 0x81, 0x02},
      {"supported ids, the first interface with a pair",
       Device(here, kVendor, kProductBase,
              {Interface(0, 3, {kInterruptIn}), Interface(2, 0xFF, {{0x86, 0x02}, {0x07, 0x02}})}),
       {}, 2, 0x86, 0x07},
      {"mass storage, unknown ids", Device(here, 0x0781, 0x5567, {Interface(0, 8, {kBulkIn, kBulkOut})}), {}, -1, 0, 0},
      {"ids added by the setting", Device(here, 0x0781, 0x5567, {Interface(0, 8, {kBulkIn, kBulkOut})}),
       ScannerSetting{{{0x0781, 0x5567}}, {}}, 0, 0x81, 0x02},
      {"location added by the setting", Device(At(3, {1, 4}), 0x0781, 0x5567, {Interface(0, 0xFF, {kBulkIn, kBulkOut})}),
       ScannerSetting{{}, {At(3, {1, 4})}}, 0, 0x81, 0x02},
      {"another location in the setting", Device(At(3, {1, 4}), 0x0781, 0x5567, {Interface(0, 0xFF, {kBulkIn, kBulkOut})}),
       ScannerSetting{{}, {At(3, {1}), At(3, {1, 4, 1})}}, -1, 0, 0},
      {"no configuration", Device(here, kVendor, kProductBase, {}), {}, -1, 0, 0},
      {"generic device driver", Driven(Device(here, kVendor, kProductBase, {Interface(0, 6, {kBulkIn, kBulkOut})}), "usb", ""),
       {}, 0, 0x81, 0x02},
      {"exported to another machine (usbip-host)",
       Driven(Device(here, kVendor, kProductBase, {Interface(0, 6, {kBulkIn, kBulkOut})}), "usbip-host", ""), {}, -1, 0, 0},
      {"interface held by a kernel driver",
       Driven(Device(here, 0x0781, 0x5567, {Interface(0, 8, {kBulkIn, kBulkOut})}), "usb", "usb-storage"),
       ScannerSetting{{{0x0781, 0x5567}}, {}}, -1, 0, 0},
      {"interface claimed by a program", Driven(Device(here, kVendor, kProductBase, {Interface(0, 6, {kBulkIn, kBulkOut})}), "usb", "usbfs"),
       {}, 0, 0x81, 0x02},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto taken = ScannerInterfaceOf(c.device, Table(), c.setting);
    // Has to come before taken is dereferenced. A mismatch ends the whole test, so the later cases
    // do not run.
    ASSERT_EQ(taken.has_value(), c.interface >= 0);
    // Cases that expect no interface stop here, so their zero pipe addresses are never compared.
    if (!taken) continue;
    EXPECT_EQ(taken->number, c.interface);
    EXPECT_EQ(taken->bulkIn, c.bulkIn);
    EXPECT_EQ(taken->bulkOut, c.bulkOut);
  }
}

// Bus first, then the port path as numbers: a hub before what hangs on it,
// port 10 after port 3; devices the driver does not take get no index.
TEST(UsbScannerMatch, IndicesFollowBusThenPortPath) {
  const std::vector<UsbInterface> scanner = {Interface(0, 6, {kBulkIn, kBulkOut})};
  const std::vector<UsbInterface> keyboard = {Interface(0, 3, {kInterruptIn})};
  // Listed out of order on purpose for the sort. Two of the eight get no index: the root hub, even
  // though it carries the scanner interface, and the keyboard, which has no bulk pipes. That
  // leaves the six names expected below.
  const std::vector<UsbDeviceInfo> devices = {
      Device(At(2, {1}), 0x04b8, 0x0001, scanner),     Device(At(1, {10}), 0x04b8, 0x0002, scanner),
      Device(At(1, {2, 1}), 0x04b8, 0x0003, scanner),  Device(At(1, {}), 0x1d6b, 0x0002, scanner),  // root hub
      Device(At(1, {3}), 0x046d, 0xc31c, keyboard),    Device(At(1, {2}), 0x04b8, 0x0004, scanner),
      Device(At(1, {3, 1}), 0x04b8, 0x0005, scanner),  Device(At(1, {2, 1, 7}), 0x04b8, 0x0006, scanner),
  };
  std::vector<std::string> order;
  // ScannerCandidate::device is an index into the vector that was passed in, so each location must
  // be looked up in that same vector; the second loop uses reversed for this reason.
  for (const ScannerCandidate &c : OrderScanners(devices, Table(), {})) order.push_back(FormatLocation(devices[c.device].location));
  // Compared as text, "1-10" would come before "1-2". As numbers, port 10 follows port 3 and
  // everything below it.
  EXPECT_EQ(order, (std::vector<std::string>{"1-2", "1-2.1", "1-2.1.7", "1-3.1", "1-10", "2-1"}));
  // The order does not depend on the order libusb lists the devices in.
  std::vector<UsbDeviceInfo> reversed(devices.rbegin(), devices.rend());
  std::vector<std::string> again;
  for (const ScannerCandidate &c : OrderScanners(reversed, Table(), {})) again.push_back(FormatLocation(reversed[c.device].location));
  EXPECT_EQ(again, order);
}

TEST(UsbScannerSetting, SoundSettings) {
  struct Case {
    const char *text;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    std::vector<std::string> locations;
  };
  // An unset and an empty setting both mean no entries. Ids may carry a 0x prefix, use either case
  // and have fewer than four digits, so 1:ffff is 0001:ffff. Blanks around an entry are ignored,
  // and seven ports is the longest path accepted.
  const std::vector<Case> cases = {
      {nullptr, {}, {}},
      {"", {}, {}},
      {"04b8:0142", {{0x04b8, 0x0142}}, {}},
      {"0x04B8:0x142,1:ffff", {{0x04b8, 0x0142}, {0x0001, 0xffff}}, {}},
      {" 1-2.3 , 3-1\t", {}, {"1-2.3", "3-1"}},
      {"255-1.2.3.4.5.6.7,abcd:EF01", {{0xabcd, 0xef01}}, {"255-1.2.3.4.5.6.7"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    ScannerSetting setting;
    // Starts non-empty so that the check after the call shows that success clears the text.
    std::string error = "x";
    ASSERT_TRUE(ParseScannerSetting(c.text, setting, error)) << error;
    EXPECT_EQ(error, "");
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    for (const UsbId &id : setting.ids) ids.emplace_back(id.vendorId, id.productId);
    std::vector<std::string> locations;
    for (const UsbLocation &location : setting.locations) locations.push_back(FormatLocation(location));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(locations, c.locations);
  }
}

TEST(UsbScannerSetting, MalformedSettingsAreRefusedWithOneLine) {
  struct Case {
    const char *text;
    const char *error;
  };
  // Entries are counted from 1 and empty ones count too, so a trailing comma after one entry is
  // reported as entry 2. In "1-2-3" the first dash ends the bus, and what follows, "2-3", is not a
  // valid port. A leading zero is refused, as in "01-2", and so is a newline, which is not one of
  // the blanks that get trimmed.
  const std::vector<Case> cases = {
      {"1234", "PELKUSB_SCANNERS: entry 1 \"1234\": expected VENDOR:PRODUCT (hexadecimal) or a bus-port path such as 1-2.3"},
      {"04b8:0142,", "PELKUSB_SCANNERS: entry 2 \"\": empty entry"},
      {",04b8:0142", "PELKUSB_SCANNERS: entry 1 \"\": empty entry"},
      {"12345:1", "PELKUSB_SCANNERS: entry 1 \"12345:1\": the vendor id must be 1 to 4 hexadecimal digits"},
      {":1", "PELKUSB_SCANNERS: entry 1 \":1\": the vendor id must be 1 to 4 hexadecimal digits"},
      {"1:xyz", "PELKUSB_SCANNERS: entry 1 \"1:xyz\": the product id must be 1 to 4 hexadecimal digits"},
      {"1:0x", "PELKUSB_SCANNERS: entry 1 \"1:0x\": the product id must be 1 to 4 hexadecimal digits"},
      {"1-2,0-1", "PELKUSB_SCANNERS: entry 2 \"0-1\": the bus must be a number from 1 to 255"},
      {"256-1", "PELKUSB_SCANNERS: entry 1 \"256-1\": the bus must be a number from 1 to 255"},
      {"1-0", "PELKUSB_SCANNERS: entry 1 \"1-0\": each port must be a number from 1 to 255"},
      {"1-", "PELKUSB_SCANNERS: entry 1 \"1-\": each port must be a number from 1 to 255"},
      {"1-2..3", "PELKUSB_SCANNERS: entry 1 \"1-2..3\": each port must be a number from 1 to 255"},
      {"1-2-3", "PELKUSB_SCANNERS: entry 1 \"1-2-3\": each port must be a number from 1 to 255"},
      {"1-1.2.3.4.5.6.7.8", "PELKUSB_SCANNERS: entry 1 \"1-1.2.3.4.5.6.7.8\": a port path has at most 7 ports"},
      {"01-2", "PELKUSB_SCANNERS: entry 1 \"01-2\": the bus must be a number from 1 to 255"},
      {"1-2\n", "PELKUSB_SCANNERS: entry 1 \"1-2\\n\": each port must be a number from 1 to 255"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ScannerSetting setting;
    // Put in beforehand so that the last check proves a refusal empties the setting and not merely
    // that it adds nothing.
    setting.ids.push_back({1, 2});
    std::string error;
    EXPECT_FALSE(ParseScannerSetting(c.text, setting, error));
    EXPECT_EQ(error, c.error);
    // The case with a newline in its text relies on the message quoting it as a backslash and an
    // n, which keeps the error on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_TRUE(setting.ids.empty() && setting.locations.empty()) << "nothing of a refused setting is kept";
  }
}

TEST(UsbScannerDescriptor, AnswerAndLanguageId) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> zero;
    int length;
    std::uint16_t language;
  };
  // The length is what the control transfer returned: a byte count, or a negative libusb error.
  // The first language id is in bytes 2 and 3, low byte first, so 0x09, 0x04 is 0x0409. Both the
  // returned count and the descriptor's own length byte must reach 4; a length byte of 3 gives 0
  // even though four bytes arrived.
  const std::vector<Case> cases = {
      {"US English first", {4, 3, 0x09, 0x04}, 4, 0x0409},
      {"two languages", {6, 3, 0x07, 0x04, 0x09, 0x04}, 6, 0x0407},
      {"no language", {2, 3}, 2, 0},
      {"read failed (stall)", {}, LIBUSB_ERROR_PIPE, 0},
      {"short read", {4, 3, 0x09}, 3, 0},
      {"not a string descriptor", {4, 1, 0x09, 0x04}, 4, 0},
      {"length byte too small", {3, 3, 0x09, 0x04}, 4, 0},
  };
  for (const Case &c : cases) {
    // The stalled read passes a null pointer, so FirstLanguageId has to judge the length before it
    // looks at any byte.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstLanguageId(c.zero.empty() ? nullptr : c.zero.data(), c.length), c.language);
  }
  UsbDeviceInfo device = Device(At(1, {1}), 0x1234, 0x5674, {});
  device.bcdDevice = 0x0210;
  const std::array<std::uint8_t, 8> answer = DescriptorAnswer(device, 0x0409);
  // Four 16-bit values, each low byte first: vendor, product, device release and language. Product
  // 0x5674 becomes 0x74, 0x56.
  EXPECT_EQ(answer, (std::array<std::uint8_t, 8>{0x34, 0x12, 0x74, 0x56, 0x10, 0x02, 0x09, 0x04}));
}

// Another program holds the interface: tries every 10 ms on a virtual
// clock, and at most the transfer limit.
TEST(UsbScannerClaim, WaitsBoundedWhileAnotherProgramHoldsIt) {
  // The clock moves only when a pause is asked for. Tries therefore take no time, and the number
  // of tries and pauses is exact.
  struct Run {
    std::uint64_t now = 0;
    int tries = 0;
    std::vector<std::uint32_t> pauses;
  };
  // Each try returns the next of outcomes and, once they run out, the value of then without end.
  // The Run is captured by reference so that the caller can read the counts afterwards.
  const auto claimWith = [](Run &run, std::vector<ClaimOutcome> outcomes, ClaimOutcome then, std::uint32_t waitMs) {
    return ClaimWithin(
        [&run, outcomes, then] {
          const std::size_t i = static_cast<std::size_t>(run.tries++);
          return i < outcomes.size() ? outcomes[i] : then;
        },
        [&run](std::uint32_t ms) {
          run.pauses.push_back(ms);
          run.now += ms;
        },
        [&run] { return run.now; }, waitMs);
  };

  // A free interface is taken on the first try, with no pause before it.
  Run free;
  EXPECT_TRUE(claimWith(free, {}, ClaimOutcome::Taken, kUsbTransferTimeoutMs));
  EXPECT_EQ(free.tries, 1);
  EXPECT_TRUE(free.pauses.empty());

  // Three busy answers cost three pauses, and the fourth try takes the claim.
  Run released;
  EXPECT_TRUE(claimWith(released, {ClaimOutcome::Busy, ClaimOutcome::Busy, ClaimOutcome::Busy}, ClaimOutcome::Taken,
                        kUsbTransferTimeoutMs));
  EXPECT_EQ(released.tries, 4);
  EXPECT_EQ(released.pauses, (std::vector<std::uint32_t>{10, 10, 10}));

  // A failure other than busy ends the wait at once: one busy try, one pause of 10 ms, then the
  // failing try, far short of the limit.
  Run gone;
  EXPECT_FALSE(claimWith(gone, {ClaimOutcome::Busy}, ClaimOutcome::Failed, kUsbTransferTimeoutMs));
  EXPECT_EQ(gone.tries, 2);
  EXPECT_EQ(gone.now, 10u);

  Run held;
  EXPECT_FALSE(claimWith(held, {}, ClaimOutcome::Busy, kUsbTransferTimeoutMs));
  EXPECT_EQ(held.now, 120000u) << "the Windows driver's transfer limit";
  // 120000 ms in steps of 10 ms is 12000 pauses, each followed by a try, plus the first try before
  // any pause.
  EXPECT_EQ(held.tries, 12001) << "the last try at the limit itself";

  Run odd;
  EXPECT_FALSE(claimWith(odd, {}, ClaimOutcome::Busy, 25));
  // The last pause is cut to the time left, 25 - 10 - 10 = 5, so the wait never passes its limit.
  // The tries fall at 0, 10, 20 and 25 ms.
  EXPECT_EQ(odd.pauses, (std::vector<std::uint32_t>{10, 10, 5}));
  EXPECT_EQ(odd.tries, 4);
}

TEST(UsbScannerClaim, LibusbResults) {
  EXPECT_EQ(ClaimOutcomeOf(0), ClaimOutcome::Taken);
  EXPECT_EQ(ClaimOutcomeOf(LIBUSB_ERROR_BUSY), ClaimOutcome::Busy);
  // Only BUSY is worth waiting on. These codes must end the wait, or a command to an unplugged
  // device would retry until the limit.
  for (const int failure : {LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_IO})
    EXPECT_EQ(ClaimOutcomeOf(failure), ClaimOutcome::Failed) << libusb_error_name(failure);
}

TEST(UsbScannerList, WhenTheDevicesAreScannedAgain) {
  struct Case {
    const char *name;
    bool haveList;
    std::uint64_t madeMs, nowMs;
    unsigned last, index;
    bool serves;
  };
  // A list serves on only while the index rises and the list is at most kUsbListFreshMs old, that
  // age included. An index equal to or below the last one means a new enumeration or a single
  // connect, as with 3 after 999, and calls for a new scan.
  const std::vector<Case> cases = {
      {"first open ever", false, 0, 0, 0, 5, false},
      {"an enumeration starts", true, 0, 10, 999, 0, false},
      {"index 0 just after index 0", true, 0, 1, 0, 0, false},
      {"the enumeration goes on", true, 0, 10, 0, 1, true},
      {"a later index in it", true, 0, 900, 17, 999, true},
      {"the list as old as allowed", true, 100, 100 + kUsbListFreshMs, 3, 4, true},
      {"a list too old", true, 100, 101 + kUsbListFreshMs, 3, 4, false},
      {"a connect after an enumeration", true, 0, 50, 999, 3, false},
      {"the same index again", true, 0, 50, 3, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListStillServes(c.haveList, c.madeMs, c.nowMs, c.last, c.index), c.serves);
  }
}

// The real road on whatever this machine has attached (often nothing): an
// enumeration of the 1000 indices scans the devices once, and the next one
// scans again.
TEST(UsbScannerList, OneScanPerEnumeration) {
  // The second pass begins at index 0 after the first ended at 999, so the falling index alone
  // forces its scan. The opens may all fail; only the scan count matters.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::uint64_t before = UsbDeviceScans();
    for (unsigned index = 0; index < 1000; ++index) OpenUsbScanner(index);
    EXPECT_EQ(UsbDeviceScans() - before, 1u);
  }
  const std::uint64_t before = UsbDeviceScans();
  // Index 3 is below the 999 that ended the last pass, so the list is not reused, however fresh it
  // is.
  OpenUsbScanner(3);  // a connect after the enumeration
  EXPECT_EQ(UsbDeviceScans() - before, 1u);
}

}  // namespace
}  // namespace pelk::platform::linux_backend
