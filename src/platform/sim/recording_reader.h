// A recording as a replay reads it (the format: docs/record-replay.md): the
// answers to opens, drive lists and types and descriptors in the order they
// were recorded, and each device's commands with their data and outcome.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/platform.h"
#include "platform/record/record_format.h"
#include "platform/record/sha256.h"

namespace pelk::sim {
namespace recorded {

// Bytes as a recording keeps them: the bytes themselves, or (in a recording
// of digests) their length and SHA-256.
struct Data {
  bool digest = false;
  std::string bytes;
  std::uint32_t length = 0;
  platform::record::Sha256Digest sha256{};

  bool Matches(const std::uint8_t *sent, std::size_t count, std::size_t &firstDifference) const {
    firstDifference = 0;
    if (digest) {
      return count == length &&
             (sent != nullptr || count == 0) && platform::record::Sha256(sent, count) == sha256;
    }
    if (count != bytes.size()) {
      firstDifference = std::min(count, bytes.size());
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (static_cast<std::uint8_t>(bytes[i]) != sent[i]) {
        firstDifference = i;
        return false;
      }
    }
    return true;
  }
  // How the data sent differ, for the trace: " at byte 2 (expected 03, got
  // 04)", the lengths where one side ends first, and for a digest (which
  // keeps no bytes to point at) the lengths or that the digest differs.
  std::string Difference(const std::uint8_t *sent, std::size_t count, std::size_t at) const {
    const std::size_t recorded = digest ? length : bytes.size();
    const std::string lengths =
        " (expected " + std::to_string(recorded) + " bytes, got " + std::to_string(count) + ")";
    if (digest) return count != recorded ? lengths : " (not the recorded SHA-256)";
    if (at >= count || at >= recorded || sent == nullptr) return " at byte " + std::to_string(at) + lengths;
    std::string text = " at byte " + std::to_string(at) + " (expected ";
    platform::record::AppendHex(text, reinterpret_cast<const std::uint8_t *>(bytes.data()) + at, 1);
    text += ", got ";
    platform::record::AppendHex(text, sent + at, 1);
    return text + ")";
  }
  // Copies the bytes (zeros where only a digest was kept).
  void CopyTo(std::uint8_t *out, std::size_t count) const {
    if (out == nullptr) return;
    if (digest) {
      std::memset(out, 0, count);
    } else {
      std::memcpy(out, bytes.data(), std::min(count, bytes.size()));
    }
  }
};

struct Step {
  enum class Op { Begin, Write, Read, Halt, Reset, End };
  Op op = Op::End;
  std::uint32_t length = 0;
  std::int32_t result = 0;
  std::uint32_t count = 0;
  BulkPipe pipe = BulkPipe::In;  // Halt
  Data bytes;
};


struct Command {
  std::size_t line = 0;
  bool bulkOnly = false;
  // The pass-through road.
  std::array<std::uint8_t, 16> cdb{};
  std::string dir;
  std::uint32_t length = 0;
  Data out;
  std::int32_t result = 0;
  std::uint8_t status = 0;
  std::uint32_t moved = 0;
  Data in;
  std::string sense;
  // The bulk-only road: every transfer in order.
  std::vector<Step> steps;
};

struct DeviceCommands {
  std::vector<Command> commands;
  std::size_t next = 0;
  bool broken = false;
  std::size_t brokenAt = 0;
};

// Answers given in order, the last one repeated once they run out.
template <typename T>
struct Answers {
  std::vector<T> values;
  std::size_t next = 0;
  const T *Take() {
    if (values.empty()) return nullptr;
    const T *value = &values[std::min(next, values.size() - 1)];
    if (next < values.size()) ++next;
    return value;
  }
};

struct DriveList {
  std::string list;  // root strings, each ended by its zero
};

struct Descriptor {
  std::int32_t result = 0;
  std::array<std::uint8_t, 8> bytes{};
};

struct LineFault {
  std::string text;
};

// The name of a bulk-only step as the recording writes it.
const char *OpName(Step::Op op);

}  // namespace recorded

struct Recording {
  bool digest = false;
  bool cutAtLimit = false;
  std::size_t cutAtLine = 0;  // the line cut short at the end, or 0
  std::map<std::string, recorded::Answers<std::uint32_t>> opens;  // path: handle numbers, 0 for a failure
  std::map<std::uint32_t, std::string> pathOfHandle;
  recorded::Answers<recorded::DriveList> drives;
  std::map<std::string, recorded::Answers<std::uint32_t>> driveTypes;
  std::map<std::string, recorded::Answers<recorded::Descriptor>> descriptors;  // by path
  std::map<std::string, recorded::DeviceCommands> devices;

  // Reads one record after the format line; a record that is not sound
  // throws recorded::LineFault.
  void Read(const nlohmann::json &record, std::size_t line);

 private:
  void ReadCommand(const nlohmann::json &record, std::size_t line);
};

// The recording in text, or nullptr with error set to "line N: REASON".
std::unique_ptr<Recording> ParseRecording(const std::string &text, std::string &error);

}  // namespace pelk::sim
