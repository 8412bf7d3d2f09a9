#include <algorithm>
#include <cstring>

#include "emulator/command_set.h"
#include "emulator/emulator.h"

namespace pelk::emu {
namespace {

// The device's own copy of the wrapper layouts and (command_set.h) byte
// order, kept apart from the host's on purpose: the emulator checks the
// library's framing instead of agreeing with it by construction.
constexpr std::uint32_t CBW_LENGTH = 31;
constexpr std::uint32_t CSW_LENGTH = 13;
constexpr std::uint8_t CBW_SIGNATURE[4] = {'U', 'S', 'B', 'C'};
constexpr std::uint8_t CSW_SIGNATURE[4] = {'U', 'S', 'B', 'S'};
constexpr std::uint8_t FLAG_DATA_IN = 0x80;
constexpr std::uint8_t CSW_PASSED = 0;
constexpr std::uint8_t CSW_FAILED = 1;
constexpr std::uint8_t CSW_PHASE_ERROR = 2;
// What the bytes beyond the asked length carry when a device sends too many.
constexpr std::uint8_t EXTRA_DATA_BYTE = 0xA5;

using commands::LittleEndian32;
using commands::PutLittleEndian32;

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
  return !firmware_.TakeDescriptorFault();
}

bool BulkOnlyDevice::Strikes(FaultKind kind) {
  if (!fault_ || fault_->kind != kind) return false;
  fault_.reset();
  return true;
}

std::uint32_t BulkOnlyDevice::TakeDelayMs(Pipe pipe) {
  std::atomic<std::uint32_t> &delay = pipe == Pipe::In ? delayInMs_ : delayOutMs_;
  // Nearly always 0: a load, and no write to the line.
  return delay.load(std::memory_order_relaxed) == 0 ? 0 : delay.exchange(0);
}

void BulkOnlyDevice::FollowReplugs() {
  const std::uint32_t replugs = firmware_.Replugs();
  if (replugs == replugsSeen_) return;
  // Plugged in again, by a fault or by the firmware's owner: the transport
  // starts as new, waiting for a CBW with no halt.
  replugsSeen_ = replugs;
  cswKept_ = false;
  Restart();
  stalledIn_ = stalledOut_ = false;
}

bool BulkOnlyDevice::BulkOut(const std::uint8_t *data, std::uint32_t length, std::uint32_t *written) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FollowReplugs();
  if (written != nullptr) *written = 0;
  if (stalledOut_) return false;
  if (length > 0 && data == nullptr) return false;
  if (stallOutNext_) {
    stallOutNext_ = false;
    if (phase_ == Phase::DataOut) HaltDataPhase(Pipe::Out);
    else stalledOut_ = true;
    return false;
  }

  if (phase_ == Phase::DataOut) {
    if (length == 0) return true;
    // The transfer fails; the device still waits for its data.
    if (Strikes(FaultKind::DataPhaseFails)) return false;
    // Whatever the host writes now is data, a CBW of a host that lost its
    // place included.
    const std::uint32_t n = std::min(length, expected_);
    // The firmware reads the host's bytes where they are: one copy, into
    // device memory or wherever the command puts them. Data-out handlers
    // only read their data.
    Run(const_cast<std::uint8_t *>(data), n);
    if (written != nullptr) *written = n;
    return true;
  }

  if (phase_ != Phase::Command) {
    // Bytes still queued on bulk-in, or a command never answered: the
    // device does not take more from the host, which sees the write fail.
    // A zero-length write of a data-out phase that had nothing to move
    // passes.
    return length == 0 && (phase_ == Phase::Status || phase_ == Phase::DataIn);
  }
  if (length == 0) return false;
  if (!TakeCbw(data, length)) return false;
  if (written != nullptr) *written = length;
  return true;
}

