// Shared by the service and vendor data tests: a connected drive, and the
// platform calls of a test rendered as short steps ("wait 100 timeout",
// "is-finish", "pause 10", "> trace line"), so that a test states the whole
// conversation it expects, in order, commands, waits and trace together.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "core_access.h"
#include "fixture.h"
#include "transport/pass_through.h"

namespace pelk::test {

using Steps = std::vector<std::string>;

inline std::uint32_t AnnouncedLength(const emu::Cdb &cdb) {
  return static_cast<std::uint32_t>(cdb[6]) << 24 | static_cast<std::uint32_t>(cdb[7]) << 16 |
         static_cast<std::uint32_t>(cdb[8]) << 8 | cdb[9];
}

// The name of a command block: the service commands by name, vendor data
// with their code and length.
inline std::string CommandName(const emu::Cdb &cdb) {
  char text[48];
  if (cdb[0] == OP_VENDOR_COMMAND && cdb[10] == GROUP_SERVICE) {
    switch (cdb[11]) {
      case SERVICE_IDENTIFY: return "identify";
      case SERVICE_IS_LOCK: return "is-lock";
      case SERVICE_IS_FINISH: return "is-finish";
      case SERVICE_LOCK: return "lock";
      case SERVICE_UNLOCK: return "unlock";
      default: break;
    }
  }
  if (cdb[0] == OP_VENDOR_COMMAND && cdb[10] == GROUP_VENDOR_DATA && cdb[11] >= VENDOR_DATA_REQUEST &&
      cdb[11] <= VENDOR_DATA_SET) {
    static const char *const kNames[] = {"request", "fetch", "set"};
    std::snprintf(text, sizeof text, "%s %02X %u", kNames[cdb[11] - 1], cdb[12], AnnouncedLength(cdb));
    return text;
  }
  std::snprintf(text, sizeof text, "command %02X %02X %02X", cdb[0], cdb[10], cdb[11]);
  return text;
}

inline std::string WaitStep(std::uint32_t ms, std::uint32_t result) {
  const char *outcome = result == WAIT_OBJECT_0    ? "ok"
                        : result == WAIT_TIMEOUT   ? "timeout"
                        : result == WAIT_HELD      ? "held"
                        : result == WAIT_ABANDONED ? "abandoned"
                        : result == WAIT_TAKEN_FRESH ? "fresh"
                                                   : "failed";
  return "wait " + std::to_string(ms) + " " + outcome;
}

// One step per platform call; data phases and status reads of the bulk-only
// road are left out, their command block stands for the whole command.
inline Steps StepsOf(const std::vector<sim::PlatformCall> &calls) {
  using Kind = sim::PlatformCall::Kind;
  Steps steps;
  for (const sim::PlatformCall &call : calls) {
    switch (call.kind) {
      case Kind::PassThrough: steps.push_back(CommandName(call.cdb)); break;
      case Kind::WritePipe:
        if (call.delivered) steps.push_back(CommandName(call.cdb));
        break;
      case Kind::Pause: steps.push_back("pause " + std::to_string(call.length)); break;
      case Kind::WaitEvent:
        steps.push_back(WaitStep(call.length, static_cast<std::uint32_t>(call.result)));
        break;
      case Kind::SignalEvent: steps.push_back("signal"); break;
      case Kind::Trace: steps.push_back("> " + call.text); break;
      case Kind::OpenDevice: steps.push_back("open " + call.text); break;
      case Kind::CloseDevice: steps.push_back("close " + call.text); break;
      case Kind::LogicalDriveStrings: steps.push_back("drives"); break;
      case Kind::DriveType: steps.push_back("drive-type " + call.text); break;
      case Kind::OpenEvent: steps.push_back("open-event " + call.text); break;
      case Kind::CreateEvent: steps.push_back("create-event " + call.text); break;
      case Kind::CloseEvent: steps.push_back("close-event"); break;
      default: break;
    }
  }
  return steps;
}

// Long conversations differ at one place; show that place rather than the
// first few steps of each.
inline ::testing::AssertionResult SameSteps(const Steps &actual, const Steps &expected) {
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  if (i == actual.size() && i == expected.size()) return ::testing::AssertionSuccess();
  auto around = [i](const Steps &steps) {
    std::string text;
    for (std::size_t j = i >= 2 ? i - 2 : 0; j < steps.size() && j < i + 4; ++j)
      text += (j == i ? "  >>" : "    ") + steps[j] + "\n";
    return text;
  };
  return ::testing::AssertionFailure() << "steps differ at " << i << " of " << actual.size() << " (expected "
                                       << expected.size() << ")\nactual:\n"
                                       << around(actual) << "expected:\n"
                                       << around(expected);
}

// Appends `times` copies of the steps that `one` appends.
inline void Repeat(Steps &steps, std::uint32_t times, const std::function<void(Steps &)> &one) {
  for (std::uint32_t i = 0; i < times; ++i) one(steps);
}

inline void Append(Steps &steps, const Steps &more) { steps.insert(steps.end(), more.begin(), more.end()); }

inline const std::string kGuardLine = "[MsdcPelkHost] xTransmitToDevice: m_hDisk == INVALID_HANDLE_VALUE\r\n";

// A fault on the commands of one group and operation.
inline emu::Fault FaultOn(std::uint8_t group, std::uint8_t operation, emu::FaultKind kind,
                          std::uint32_t skip = 0, std::int32_t count = 1) {
  emu::Fault fault;
  fault.match.opcode = OP_VENDOR_COMMAND;
  fault.match.group = group;
  fault.match.operation = operation;
  fault.kind = kind;
  fault.skip = skip;
  fault.count = count;
  return fault;
}

// The service commands of an open that takes a free event on a device that
// has finished and holds no lock.
inline const Steps kFreeOpen = {"wait 100 ok", "is-finish", "is-lock", "is-lock", "lock"};
// The close of a device that has finished.
inline const Steps kFinishedClose = {"is-finish", "unlock", "signal"};

// A service reply as the firmware would send it: length 16, `word2` in word 2.
inline std::optional<emu::Completion> ServiceReply(std::uint8_t *data, std::uint32_t length, std::uint32_t word2) {
  std::uint8_t reply[16] = {16};
  for (int i = 0; i < 4; ++i) reply[8 + i] = static_cast<std::uint8_t>(word2 >> (8 * i));
  const std::uint32_t n = length < 16 ? length : 16;
  for (std::uint32_t i = 0; i < n; ++i) data[i] = reply[i];
  return emu::Completion{true, emu::SCSI_GOOD, n};
}

class ServiceFixture : public LibraryTest {
 protected:
  explicit ServiceFixture(sim::ClockMode mode = sim::ClockMode::Virtual) : LibraryTest(mode) {}

