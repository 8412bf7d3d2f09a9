/*
 * Forwards device requests to the platform below and turns the transfers among them into usbmon
 * packets for the pcap file. OpenDevice makes a record for the handle, which Find returns to later
 * requests; a handle without a record is passed on and not captured. Pipe transfers gather in the
 * record between BeginBulkCommand and EndBulkCommand, and otherwise in a buffer of the thread,
 * while PassThroughDirect builds a whole bulk-only exchange out of one request. The mutex guards
 * the map of handles and the set of introduced names; ids and tags come from atomic counters.
 */
#include "platform/capture/capture_devices.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/device_names.h"
#include "platform/pass_through_record.h"
#include "platform/record/record_format.h"
#include "platform/setting_fault.h"
#include "platform/wire_format.h"

namespace pelk::platform::capture {
namespace {

std::string FileHeaderBytes() {
  const PcapFileHeader header = CaptureFileHeader();
  return std::string(reinterpret_cast<const char *>(&header), sizeof header);
}

// Bus and address stand in for the device's real place. Scanner index 0 gives address 1, index 126
// gives 127 and index 127 wraps round to 1, which keeps within USB's range of 1 to 127. Drive E
// gives 5, and a path without a letter gives 127, beyond the 26 that letters can reach.
CapturedDevice PlaceOf(const char *path, bool &scanner) {
  if (const int index = ScannerIndexOfPath(path); index >= 0) {
    scanner = true;
    return CapturedDevice{1, static_cast<std::uint8_t>(index % 127 + 1)};
  }
  scanner = false;
  const char letter = DriveLetterOfPath(path);
  return CapturedDevice{2, static_cast<std::uint8_t>(letter != 0 ? letter - 'A' + 1 : 127)};
}

// The wrapper that a command with this block would have gone out in; the
// block's unused bytes stay 0.
std::array<std::uint8_t, CBW_LENGTH> Wrapper(std::uint32_t tag, std::uint32_t length, bool dataIn,
                                             const std::uint8_t *block, std::uint8_t blockLength) {
  std::array<std::uint8_t, CBW_LENGTH> cbw{};
  WriteCommandWrapper(cbw.data(), tag, length, dataIn ? CBW_FLAGS_DATA_IN : CBW_FLAGS_DATA_OUT, blockLength);
  // The block must be at most 16 bytes, the room a wrapper has for it: PassThroughDirect cuts its
  // length to that, and the REQUEST SENSE passes 6.
  std::memcpy(&cbw[CBW_CB], block, blockLength);
  return cbw;
}

std::array<std::uint8_t, CSW_LENGTH> StatusWrapper(std::uint32_t tag, std::uint32_t residue, std::uint8_t status) {
  std::array<std::uint8_t, CSW_LENGTH> csw{};
  WriteStatusWrapper(csw.data(), tag, residue, status);
  return csw;
}

// A buffer per thread for the packets that are written at once: made once,
// reused by every later command of the thread.
std::vector<std::uint8_t> &ThreadBatch() {
  // Clearing keeps the capacity. The reference is good only until the thread's next call, which
  // empties the same buffer, so two batches of one thread must not be filled at the same time.
  thread_local std::vector<std::uint8_t> batch;
  batch.clear();
  return batch;
}

// The sense length as the block's byte and the transfers' counts take it.
constexpr std::uint8_t SENSE_BYTES = SENSE_LENGTH;

}  // namespace

CaptureFile::CaptureFile(const char *path, ISystemServices &system, AppendFile::Clock clock)
    : file_(path, FileHeaderBytes(), clock), system_(system) {
  // Settled once: a write that fails later leaves open_ as it is, and later batches are still
  // tried.
  open_ = file_.Ready();
}

void CaptureFile::Write(const std::vector<std::uint8_t> &packets) {
  // Empty batches do come: a command that made no transfer, or a ClearHalt that had nothing to
  // record.
  if (packets.empty()) return;
  if (file_.Write(reinterpret_cast<const char *>(packets.data()), packets.size())) return;
  // The exchange returns the earlier value, so when several threads fail together just one of them
  // reports.
  if (!reported_.exchange(true)) ReportSettingFault(system_, "PELKUSB_PCAP: cannot write " + file_.Path());
}

// The shift leaves 65536 ids for each microsecond of the starting time: programs started 1 ms
// apart begin 65,536,000 ids apart.
CapturingDevices::CapturingDevices(IDeviceAccess &inner, std::unique_ptr<CaptureFile> file)
    : inner_(&inner),
      file_(std::move(file)),
      // Ids tell transfers apart within a capture; several programs writing
      // one file start from their own.
      nextId_(static_cast<std::uint64_t>(CaptureClockMicroseconds()) << 16) {}

// The pointer outlives the lock because a map's entries stay where they are when others come and
// go. It dies when its own handle is erased, so a handle must not be closed while another request
// on it is under way.
CapturingDevices::OpenHandle *CapturingDevices::Find(HANDLE device) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = handles_.find(device);
  return found == handles_.end() ? nullptr : &found->second;
}

