// Random sequences of the twelve exports, with random ids, addresses,
// lengths, codes and names, against well-behaved simulated devices: drive E
// and still-image device 0. Checked after every call:
//   - the result is one the export documents (0 or 1, a known address, a
//     device id that exists, the timeout that was set);
//   - nothing outside the caller's buffer changed, and a call that failed
//     before sending left the caller's data alone;
//   - device memory equals a mirror kept from the calls' results, and what
//     a read or a fetch returns equals the mirror;
//   - no call waits longer on the virtual clock than its budget.
#include <array>
#include <map>
#include <optional>

#include "fuzz_support.h"
#include "tests/core_access.h"

namespace pelk::fuzz {
namespace {

// At 131072 bytes this is larger than the longest request Length() makes (70000), so even a
// request past 65536 bytes can fit whole, and its contents can be checked.
constexpr std::uint32_t MEMORY_SIZE = 0x20000;  // each device's, from address 0
constexpr std::uint32_t ECHO = 0x00100000, INVERT = 0x00100100, CHECKSUM = 0x00100200;
constexpr std::int32_t DRIVE_E = 5;
// The longest a call may wait on the virtual clock against devices that
// answer at once and never report "working": the service's own polls.
constexpr std::uint64_t BUDGET_MS = 1000;

// Both devices get the same memory size and procedures, so Lookup and Procedure can judge an
// answer without asking which device gave it.
emu::FirmwareConfig Config() {
  emu::FirmwareConfig config;
  config.memorySize = MEMORY_SIZE;
  config.keepLog = false;
  config.procedures = {{"echo", ECHO, emu::EchoProcedure(), 0},
                       {"invert", INVERT, emu::InvertProcedure(), 0},
                       {"checksum", CHECKSUM, emu::ChecksumProcedure(), 0}};
  return config;
}

// What the calls' results say a device holds.
struct Mirror {
  // Starts as zeros because the simulated memory is expected to start that way; the comparisons at
  // the end of Go cover bytes no call ever wrote.
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(MEMORY_SIZE, 0);
  // Blocks by command code. A code without an entry was never set, and Vendor then expects a fetch
  // to return zeros.
  std::map<std::uint8_t, std::vector<std::uint8_t>> vendor;
};

class Run {
 public:
  // The devices are added before the platform is installed, and the library is reset last, so the
  // run starts on these devices with nothing remembered from another input.
  explicit Run(FuzzedDataProvider &input) : input_(input), sim_(sim::ClockMode::Virtual) {
    sim_.SetRecording(false);
    drive_ = &sim_.Devices().AddDrive('E', emu::DriveKind::Removable, Config()).Fw();
    scanner_ = &sim_.Devices()
                    .AddScanner(0, static_cast<std::uint16_t>(g_SupportedScanners[0].dwVendorId),
                                static_cast<std::uint16_t>(g_SupportedScanners[0].dwProductId), Config())
                    .Fw();
    sim_.Install();
    // libFuzzer runs many inputs in one process, so library state would otherwise carry over and a
    // failing input might not fail again on its own.
    ResetLibraryState();
  }
  // A destructor's body runs before the members are destroyed, so the library is reset while sim_
  // still exists.
  ~Run() { ResetLibraryState(); }

  // Each pass consumes input, since Id() takes at least one byte, so the loop ends. When the input
  // runs out inside a call, the provider returns the low end of each range and the call still
  // completes.
  void Go() {
    while (input_.remaining_bytes() > 0) {
      const std::uint64_t start = sim_.System().NowMs();
      Call();
      Check(sim_.System().NowMs() - start <= BUDGET_MS, "a call waited past its budget");
    }
    // Comparing the whole memory finds a write that landed outside the range asked for, which the
    // checks after each call don't look at.
    Check(drive_->ReadMemory(0, MEMORY_SIZE) == mirrors_[0].memory, "drive memory differs from the mirror");
    Check(scanner_->ReadMemory(0, MEMORY_SIZE) == mirrors_[1].memory, "scanner memory differs from the mirror");
  }

