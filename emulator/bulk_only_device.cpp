#include <algorithm>
#include <cstring>

#include "emulator/emulator.h"

namespace pelk::emu {
namespace {

constexpr std::uint32_t CBW_LENGTH = 31;
constexpr std::uint32_t CSW_LENGTH = 13;
constexpr std::uint8_t CBW_SIGNATURE[4] = {'U', 'S', 'B', 'C'};
constexpr std::uint8_t CSW_SIGNATURE[4] = {'U', 'S', 'B', 'S'};
constexpr std::uint8_t FLAG_DATA_IN = 0x80;
constexpr std::uint8_t OPCODE_REQUEST_SENSE = 0x03;
constexpr std::uint32_t SHORT_SENSE_LENGTH = 17;

std::uint32_t LittleEndian32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLittleEndian32(std::uint8_t *out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Counts one use of a "next N" fault; negative counts never run out.
bool Consume(std::int32_t &count) {
  if (count == 0) return false;
  if (count > 0) --count;
  return true;
}

}  // namespace

BulkOnlyDevice::BulkOnlyDevice(std::uint16_t vendorId, std::uint16_t productId, FirmwareConfig config)
    : vendorId_(vendorId), productId_(productId), firmware_(config), keepLog_(config.keepLog) {}

std::array<std::uint8_t, 8> BulkOnlyDevice::Descriptor() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::uint16_t words[4] = {vendorId_, productId_, DEVICE_RELEASE, LANGUAGE_ID};
  std::array<std::uint8_t, 8> descriptor{};
  for (int i = 0; i < 4; ++i) {
    descriptor[2 * i] = static_cast<std::uint8_t>(words[i]);
    descriptor[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
  }
  return descriptor;
}

bool BulkOnlyDevice::DescriptorRequest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return !Consume(faults_.descriptorFails);
}

bool BulkOnlyDevice::BulkOut(const std::uint8_t *data, std::uint32_t length, std::uint32_t *written) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (written != nullptr) *written = 0;
  if (stalled_) return false;
  if (length > 0 && data == nullptr) return false;

  if (phase_ == Phase::DataOut) {
    if (length == 0) return true;
    if (Consume(faults_.dataPhaseFails)) {
      phase_ = Phase::Command;
      return false;
    }
    const std::uint32_t n = std::min(length, expected_);
    data_.assign(data, data + n);
    Run(n);
    if (written != nullptr) *written = n;
    return true;
  }

  // A zero-length data-out phase: nothing moves, the CSW stays due.
  if (length == 0) return phase_ != Phase::Command;

  // Anything else on bulk-out is a new CBW; a host that gave up on the last
  // command simply starts the next one.
  if (Consume(faults_.cbwWriteFails)) return false;
  TakeCbw(data, length);
  if (written != nullptr) *written = length;
  return true;
}

bool BulkOnlyDevice::TakeCbw(const std::uint8_t *data, std::uint32_t length) {
  if (length == CBW_LENGTH) {
    ++cbwCount_;
    if (keepLog_) {
      std::array<std::uint8_t, 31> raw{};
      std::memcpy(raw.data(), data, CBW_LENGTH);
      cbwLog_.push_back(raw);
    }
  }
  const bool valid = length == CBW_LENGTH && std::memcmp(data, CBW_SIGNATURE, 4) == 0 &&
                     (data[12] == FLAG_DATA_IN || data[12] == 0) && data[13] == 0 &&
                     data[14] >= 1 && data[14] <= 16;
  if (!valid) {
    // A meaningless CBW halts both pipes until the host's reset recovery.
    stalled_ = true;
    phase_ = Phase::Command;
    return false;
  }
  tag_ = LittleEndian32(data + 4);
  expected_ = LittleEndian32(data + 8);
  cdb_.fill(0);
  std::memcpy(cdb_.data(), data + 15, data[14]);
  residue_ = 0;
  status_ = 0;
  dataReady_ = 0;
  if (data[12] == FLAG_DATA_IN) {
    data_.assign(expected_, 0);
    isDataIn_ = true;
    Run(expected_);
  } else if (expected_ > 0) {
    isDataIn_ = false;
    phase_ = Phase::DataOut;
  } else {
    isDataIn_ = false;
    data_.clear();
    Run(0);
  }
  return true;
}

void BulkOnlyDevice::Run(std::uint32_t dataLength) {
  Completion done = firmware_.Execute(cdb_, isDataIn_, data_.data(), dataLength);
  if (!done.answered) {
    // The firmware went silent: no data and no CSW will come.
    phase_ = Phase::Command;
    return;
  }
  if (cdb_[0] == OPCODE_REQUEST_SENSE && isDataIn_) {
    if (faults_.sense && data_.size() > 12) {
      data_[2] = faults_.sense->first;
      data_[12] = faults_.sense->second;
    }
    if (Consume(faults_.shortSense)) done.transferred = std::min(done.transferred, SHORT_SENSE_LENGTH);
  }
  status_ = done.status == SCSI_GOOD ? 0 : 1;
  const std::uint32_t moved = std::min(done.transferred, dataLength);
  residue_ = expected_ - moved;
  if (isDataIn_) {
    dataReady_ = moved;
    phase_ = expected_ > 0 ? Phase::DataIn : Phase::Status;
  } else {
    phase_ = Phase::Status;
  }
}

bool BulkOnlyDevice::BulkIn(std::uint8_t *data, std::uint32_t length, std::uint32_t *read) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (read != nullptr) *read = 0;
  if (stalled_) return false;
  if (length > 0 && data == nullptr) return false;

  if (phase_ == Phase::DataIn) {
    if (length == 0) return true;
    if (Consume(faults_.dataPhaseFails)) {
      phase_ = Phase::Command;
      return false;
    }
    const std::uint32_t n = std::min(length, dataReady_);
    if (n > 0) std::memcpy(data, data_.data(), n);
    if (read != nullptr) *read = n;
    residue_ = expected_ - n;
    phase_ = Phase::Status;
    return true;
  }

  if (phase_ == Phase::Status) {
    if (length == 0) return true;
    if (Consume(faults_.cswReadFails)) {
      phase_ = Phase::Command;
      return false;
    }
    std::uint8_t csw[CSW_LENGTH];
    std::memcpy(csw, CSW_SIGNATURE, 4);
    if (Consume(faults_.cswBadSignature)) csw[3] = 'X';
    PutLittleEndian32(csw + 4, Consume(faults_.cswWrongTag) ? tag_ + 1 : tag_);
    PutLittleEndian32(csw + 8, residue_);
    csw[12] = status_;
    const std::uint32_t n = std::min(length, CSW_LENGTH);
    std::memcpy(data, csw, n);
    if (read != nullptr) *read = n;
    phase_ = Phase::Command;
    return true;
  }

  // Nothing to send: the pipe would only NAK until the driver gives up.
  return false;
}

void BulkOnlyDevice::Reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  stalled_ = false;
  phase_ = Phase::Command;
}

bool BulkOnlyDevice::Stalled() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return stalled_;
}

std::vector<std::array<std::uint8_t, 31>> BulkOnlyDevice::CbwLog() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cbwLog_;
}

std::size_t BulkOnlyDevice::CbwCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cbwCount_;
}

}  // namespace pelk::emu