// The first introduction of a name stands: once a device was written with ids 0, a later call with
// its real ids writes nothing. The mutex is let go before the file is written.
void CapturingDevices::Introduce(OpenHandle &open, std::uint16_t vendorId, std::uint16_t productId,
                                 std::uint16_t release) {
  // Set even when the name turns out to be known, so that later transfers on this handle need not
  // try again.
  open.introduced.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!introduced_.insert(open.name).second) return;
  }
  std::vector<std::uint8_t> &batch = ThreadBatch();
  AppendDescriptorExchanges(batch, NextIds(2), open.where, CaptureClockMicroseconds(), vendorId, productId,
                            release);
  file_->Write(batch);
}

HANDLE CapturingDevices::OpenDevice(const char *path) {
  const HANDLE device = inner().OpenDevice(path);
  if (device == INVALID_HANDLE_VALUE) return device;
  OpenHandle *added = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The system may give out a handle value again. try_emplace would keep an entry left under it,
    // with the old name and state, so that entry goes first.
    handles_.erase(device);
    added = &handles_.try_emplace(device).first->second;
    added->name = record::DeviceNameOfPath(path);
    added->where = PlaceOf(path, added->scanner);
  }
  // A still-image device is introduced with the ids it reports, when the
  // library asks for them; a drive has none to report.
  if (!added->scanner) Introduce(*added, 0, 0, 0);
  return device;
}

void CapturingDevices::CloseDevice(HANDLE device) {
  {
    // Erased before the handle is closed: once closed, its value may be given to an OpenDevice on
    // another thread, whose new entry a later erase would remove.
    std::lock_guard<std::mutex> guard(mutex_);
    handles_.erase(device);
  }
  inner().CloseDevice(device);
}

std::int32_t CapturingDevices::GetDeviceDescriptor(HANDLE device, std::uint8_t descriptor[8]) {
  const std::int32_t result = inner().GetDeviceDescriptor(device, descriptor);
  OpenHandle *open = Find(device);
  if (open != nullptr && result == 1 && descriptor != nullptr) {
    // Three little-endian words: vendor, product and release. Bytes 34 12 at the start give vendor
    // 0x1234.
    Introduce(*open, ReadLE16(&descriptor[0]), ReadLE16(&descriptor[2]), ReadLE16(&descriptor[4]));
  }
  return result;
}