 private:
  std::int32_t Id() {
    static constexpr std::array<std::int32_t, 12> ids = {0, -1, 1, 4, DRIVE_E, 6, 26, 27, 255, 256, 257, 1256};
    // One byte value in sixteen leads to an arbitrary 32-bit id. The rest pick from the list,
    // which holds drive E, its neighbours 4 and 6, and both sides of the 26/27 boundary MirrorOf
    // uses.
    if (input_.ConsumeIntegral<std::uint8_t>() < 16) return input_.ConsumeIntegral<std::int32_t>();
    return ids[input_.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
  }
  std::uint32_t Address() {
    switch (input_.ConsumeIntegralInRange(0, 3)) {
      case 0: return input_.ConsumeIntegral<std::uint32_t>();
      // Within eight bytes of the end, so short requests often cross it: address 0x1FFFC with
      // length 8 runs four bytes over.
      case 1: return MEMORY_SIZE - input_.ConsumeIntegralInRange<std::uint32_t>(0, 8);
      default: return input_.ConsumeIntegralInRange<std::uint32_t>(0, MEMORY_SIZE);
    }
  }
  std::uint32_t Length() {
    // Rare long requests go past 65536 bytes; the usual 40 or fewer leave input for more calls.
    if (input_.ConsumeIntegral<std::uint8_t>() < 16) return input_.ConsumeIntegralInRange<std::uint32_t>(0, 70000);
    return input_.ConsumeIntegralInRange<std::uint32_t>(0, 40);
  }

  // The device a call on this id reached, by what its slot holds now.
  Mirror *MirrorOf(std::int32_t id, emu::Firmware **device) {
    // Without this, id 0 or a negative id would index before the first slot.
    if (id <= 0) return nullptr;
    // Ids 1 to 26 map to slots 0 to 25, so drive E (5) is slot 4; every higher id shares the one
    // scanner slot.
    const CPelkUSB &slot = test::Slots()[id > 26 ? SCANNER_SLOT : id - 1];
    if (test::Fields(slot).m_cDevice == 'E') {
      *device = drive_;
      return &mirrors_[0];
    }
    if (test::Fields(slot).m_cDevice == SCANNER_ID_BASE) {
      *device = scanner_;
      return &mirrors_[1];
    }
    return nullptr;
  }

  // The id is drawn before the operation, even for operations that ignore it, so every call
  // consumes its input in the same order.
  void Call() {
    const std::int32_t id = Id();
    const int op = input_.ConsumeIntegralInRange(0, 11);
    switch (op) {
      case 0: {
        std::int32_t context = 0;
        found_.clear();
        // A lambda without captures converts to a plain function pointer, so the count has to
        // travel through the context. The callback returns 1 for the first device and 0 from the
        // second on.
        const std::int32_t result = PelkUSB_EnumAvailableDevice(&context, [](void *c, std::int32_t device) {
          Check(c != nullptr, "the callback lost its context");
          Check(device == DRIVE_E || device == SCANNER_ID_BASE, "a device that does not exist was reported");
          return static_cast<std::int32_t>(++*static_cast<std::int32_t *>(c) < 2);
        });
        CheckZeroOrOne(result, "EnumAvailableDevice");
        break;
      }
      case 1: {
        const std::int32_t first = PelkUSB_GetFirstAvailableDevice();
        Check(first == 0 || first == DRIVE_E || first == SCANNER_ID_BASE, "GetFirstAvailableDevice");
        break;
      }
      case 2: {
        const std::int32_t result = PelkUSB_ConnectToDevice(id);
        CheckZeroOrOne(result, "ConnectToDevice");
        // A refused connect is acceptable for any id; only success on an id without a device is a
        // fault.
        Check(result == 0 || id == DRIVE_E || id == SCANNER_ID_BASE, "a connect to a device that does not exist");
        break;
      }
      case 3: CheckZeroOrOne(PelkUSB_ConnectIsAvailable(id), "ConnectIsAvailable"); break;
      case 4: Memory(id, true); break;
      case 5: Memory(id, false); break;
      case 6: Vendor(id, true); break;
      case 7: Vendor(id, false); break;
      case 8: Lookup(id); break;
      case 9: Procedure(id); break;
      case 10: {
        const std::uint32_t seconds = input_.ConsumeIntegralInRange<std::uint32_t>(0, 120);
        const std::int32_t result = PelkUSB_Cfg_DeviceTimeOutSet(id, seconds);
        CheckZeroOrOne(result, "Cfg_DeviceTimeOutSet");
        if (result == 1) Check(PelkUSB_Cfg_DeviceTimeOutGet(id) == seconds, "the timeout read back differs");
        break;
      }
      default: PelkUSB_Cfg_DeviceTimeOutGet(id); break;
    }
  }

  // Makes one read or write and judges it by the mirror. A good read must equal the mirror, a good
  // write updates it, and a failed write is settled byte by byte from the device.
  void Memory(std::int32_t id, bool read) {
    const std::uint32_t address = Address();
    const std::uint32_t length = Length();
    const bool null = input_.ConsumeIntegral<std::uint8_t>() < 8;
    GuardedBuffer buffer(length, 0x77);
    // The pattern depends on the address as well as the index, so data that lands at the wrong
    // offset usually differs. Address 0x100 gives 0, 7, 14 and so on.
    for (std::uint32_t i = 0; i < length; ++i) buffer.Data()[i] = static_cast<std::uint8_t>(i * 7 + address);
    // Copied before the call, so the mirror gets what was handed over even if the library were to
    // change the buffer.
    const std::vector<std::uint8_t> given(buffer.Data(), buffer.Data() + length);
    std::uint8_t *data = null ? nullptr : buffer.Data();
    const std::int32_t result =
        read ? PelkUSB_MemoryRead(id, address, length, data) : PelkUSB_MemoryWrite(id, address, length, data);
    CheckZeroOrOne(result, read ? "MemoryRead" : "MemoryWrite");
    buffer.CheckGuards();
    if (null && length > 0) Check(result == 0, "a null buffer was taken");
    emu::Firmware *device = nullptr;
    Mirror *mirror = MirrorOf(id, &device);
    // Added in 64 bits because a 32-bit sum would wrap: 0xFFFFFFFF plus 2 would become 1 and seem
    // to be inside.
    const bool inside = std::uint64_t{address} + length <= MEMORY_SIZE;
    if (result == 1 && length > 0) Check(mirror != nullptr && inside, "a memory request outside memory passed");
    if (mirror == nullptr || null || length == 0) return;
    if (read) {
      if (result == 1)
        Check(std::equal(buffer.Data(), buffer.Data() + length,
                         mirror->memory.begin() + address),
              "a read returned other bytes than the device holds");
      return;
    }
    if (result == 1) {
      // The check above has already established that the range is inside memory, so this copy
      // can't run past the mirror.
      std::copy(given.begin(), given.end(), mirror->memory.begin() + address);
      return;
    }
    // A write that failed part-way leaves each byte it covers old or new,
    // and every byte it does not cover as it was.
    for (std::uint32_t i = 0; i < length && std::uint64_t{address} + i < MEMORY_SIZE; ++i) {
      const std::uint8_t now = device->ReadMemory(address + i, 1).at(0);
      Check(now == mirror->memory[address + i] || now == given[i], "a failed write left a byte neither old nor new");
      // The mirror takes over whatever the device now holds, or later reads and the final
      // comparison would report this write again.
      mirror->memory[address + i] = now;
    }
  }

  void Vendor(std::int32_t id, bool get) {
    // Only four codes, so that sets and fetches often meet on the same one.
    const std::uint8_t code = input_.ConsumeIntegralInRange<std::uint8_t>(0, 3);
    const std::uint32_t length = Length();
    const bool null = input_.ConsumeIntegral<std::uint8_t>() < 8;
    GuardedBuffer buffer(length, 0x33);
    for (std::uint32_t i = 0; i < length; ++i) buffer.Data()[i] = static_cast<std::uint8_t>(i + code);
    const std::vector<std::uint8_t> given(buffer.Data(), buffer.Data() + length);
    std::uint8_t *data = null ? nullptr : buffer.Data();
    const std::int32_t result = get ? PelkUSB_VenderCmd_GetData(id, code, data, length)
                                    : PelkUSB_VenderCmd_SetData(id, code, data, length);
    CheckZeroOrOne(result, get ? "VenderCmd_GetData" : "VenderCmd_SetData");
    buffer.CheckGuards();
    if (null && length > 0) Check(result == 0, "a null buffer was taken");
    emu::Firmware *device = nullptr;
    Mirror *mirror = MirrorOf(id, &device);
    if (mirror == nullptr) return;
    if (!get) {
      if (result == 1) {
        // A set replaces the whole block, so a shorter one leaves nothing of the longer one before
        // it.
        mirror->vendor[code] = given;
      } else if (device->VendorData().count(code) != 0) {
        mirror->vendor[code] = device->VendorData().at(code);  // the block may have reached the device
      }
      return;
    }
    if (result != 1 || length > 65536) return;
    // A fetch longer than the stored block is padded with zeros, a shorter one is cut. With 10
    // bytes stored, fetching 16 expects those 10 and six zeros; fetching 4 expects the first four.
    std::vector<std::uint8_t> expected(length, 0);
    const auto stored = mirror->vendor.find(code);
    if (stored != mirror->vendor.end())
      std::copy_n(stored->second.begin(), std::min<std::size_t>(length, stored->second.size()), expected.begin());
    Check(std::equal(expected.begin(), expected.end(), buffer.Data()), "a fetch returned other bytes than were set");
  }

  void Lookup(std::int32_t id) {
    // "ech" and "echo2" are near misses that would expose a lookup matching only a prefix.
    static const char *const names[] = {"echo", "invert", "checksum", "", "ech", "echo2"};
    std::string name = input_.ConsumeBool() ? names[input_.ConsumeIntegralInRange(0, 5)]
                                            : input_.ConsumeRandomLengthString(40);
    const bool null = input_.ConsumeIntegral<std::uint8_t>() < 8;
    const std::uint32_t address = PelkUSB_GetProcAddress(id, null ? nullptr : name.c_str());
    // The library sees the name up to its first zero byte.
    const std::string seen = name.c_str();
    std::uint32_t known = 0;
    if (!null && seen == "echo") known = ECHO;
    if (!null && seen == "invert") known = INVERT;
    if (!null && seen == "checksum") known = CHECKSUM;
    // Zero is accepted even for a known name, since the id may reach no device. For a null or
    // unknown name known stays 0, so zero is the only answer that passes.
    Check(address == 0 || address == known, "a lookup answered an address the device does not have");
  }

  void Procedure(std::int32_t id) {
    // The last address belongs to no procedure in Config(), so a call to it must not succeed.
    static constexpr std::array<std::uint32_t, 4> addresses = {ECHO, INVERT, CHECKSUM, 0x1234};
    const std::uint32_t address = addresses[input_.ConsumeIntegralInRange<std::size_t>(0, 3)];
    const std::uint32_t length = Length();
    const bool null = input_.ConsumeIntegral<std::uint8_t>() < 8;
    GuardedBuffer buffer(length, 0);
    for (std::uint32_t i = 0; i < length; ++i) buffer.Data()[i] = static_cast<std::uint8_t>(3 * i + 1);
    const std::vector<std::uint8_t> given(buffer.Data(), buffer.Data() + length);
    const std::int32_t result = PelkUSB_Call(id, address, null ? nullptr : buffer.Data(), length);
    CheckZeroOrOne(result, "Call");
    buffer.CheckGuards();
    if (null && length > 0) Check(result == 0, "a null buffer was taken");
    // A null buffer gets this far with result 1 only when the length is 0, and then there is
    // nothing to compare.
    if (result != 1 || null) return;
    Check(address != 0x1234, "a call of an unknown procedure passed");
    std::vector<std::uint8_t> expected = given;
    if (address == INVERT)
      for (auto &byte : expected) byte ^= 0xFF;
    if (address == CHECKSUM) {
      std::uint32_t sum = 0;
      for (auto byte : given) sum += byte;
      std::fill(expected.begin(), expected.end(), 0);
      // The sum is stored low byte first and the rest of the block is zero. For length 20 the
      // input bytes 1, 4, 7 up to 58 add up to 590 (0x24E), so the block is 4E 02 followed by
      // eighteen zeros. A block under four bytes holds just the low part.
      for (std::size_t i = 0; i < 4 && i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
    Check(std::equal(expected.begin(), expected.end(), buffer.Data()), "a call returned another result block");
  }

  FuzzedDataProvider &input_;
  sim::SimPlatform sim_;
  // Both point into devices that sim_ holds and are not owned here.
  emu::Firmware *drive_ = nullptr;
  emu::Firmware *scanner_ = nullptr;
  // Index 0 is the drive and 1 the scanner, as MirrorOf and Go assume.
  std::array<Mirror, 2> mirrors_;
  std::vector<std::int32_t> found_;
};

}  // namespace
}  // namespace pelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The temporary Run is destroyed at the end of this statement, before the input provider it
  // refers to.
  pelk::fuzz::Run(input).Go();
  return 0;
}
