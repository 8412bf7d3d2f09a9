// One device reached along either road: removable drive E by pass-through,
// or the still-image device USBSCAN0 by the bulk-only transport. Tests that
// must hold on both roads connect through this and read the device's side
// from its firmware.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "PelkUSB.h"
#include "fixture.h"
#include "transport/bulk_only.h"

namespace pelk::test {

enum class Road { Drive, Scanner };

inline const char *RoadName(Road road) { return road == Road::Drive ? "Drive" : "Scanner"; }
inline std::ostream &operator<<(std::ostream &out, Road road) { return out << RoadName(road); }

constexpr std::int32_t DRIVE_E_ID = 5;

// The host data area that the core handed to the platform for one command.
struct DataArea {
  const void *buffer;
  std::uint32_t length;
};

class RoadTest : public LibraryTest {
 protected:
  // Adds the device with this firmware, connects it, and forgets what the
  // connect sent.
  void ConnectOn(Road road, emu::FirmwareConfig config = {}) {
    road_ = road;
    if (road == Road::Drive) {
      fw_ = &Devices().AddDrive('E', emu::DriveKind::Removable, std::move(config)).Fw();
      id_ = DRIVE_E_ID;
    } else {
      fw_ = &AddSupportedScanner(0, std::move(config)).Fw();
      id_ = SCANNER_ID_BASE;
    }
    ASSERT_EQ(PelkUSB_ConnectToDevice(id_), 1);
    Forget();
  }

  void Forget() {
    fw_->ClearLog();
    sim_.ClearCalls();
    System().ClearTraces();
  }

  emu::Firmware &Fw() { return *fw_; }
  std::int32_t Id() const { return id_; }

  // For each command that reached the device (REQUEST SENSE left out), the
  // data area of its data phase as the platform received it.
  std::vector<DataArea> DataAreas() {
    using Kind = sim::PlatformCall::Kind;
    const std::vector<sim::PlatformCall> calls = sim_.Calls();
    std::vector<DataArea> areas;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const sim::PlatformCall &call = calls[i];
      if (call.kind == Kind::PassThrough && call.delivered) areas.push_back({call.buffer, call.length});
      if (call.kind == Kind::WritePipe && call.delivered && call.cdb[0] != SCSI_REQUEST_SENSE) {
        for (std::size_t j = i + 1; j < calls.size(); ++j) {
          if (calls[j].kind == Kind::WritePipe || calls[j].kind == Kind::ReadPipe) {
            areas.push_back({calls[j].buffer, calls[j].length});
            break;
          }
        }
      }
    }
    return areas;
  }

  // What the core did, in order: each command that reached the device as
  // "GG/O" (vendor group and operation, hex and decimal) or its opcode,
  // REQUEST SENSE left out; each pause, event wait and event signal.
  std::vector<std::string> Steps() {
    using Kind = sim::PlatformCall::Kind;
    std::vector<std::string> steps;
    char text[32];
    for (const sim::PlatformCall &call : sim_.Calls()) {
      const bool command = call.kind == Kind::PassThrough || (call.kind == Kind::WritePipe && call.delivered);
      if (command && call.cdb[0] == OP_VENDOR_COMMAND) {
        std::snprintf(text, sizeof text, "%02X/%d", call.cdb[10], call.cdb[11]);
      } else if (command && call.cdb[0] != SCSI_REQUEST_SENSE) {
        std::snprintf(text, sizeof text, "%02X", call.cdb[0]);
      } else if (call.kind == Kind::Pause) {
        std::snprintf(text, sizeof text, "pause %u", call.length);
      } else if (call.kind == Kind::WaitEvent) {
        std::snprintf(text, sizeof text, "wait %u", call.length);
      } else if (call.kind == Kind::SignalEvent) {
        std::snprintf(text, sizeof text, "signal");
      } else {
        continue;
      }
      steps.emplace_back(text);
    }
    return steps;
  }

  Road road_ = Road::Drive;
  emu::Firmware *fw_ = nullptr;
  std::int32_t id_ = 0;
};

}  // namespace pelk::test