std::int32_t CapturingDevices::PassThroughDirect(HANDLE device, PASS_THROUGH_REQUEST *request) {
  OpenHandle *open = Find(device);
  if (open == nullptr || request == nullptr) return inner().PassThroughDirect(device, request);
  SCSI_PASS_THROUGH_DIRECT &sptd = request->sptd;
  const bool dataIn = sptd.DataIn == SCSI_IOCTL_DATA_IN;
  const std::uint32_t length = sptd.DataTransferLength;
  // Sixteen is the size of the record's Cdb array, so a larger CdbLength cannot make the copy read
  // past it.
  const std::uint8_t blockLength = sptd.CdbLength <= 16 ? sptd.CdbLength : 16;
  // The command's fields are read before the request: the OS may rewrite
  // the record.
  const auto cbwBytes = Wrapper(0, length, dataIn, sptd.Cdb, blockLength);
  const auto *data = static_cast<const std::uint8_t *>(sptd.DataBuffer);
  const std::int64_t start = CaptureClockMicroseconds();

  const std::int32_t result = inner().PassThroughDirect(device, request);

  const std::int64_t end = CaptureClockMicroseconds();
  // The OS puts the count really moved in DataTransferLength. With 512 bytes asked and 36
  // returned, moved is 36 and the status wrapper below gets a residue of 476; a count above the
  // request is cut to it, so the residue cannot wrap below 0.
  const std::uint32_t moved = sptd.DataTransferLength < length ? sptd.DataTransferLength : length;
  // Two tags a command: this one for the command and the next for a REQUEST SENSE that may follow
  // it. The first command has 1 and 2, the second 3 and 4.
  std::uint32_t tag = nextTag_.fetch_add(2, std::memory_order_relaxed);
  std::array<std::uint8_t, CBW_LENGTH> cbw = cbwBytes;
  WriteLE32(&cbw[CBW_TAG], tag);
  std::vector<std::uint8_t> &batch = ThreadBatch();
  const CapturedDevice where = open->where;
  // Taken as one block, so the transfers of this exchange have ids in sequence whatever other
  // threads do; those left over are skipped.
  const std::uint64_t ids = NextIds(7);
  // Only the start and end of the whole request are known. The wrapper is therefore placed at the
  // start, the data phase spans the time between, and the status and sense transfers sit at the
  // end.
  AppendBulkTransfer(batch, BulkTransfer{ids, ENDPOINT_BULK_OUT, where, start, start, 0, CBW_LENGTH, cbw.data(),
                                         CBW_LENGTH});
  const std::uint8_t dataEndpoint = dataIn ? ENDPOINT_BULK_IN : ENDPOINT_BULK_OUT;
  if (result == 0) {
    // The OS could not carry the command out: what followed the wrapper
    // failed, and no status came back.
    const std::uint32_t asked = length > 0 ? length : static_cast<std::uint32_t>(CSW_LENGTH);
    AppendBulkTransfer(batch, BulkTransfer{ids + 1, length > 0 ? dataEndpoint : ENDPOINT_BULK_IN, where, start,
                                           end, STATUS_IO_ERROR, asked, nullptr, 0});
  } else {
    if (length > 0) {
      // Outgoing data is shown as sent in full; if the OS counted less, only the residue in the
      // status wrapper tells.
      AppendBulkTransfer(batch, BulkTransfer{ids + 1, dataEndpoint, where, start, end, 0, length, data,
                                             dataIn ? moved : length});
    }
    // The wrapper has no room for the SCSI status itself, so every value but 0 becomes a failed
    // command.
    const bool failed = sptd.ScsiStatus != 0;
    const auto csw = StatusWrapper(tag, length - moved, failed ? CSW_STATUS_FAILED : CSW_STATUS_PASSED);
    AppendBulkTransfer(batch, BulkTransfer{ids + 2, ENDPOINT_BULK_IN, where, end, end, 0, CSW_LENGTH, csw.data(),
                                           CSW_LENGTH});
    if (failed && sptd.SenseInfoOffset < sizeof *request) {
      // The OS fetched the sense itself: the REQUEST SENSE that did so.
      const std::uint8_t senseBlock[6] = {SCSI_REQUEST_SENSE, 0, 0, 0, SENSE_BYTES, 0};
      const auto senseCbw = Wrapper(tag + 1, SENSE_BYTES, true, senseBlock, sizeof senseBlock);
      const auto *sense = reinterpret_cast<const std::uint8_t *>(request) + sptd.SenseInfoOffset;
      const std::size_t room = sizeof *request - sptd.SenseInfoOffset;
      // The smallest of three limits: the length the REQUEST SENSE asks for, the bytes between the
      // offset and the end of the record, and the length the OS gives. What is lacking becomes the
      // residue of the sense's status wrapper.
      std::uint32_t senseCount = room < SENSE_BYTES ? static_cast<std::uint32_t>(room) : SENSE_BYTES;
      if (sptd.SenseInfoLength < senseCount) senseCount = sptd.SenseInfoLength;
      const auto senseCsw = StatusWrapper(tag + 1, SENSE_BYTES - senseCount, CSW_STATUS_PASSED);
      AppendBulkTransfer(batch, BulkTransfer{ids + 3, ENDPOINT_BULK_OUT, where, end, end, 0, CBW_LENGTH,
                                             senseCbw.data(), CBW_LENGTH});
      AppendBulkTransfer(batch, BulkTransfer{ids + 4, ENDPOINT_BULK_IN, where, end, end, 0, SENSE_BYTES, sense,
                                             senseCount});
      AppendBulkTransfer(batch, BulkTransfer{ids + 5, ENDPOINT_BULK_IN, where, end, end, 0, CSW_LENGTH,
                                             senseCsw.data(), CSW_LENGTH});
    }
  }
  file_->Write(batch);
  return result;
}