bool BulkOnlyDevice::TakeCbw(const std::uint8_t *data, std::uint32_t length) {
  const bool valid = length == CBW_LENGTH && std::memcmp(data, CBW_SIGNATURE, 4) == 0 &&
                     (data[12] == FLAG_DATA_IN || data[12] == 0) && data[13] == 0 &&
                     data[14] >= 1 && data[14] <= 16;
  Cdb cdb{};
  if (valid) std::memcpy(cdb.data(), data + 15, data[14]);
  // A CBW the device refuses is never received.
  std::optional<Fault> fault = valid ? firmware_.TakeFault(cdb) : std::nullopt;
  if (fault && fault->kind == FaultKind::CbwRefused) return false;
  const bool dataOutPhase = valid && data[12] != FLAG_DATA_IN && LittleEndian32(data + 8) > 0;
  if (fault && fault->kind == FaultKind::StallOut && !dataOutPhase) {
    // No data-out phase to halt: the pipe halts on the CBW itself.
    stalledOut_ = true;
    return false;
  }

  if (length == CBW_LENGTH) {
    ++cbwCount_;
    if (keepLog_) {
      std::array<std::uint8_t, 31> raw{};
      std::memcpy(raw.data(), data, CBW_LENGTH);
      cbwLog_.push_back(raw);
    }
  }
  if (!valid) {
    // A meaningless CBW halts both pipes until the host's reset recovery.
    stalledIn_ = stalledOut_ = true;
    phase_ = Phase::Command;
    return true;
  }
  tag_ = LittleEndian32(data + 4);
  expected_ = LittleEndian32(data + 8);
  cdb_ = cdb;
  isDataIn_ = data[12] == FLAG_DATA_IN;
  residue_ = 0;
  status_ = CSW_PASSED;
  dataReady_ = dataSent_ = 0;
  fault_ = fault;
  if (Strikes(FaultKind::StallIn)) stallInNext_ = true;
  if (Strikes(FaultKind::StallOut)) stallOutNext_ = true;
  if (fault_ && fault_->kind == FaultKind::DelayIn) delayInMs_ = fault_->delayMs;
  if (fault_ && fault_->kind == FaultKind::DelayOut) delayOutMs_ = fault_->delayMs;

  if (isDataIn_ && expected_ > 0 && !fault_) {
    // Runs when the host reads the data phase, straight into its buffer.
    dataInPending_ = true;
    phase_ = Phase::DataIn;
  } else if (isDataIn_) {
    data_.assign(expected_, 0);
    Run(data_.data(), expected_);
  } else if (expected_ > 0 && !fault_ && firmware_.RefusesBeforeData(cdb_, expected_)) {
    // Refused on its command block alone: the command fails without its
    // data, and the device halts bulk-out rather than take them.
    data_.assign(expected_, 0);
    Run(data_.data(), expected_);
    if (phase_ == Phase::Status) stallOutNext_ = true;
  } else if (expected_ > 0 && !(fault_ && fault_->kind == FaultKind::CswInPlaceOfData)) {
    phase_ = Phase::DataOut;
  } else {
    Run(nullptr, 0);
  }
  return true;
}

void BulkOnlyDevice::Run(std::uint8_t *data, std::uint32_t dataLength) {
  const std::optional<Fault> firmwareFault =
      fault_ && !IsBulkOnlyFault(fault_->kind) ? fault_ : std::nullopt;
  if (firmwareFault) fault_.reset();
  Completion done = firmware_.ExecuteWithFault(cdb_, isDataIn_, data, dataLength, firmwareFault);
  if (firmware_.Replugs() != replugsSeen_) {
    // Unplugged under the command: it comes back waiting for a CBW.
    FollowReplugs();
    return;
  }
  if (!done.answered) {
    // The firmware went silent: no data and no CSW will come.
    phase_ = Phase::Silent;
    return;
  }
  status_ = done.status == SCSI_GOOD ? CSW_PASSED : CSW_FAILED;
  const std::uint32_t moved = std::min(done.transferred, dataLength);
  residue_ = expected_ - moved;
  if (Strikes(FaultKind::CswInPlaceOfData)) {
    residue_ = expected_;
    QueueCsw();
    return;
  }
  if (!isDataIn_ || expected_ == 0) {
    QueueCsw();
    return;
  }
  if (moved == 0 && status_ == CSW_FAILED && !(fault_ && fault_->kind == FaultKind::ExtraData)) {
    // A failed command with nothing to send where the host waits for data:
    // the device halts bulk-in at the host's read and queues its CSW. A
    // command run when its CBW arrived has taken its CBW whole all the same.
    dataReady_ = 0;
    phase_ = Phase::DataIn;
    stallInNext_ = true;
    return;
  }
  dataReady_ = moved;
  if (fault_ && fault_->kind == FaultKind::ExtraData) {
    // Only a staged phase carries a fault: data is data_ here.
    data_.resize(std::size_t{moved} + fault_->bytes, EXTRA_DATA_BYTE);
    dataReady_ = static_cast<std::uint32_t>(data_.size());
    fault_.reset();
  }
  phase_ = Phase::DataIn;
}

void BulkOnlyDevice::HaltDataPhase(Pipe pipe) {
  (pipe == Pipe::In ? stalledIn_ : stalledOut_) = true;
  status_ = CSW_FAILED;
  residue_ = expected_;
  dataReady_ = dataSent_ = 0;
  dataInPending_ = false;  // a halted data-in phase never runs
  QueueCsw();
  cswKept_ = true;
}

void BulkOnlyDevice::QueueCsw() {
  std::memcpy(csw_.data(), CSW_SIGNATURE, 4);
  if (Strikes(FaultKind::CswBadSignature)) csw_[3] = 'X';
  PutLittleEndian32(csw_.data() + 4, Strikes(FaultKind::CswWrongTag) ? tag_ + 1 : tag_);
  PutLittleEndian32(csw_.data() + 8, residue_);
  csw_[12] = Strikes(FaultKind::CswPhaseError) ? CSW_PHASE_ERROR : status_;
  cswLength_ = CSW_LENGTH;
  if (fault_ && fault_->kind == FaultKind::CswShort) {
    cswLength_ = std::min(fault_->bytes, CSW_LENGTH - 1);
    fault_.reset();
  }
  cswSent_ = 0;
  phase_ = Phase::Status;
}

