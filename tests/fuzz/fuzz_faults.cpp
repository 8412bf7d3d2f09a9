// Device faults from the emulator's model, armed from the input on
// simulated drive E and still-image device 0, then a run of exports. While
// the faults strike, every result must be one the export documents and no
// caller's buffer may be written outside its length. Once they stop (and a
// device that locked up is replugged), one connect must bring each device
// back: its next memory read and vendor data round trip work at once, so no
// fault leaves a device out of step for good.
#include <array>

#include "fuzz_support.h"

namespace pelk::fuzz {
namespace {

constexpr std::int32_t DRIVE_E = 5;
constexpr std::uint32_t MEMORY_SIZE = 0x10000;

emu::FirmwareConfig Config() {
  emu::FirmwareConfig config;
  config.memorySize = MEMORY_SIZE;
  config.keepLog = false;
  config.procedures = {{"echo", 0x00100000, emu::EchoProcedure(), 0}};
  return config;
}

constexpr std::array<emu::FaultKind, 24> kKinds = {
    emu::FaultKind::NoAnswer,        emu::FaultKind::CheckCondition, emu::FaultKind::Status,
    emu::FaultKind::ShortData,       emu::FaultKind::ReplyLength,    emu::FaultKind::ReplyWord2,
    emu::FaultKind::Signature,       emu::FaultKind::LockUp,         emu::FaultKind::Replug,
    emu::FaultKind::CbwRefused,      emu::FaultKind::DataPhaseFails, emu::FaultKind::CswReadFails,
    emu::FaultKind::CswWrongTag,     emu::FaultKind::CswBadSignature, emu::FaultKind::CswPhaseError,
    emu::FaultKind::CswShort,        emu::FaultKind::CswInPlaceOfData, emu::FaultKind::ExtraData,
    emu::FaultKind::StallIn,         emu::FaultKind::StallOut,       emu::FaultKind::DelayIn,
    emu::FaultKind::DelayOut,        emu::FaultKind::DescriptorFails, emu::FaultKind::NoAnswer,
};

emu::Fault FaultFrom(FuzzedDataProvider &input) {
  emu::Fault fault = emu::Fault::Next(kKinds[input.ConsumeIntegralInRange<std::size_t>(0, kKinds.size() - 1)]);
  fault.skip = input.ConsumeIntegralInRange<std::uint32_t>(0, 6);
  // Never every one from a point on: a finish query that reports "working"
  // for ever keeps a vendor call waiting for ever, by design.
  fault.count = input.ConsumeIntegralInRange<std::int32_t>(1, 3);
  static constexpr std::array<std::uint8_t, 4> opcodes = {0xC3, 0xC4, 0xC5, 0x03};
  if (input.ConsumeBool()) fault.match.opcode = opcodes[input.ConsumeIntegralInRange<std::size_t>(0, 3)];
  if (input.ConsumeIntegral<std::uint8_t>() < 64) {
    fault.match.group = 0xFF;
    fault.match.operation = input.ConsumeIntegralInRange<std::uint8_t>(2, 6);
  }
  fault.senseKey = input.ConsumeIntegral<std::uint8_t>();
  fault.asc = input.ConsumeIntegral<std::uint8_t>();
  fault.status = static_cast<std::uint8_t>(input.ConsumeIntegralInRange<std::uint8_t>(1, 0x40));
  fault.bytes = input.ConsumeIntegralInRange<std::uint32_t>(0, 40);
  fault.replyLength = input.ConsumeIntegralInRange<std::uint32_t>(0, 32);
  fault.word2 = input.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  fault.delayMs = input.ConsumeIntegralInRange<std::uint32_t>(0, 2000);
  if (fault.kind == emu::FaultKind::CswShort) fault.bytes = std::min<std::uint32_t>(fault.bytes, 12);
  if (fault.kind == emu::FaultKind::ExtraData) fault.bytes = std::max<std::uint32_t>(fault.bytes, 1);
  return fault;
}

std::int32_t Call(FuzzedDataProvider &input, std::int32_t id) {
  const std::uint32_t length = input.ConsumeIntegralInRange<std::uint32_t>(0, 40);
  const std::uint32_t address = input.ConsumeIntegralInRange<std::uint32_t>(0, MEMORY_SIZE);
  GuardedBuffer buffer(length, 0x42);
  std::int32_t result = 0;
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0: result = PelkUSB_ConnectToDevice(id); break;
    case 1: result = PelkUSB_ConnectIsAvailable(id); break;
    case 2: result = PelkUSB_MemoryRead(id, address, length, buffer.Data()); break;
    case 3: result = PelkUSB_MemoryWrite(id, address, length, buffer.Data()); break;
    case 4: result = PelkUSB_VenderCmd_GetData(id, 1, buffer.Data(), length); break;
    case 5: result = PelkUSB_VenderCmd_SetData(id, 1, buffer.Data(), length); break;
    case 6: result = PelkUSB_Call(id, 0x00100000, buffer.Data(), length); break;
    default: result = PelkUSB_GetProcAddress(id, "echo") != 0 ? 1 : 0; break;
  }
  CheckZeroOrOne(result, "an export's result");
  buffer.CheckGuards();
  return result;
}

// Once the faults have stopped: one connect, then the device works.
void CheckBack(std::int32_t id, emu::Firmware &firmware) {
  firmware.ClearFaults();
  if (firmware.LockedUp()) firmware.Replug();
  Check(PelkUSB_ConnectToDevice(id) == 1, "the device cannot be connected once its faults stopped");
  std::array<std::uint8_t, 16> block{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  Check(PelkUSB_MemoryWrite(id, 0x100, 16, block.data()) == 1, "a memory write failed once the faults stopped");
  std::array<std::uint8_t, 16> back{};
  Check(PelkUSB_MemoryRead(id, 0x100, 16, back.data()) == 1 && back == block,
        "a memory read failed once the faults stopped");
  Check(PelkUSB_VenderCmd_SetData(id, 7, block.data(), 16) == 1 &&
            PelkUSB_VenderCmd_GetData(id, 7, back.data(), 16) == 1 && back == block,
        "vendor data failed once the faults stopped");
}

}  // namespace
}  // namespace pelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace pelk;
  FuzzedDataProvider input(data, size);
  sim::SimPlatform sim(sim::ClockMode::Virtual);
  sim.SetRecording(false);
  // PELKUSB_FUZZ_TRACE=1 shows the library's trace and the faults armed, to
  // see what a failing input does.
  const bool show = std::getenv("PELKUSB_FUZZ_TRACE") != nullptr;
  if (show) sim.System().SetTraceSink([](const char *message) { std::fputs(message, stderr); });
  emu::Firmware &drive = sim.Devices().AddDrive('E', emu::DriveKind::Removable, fuzz::Config()).Fw();
  emu::BulkOnlyDevice &scanner =
      sim.Devices().AddScanner(0, static_cast<std::uint16_t>(g_SupportedScanners[0].dwVendorId),
                               static_cast<std::uint16_t>(g_SupportedScanners[0].dwProductId), fuzz::Config());
  sim.Install();
  ResetLibraryState();
  const int faults = input.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < faults; ++i) {
    const bool onScanner = input.ConsumeBool();
    emu::Fault fault = fuzz::FaultFrom(input);
    // A drive has no bulk-only framing to fault.
    if (!onScanner && emu::IsBulkOnlyFault(fault.kind)) fault.kind = emu::FaultKind::NoAnswer;
    (onScanner ? scanner.Fw() : drive).InjectFault(fault);
    if (show)
      std::fprintf(stderr, "fault on %s: kind %d skip %u count %d opcode %d\n", onScanner ? "scanner" : "drive",
                   static_cast<int>(fault.kind), fault.skip, fault.count,
                   fault.match.opcode ? *fault.match.opcode : -1);
  }
  PelkUSB_ConnectToDevice(fuzz::DRIVE_E);
  PelkUSB_ConnectToDevice(SCANNER_ID_BASE);
  for (int calls = 0; calls < 24 && input.remaining_bytes() > 0; ++calls)
    fuzz::Call(input, input.ConsumeBool() ? SCANNER_ID_BASE : fuzz::DRIVE_E);
  fuzz::CheckBack(fuzz::DRIVE_E, drive);
  fuzz::CheckBack(SCANNER_ID_BASE, scanner.Fw());
  ResetLibraryState();
  return 0;
}