std::vector<std::uint8_t> &CapturingDevices::Batch(OpenHandle &open) {
  if (open.inCommand) return open.packets;
  return ThreadBatch();
}

void CapturingDevices::Flush(OpenHandle &open, std::vector<std::uint8_t> &batch) {
  // Packets of an open command stay for EndBulkCommand, which also lets ClearHalt still amend
  // them.
  if (open.inCommand && &batch == &open.packets) return;
  file_->Write(batch);
}

void CapturingDevices::PipeTransfer(HANDLE device, std::uint8_t endpoint, std::int64_t start, std::int32_t result,
                                    std::uint32_t length, const void *data, const std::uint32_t *transferred) {
  OpenHandle *open = Find(device);
  if (open == nullptr) return;
  // A still-image device met before the library asked for its ids (or
  // whose ids could not be read) is introduced without them.
  if (!open->introduced.load(std::memory_order_relaxed)) Introduce(*open, 0, 0, 0);
  std::uint32_t moved = result == 1 && transferred != nullptr ? *transferred : 0;
  // The completion copies this many bytes out of data, so a count above length would read past the
  // caller's buffer.
  if (moved > length) moved = length;
  // Taken after Introduce, which outside a command empties and fills the same thread buffer.
  // Inside a command Introduce writes to the file directly, so the descriptors still come before
  // the gathered packets.
  std::vector<std::uint8_t> &batch = Batch(*open);
  AppendBulkTransfer(batch, BulkTransfer{NextIds(1), endpoint, open->where, start, CaptureClockMicroseconds(),
                                         result == 1 ? 0 : STATUS_STALL, length,
                                         static_cast<const std::uint8_t *>(data), moved});
  // The completion is the last packet: its status word, for ClearHalt.
  const std::size_t completion = batch.size() - (endpoint & 0x80 ? moved : 0) - sizeof(UsbmonHeader);
  // A success forgets an earlier failure, so ClearHalt amends only the command's latest transfer.
  if (open->inCommand) open->lastFailure = result == 1 ? NO_FAILURE : completion;
  Flush(*open, batch);
}

std::int32_t CapturingDevices::WritePipe(HANDLE device, const void *data, std::uint32_t length,
                                         std::uint32_t *transferred) {
  const std::int64_t start = CaptureClockMicroseconds();
  const std::int32_t result = inner().WritePipe(device, data, length, transferred);
  PipeTransfer(device, ENDPOINT_BULK_OUT, start, result, length, data, transferred);
  return result;
}

std::int32_t CapturingDevices::ReadPipe(HANDLE device, void *data, std::uint32_t length,
                                        std::uint32_t *transferred) {
  const std::int64_t start = CaptureClockMicroseconds();
  // The data is copied into the packets after this call, when the buffer holds what was read.
  const std::int32_t result = inner().ReadPipe(device, data, length, transferred);
  PipeTransfer(device, ENDPOINT_BULK_IN, start, result, length, data, transferred);
  return result;
}

std::uint32_t CapturingDevices::LogicalDriveStrings(std::uint32_t capacity, char *buffer) {
  return inner().LogicalDriveStrings(capacity, buffer);
}

std::uint32_t CapturingDevices::DriveType(const char *root) { return inner().DriveType(root); }

std::int32_t CapturingDevices::BeginBulkCommand(HANDLE device) {
  const std::int32_t result = inner().BeginBulkCommand(device);
  // A refused command leaves inCommand unset, so transfers made anyway are written one by one.
  if (result == 0) return result;
  if (OpenHandle *open = Find(device)) {
    open->packets.clear();
    open->lastFailure = NO_FAILURE;
    open->inCommand = true;
  }
  return result;
}

void CapturingDevices::EndBulkCommand(HANDLE device) {
  inner().EndBulkCommand(device);
  // If the handle was closed before this, its entry and the packets gathered in it are gone and
  // nothing is written.
  OpenHandle *open = Find(device);
  if (open == nullptr || !open->inCommand) return;
  open->inCommand = false;
  file_->Write(open->packets);
  open->packets.clear();
}