bool BulkOnlyDevice::BulkIn(std::uint8_t *data, std::uint32_t length, std::uint32_t *read) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FollowReplugs();
  if (read != nullptr) *read = 0;
  if (stalledIn_) return false;
  if (length > 0 && data == nullptr) return false;
  if (stallInNext_ && (phase_ == Phase::DataIn || phase_ == Phase::Status)) {
    stallInNext_ = false;
    stalledIn_ = true;
    // A device that halts its data phase has its CSW ready once the host
    // clears the halt: the command failed, nothing of its data moved.
    if (phase_ == Phase::DataIn) HaltDataPhase(Pipe::In);
    return false;
  }

  if (phase_ == Phase::DataIn) {
    if (length == 0) return true;
    if (dataInPending_ && length >= expected_) {
      // The usual read: the firmware answers into the host's buffer, the one
      // copy between device memory and the host.
      dataInPending_ = false;
      Run(data, expected_);
      if (phase_ != Phase::DataIn) return false;  // silent, or unplugged under it
      if (stallInNext_) {
        stallInNext_ = false;
        HaltDataPhase(Pipe::In);
        return false;
      }
      if (read != nullptr) *read = dataReady_;
      dataSent_ = dataReady_;
      residue_ = expected_ - dataSent_;
      QueueCsw();
      return true;
    }
    // A host offering less room than its CBW announced reads the staged
    // phase piece by piece.
    RunPendingStaged();
    if (phase_ != Phase::DataIn) return false;
    if (stallInNext_) {
      stallInNext_ = false;
      HaltDataPhase(Pipe::In);
      return false;
    }
    // The transfer fails; the data stay queued.
    if (Strikes(FaultKind::DataPhaseFails)) return false;
    const std::uint32_t n = std::min(length, dataReady_ - dataSent_);
    if (n > 0) std::memcpy(data, data_.data() + dataSent_, n);
    if (read != nullptr) *read = n;
    dataSent_ += n;
    // A read that ends short of what it asked, or takes the last byte, ends
    // the data phase; bytes beyond what it asked stay queued.
    if (dataSent_ >= dataReady_) {
      residue_ = dataSent_ <= expected_ ? expected_ - dataSent_ : 0;
      QueueCsw();
    }
    return true;
  }

  if (phase_ == Phase::Status) {
    if (length == 0) return true;
    if (Strikes(FaultKind::CswReadFails)) return false;
    const std::uint32_t n = std::min(length, cswLength_ - cswSent_);
    std::memcpy(data, csw_.data() + cswSent_, n);
    if (read != nullptr) *read = n;
    cswSent_ += n;
    if (cswSent_ >= cswLength_) {
      phase_ = Phase::Command;
      cswKept_ = false;
      fault_.reset();
    }
    return true;
  }

  // Nothing to send: the pipe would only NAK until the driver gives up.
  return false;
}

void BulkOnlyDevice::RunPendingStaged() {
  if (!dataInPending_) return;
  dataInPending_ = false;
  // Grown to the largest phase seen and never cleared: the firmware writes
  // what it answers, and only that much is sent.
  if (data_.size() < expected_) data_.resize(expected_);
  Run(data_.data(), expected_);
}

void BulkOnlyDevice::Restart() {
  // A command taken but not yet read still ran, as on a device that acts on
  // each CBW it takes; its data are dropped with the rest.
  RunPendingStaged();
  fault_.reset();
  stallInNext_ = stallOutNext_ = false;
  delayInMs_ = 0;
  delayOutMs_ = 0;
  dataReady_ = dataSent_ = 0;
  // The CSW of a halted data phase is in the pipe already.
  if (cswKept_) {
    phase_ = Phase::Status;
    return;
  }
  phase_ = Phase::Command;
  cswLength_ = cswSent_ = 0;
}

void BulkOnlyDevice::Replug() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  firmware_.Replug();
  FollowReplugs();
}

bool BulkOnlyDevice::MassStorageReset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FollowReplugs();
  if (firmware_.LockedUp()) return false;
  Restart();
  return true;
}

bool BulkOnlyDevice::ClearHalt(Pipe pipe) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (firmware_.LockedUp()) return false;
  (pipe == Pipe::In ? stalledIn_ : stalledOut_) = false;
  return true;
}

bool BulkOnlyDevice::Reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool reset = MassStorageReset();
  const bool in = ClearHalt(Pipe::In);
  const bool out = ClearHalt(Pipe::Out);
  return reset && in && out;
}

bool BulkOnlyDevice::Stalled() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return stalledIn_ || stalledOut_;
}

bool BulkOnlyDevice::Stalled(Pipe pipe) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pipe == Pipe::In ? stalledIn_ : stalledOut_;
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