  // Connects removable drive `letter` into its slot, then forgets what the
  // connect sent and traced.
  CPelkUSB &ConnectDrive(char letter, emu::FirmwareConfig config = {}) {
    drive_ = &Devices().AddDrive(letter, emu::DriveKind::Removable, std::move(config));
    EXPECT_EQ(PelkUSB_ConnectToDevice(letter - 64), 1);
    Forget();
    return Slots()[letter - 'A'];
  }

  void Forget() {
    sim_.ClearCalls();
    System().ClearTraces();
    if (drive_ != nullptr) drive_->Fw().ClearLog();
  }

  emu::Firmware &Fw() { return drive_->Fw(); }
  Steps StepsSoFar() { return StepsOf(sim_.Calls()); }
  static std::string EventName(char device) { return std::string("PELKUSB_EVENT_") + device; }

  // Device commands only, in order.
  std::vector<std::string> Commands() {
    std::vector<std::string> names;
    for (const emu::Cdb &cdb : sim_.SentCommands()) names.push_back(CommandName(cdb));
    return names;
  }

  // Answers the next `times` lock commands with a refusal (word 2 is 0),
  // leaving the firmware's own lock as it was; later ones reach the firmware.
  void RefuseLocks(std::uint32_t times) {
    auto left = std::make_shared<std::uint32_t>(times);
    Fw().SetHook([left](const emu::CommandRecord &record, std::uint8_t *data) -> std::optional<emu::Completion> {
      if (record.cdb[10] != GROUP_SERVICE || record.cdb[11] != SERVICE_LOCK || *left == 0) return std::nullopt;
      --*left;
      return ServiceReply(data, record.length, 0);
    });
  }

  // When the first trace line with this text was written, on the clock.
  std::uint64_t TraceTime(const std::string &text) {
    for (const sim::PlatformCall &call : sim_.Calls())
      if (call.kind == sim::PlatformCall::Kind::Trace && call.text == text) return call.atMs;
    ADD_FAILURE() << "no trace line " << text;
    return 0;
  }

  emu::DriveDevice *drive_ = nullptr;
};

}  // namespace pelk::test