std::int32_t CapturingDevices::ClearHalt(HANDLE device, BulkPipe pipe) {
  const std::int64_t start = CaptureClockMicroseconds();
  const std::int32_t result = inner().ClearHalt(device, pipe);
  OpenHandle *open = Find(device);
  if (open == nullptr) return result;
  std::vector<std::uint8_t> &batch = Batch(*open);
  if (result == PIPE_NOT_HALTED && open->inCommand && open->lastFailure != NO_FAILURE) {
    // The transfer failed without a stall.
    std::int32_t status = STATUS_IO_ERROR;
    // PipeTransfer recorded the failure as a stall; with no halt found, its status becomes -EIO in
    // place. That works only while the packets are in memory: outside a command they are already
    // in the file and stay a stall.
    std::memcpy(&batch[open->lastFailure + offsetof(UsbmonHeader, status)], &status, sizeof status);
  }
  if (result == PIPE_HALT_CLEARED || result == PIPE_CLEAR_FAILED) {
    constexpr std::uint8_t STANDARD_ENDPOINT_OUT = 0x02;
    constexpr std::uint8_t CLEAR_FEATURE = 1;
    const std::uint8_t endpoint = pipe == BulkPipe::In ? ENDPOINT_BULK_IN : ENDPOINT_BULK_OUT;
    // CLEAR_FEATURE with value 0 is the endpoint halt, and the fifth setup byte, the low half of
    // the index, names the endpoint. Other results add no request to the capture.
    AppendControlTransfer(batch, NextIds(1), open->where, start, CaptureClockMicroseconds(),
                          {{STANDARD_ENDPOINT_OUT, CLEAR_FEATURE, 0, 0, endpoint}},
                          result == PIPE_HALT_CLEARED ? 0 : STATUS_STALL);
  }
  Flush(*open, batch);
  return result;
}

std::int32_t CapturingDevices::ResetBulkOnly(HANDLE device) {
  const std::int64_t start = CaptureClockMicroseconds();
  const std::int32_t result = inner().ResetBulkOnly(device);
  OpenHandle *open = Find(device);
  if (open == nullptr) return result;
  const std::int64_t end = CaptureClockMicroseconds();
  // The class's reset, then the halt cleared on both pipes. Which of the
  // three failed the seam does not say: a failure is shown on the reset.
  constexpr std::uint8_t CLASS_INTERFACE_OUT = 0x21;
  constexpr std::uint8_t BULK_ONLY_RESET = 0xFF;
  constexpr std::uint8_t STANDARD_ENDPOINT_OUT = 0x02;
  constexpr std::uint8_t CLEAR_FEATURE = 1;
  std::vector<std::uint8_t> &batch = Batch(*open);
  const std::uint64_t ids = NextIds(3);
  // Setup bytes not given are 0, so the reset addresses interface 0.
  AppendControlTransfer(batch, ids, open->where, start, end, {{CLASS_INTERFACE_OUT, BULK_ONLY_RESET}},
                        result == BULK_RESET_DONE ? 0 : STATUS_STALL);
  if (result == BULK_RESET_DONE) {
    AppendControlTransfer(batch, ids + 1, open->where, end, end,
                          {{STANDARD_ENDPOINT_OUT, CLEAR_FEATURE, 0, 0, ENDPOINT_BULK_IN}}, 0);
    AppendControlTransfer(batch, ids + 2, open->where, end, end,
                          {{STANDARD_ENDPOINT_OUT, CLEAR_FEATURE, 0, 0, ENDPOINT_BULK_OUT}}, 0);
  }
  Flush(*open, batch);
  return result;
}

namespace {

CapturingDevices *MakeProcessCapture(IDeviceAccess &devices, ISystemServices &system) {
  const char *path = std::getenv("PELKUSB_PCAP");
  // Unset and empty both mean no capture.
  if (path == nullptr || *path == '\0') return nullptr;
  auto file = std::make_unique<CaptureFile>(path, system);
  if (!file->IsOpen()) {
    ReportSettingFault(system, std::string("PELKUSB_PCAP: cannot open ") + path + " for appending: " + file->OpenFault());
    return nullptr;
  }
  // Never destroyed, like the platform below it: slots close their handles
  // through it at exit.
  return new CapturingDevices(devices, std::move(file));
}

}  // namespace

IDeviceAccess *ProcessCapture(IDeviceAccess &devices, ISystemServices &system) {
  // Initialised once even when threads call together, so the environment is read at the first call
  // only and a failed opening is not tried again. The layer keeps the first call's system, and it
  // refers to devices until a later call replaces them, so both must live that long.
  static CapturingDevices *const capture = MakeProcessCapture(devices, system);
  if (capture != nullptr) capture->SetInner(devices);
  return capture;
}

}  // namespace pelk::platform::capture
