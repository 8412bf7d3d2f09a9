/*
 * Lays out pcap records in memory, each a record header, a usbmon header and the data bytes, and
 * appends them to a caller's vector without touching the file. Everything goes through
 * AppendPacket; the functions above it turn one transfer into a submission ('S') and a completion
 * ('C') that share an id, by which readers pair them. No state is kept between calls, so ids,
 * times and places are the caller's to choose.
 */
#include "platform/capture/usbmon_pcap.h"

#include <chrono>
#include <cstring>

#include "platform/wire_format.h"

namespace pelk::platform::capture {
namespace {

template <typename T>
void AppendBytes(std::vector<std::uint8_t> &out, const T &value) {
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

constexpr std::uint8_t ENDPOINT_CONTROL_IN = 0x80;
constexpr std::uint8_t ENDPOINT_CONTROL_OUT = 0x00;
constexpr std::uint8_t GET_DESCRIPTOR = 6;
constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_CONFIGURATION = 2;

std::array<std::uint8_t, 8> Setup(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                  std::uint16_t index, std::uint16_t length) {
  // USB sends these words low byte first, whatever the host. Asking for the 18-byte device
  // descriptor gives 80 06 00 01 00 00 12 00.
  std::array<std::uint8_t, 8> setup{{requestType, request}};
  WriteLE16(&setup[2], value);
  WriteLE16(&setup[4], index);
  WriteLE16(&setup[6], length);
  return setup;
}

// A control-in transfer whose data stage brings reply.
void AppendControlIn(std::vector<std::uint8_t> &out, std::uint64_t id, CapturedDevice device, std::int64_t time,
                     const std::array<std::uint8_t, 8> &setup, const std::uint8_t *reply, std::uint32_t count) {
  AppendPacket(out, Packet{id, 'S', USB_TRANSFER_CONTROL, ENDPOINT_CONTROL_IN, device, time, STATUS_IN_PROGRESS,
                           count, nullptr, 0, setup.data()});
  AppendPacket(out, Packet{id, 'C', USB_TRANSFER_CONTROL, ENDPOINT_CONTROL_IN, device, time, 0, count, reply,
                           count, nullptr});
}

}  // namespace

std::int64_t CaptureClockMicroseconds() {
  // The wall clock, since pcap times count from 1970. It can be set back, so a later packet may
  // bear an earlier time.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PcapFileHeader CaptureFileHeader() {
  // Format version 2.4, with times in UTC. The link type tells readers that a usbmon header opens
  // each record's data.
  return PcapFileHeader{PCAP_MAGIC_MICROSECONDS, 2, 4, 0, 0, PCAP_SNAPLEN, LINKTYPE_USB_LINUX_MMAPPED};
}

void AppendPacket(std::vector<std::uint8_t> &out, const Packet &packet) {
  // Without data nothing is stored, whatever count says; header.length still gives the transfer's
  // own length.
  const std::uint32_t count = packet.data != nullptr ? packet.count : 0;
  const std::int64_t seconds = packet.time / 1000000;
  // A time of 1234567 becomes 1 second and 234567 microseconds.
  const std::int32_t microseconds = static_cast<std::int32_t>(packet.time % 1000000);
  const PcapRecordHeader record{static_cast<std::uint32_t>(seconds), static_cast<std::uint32_t>(microseconds),
                                static_cast<std::uint32_t>(sizeof(UsbmonHeader) + count),
                                static_cast<std::uint32_t>(sizeof(UsbmonHeader) + count)};
  UsbmonHeader header{};
  header.id = packet.id;
  header.type = packet.type;
  header.transferType = packet.transferType;
  header.endpoint = packet.endpoint;
  header.device = packet.device.address;
  header.bus = packet.device.bus;
  // In usbmon 0 means that the setup bytes are present and '-' that they are not.
  header.setupFlag = packet.setup != nullptr ? 0 : '-';
  const bool toHost = (packet.endpoint & 0x80) != 0;
  // Here too 0 means present; otherwise the sign shows the direction of the data that is absent.
  header.dataFlag = count > 0 ? 0 : (toHost ? '<' : '>');
  header.seconds = seconds;
  header.microseconds = microseconds;
  header.status = packet.status;
  header.length = packet.length;
  header.capturedLength = count;
  if (packet.setup != nullptr) std::memcpy(header.setup.data(), packet.setup, header.setup.size());
  out.reserve(out.size() + sizeof record + sizeof header + count);
  AppendBytes(out, record);
  AppendBytes(out, header);
  if (count > 0) out.insert(out.end(), packet.data, packet.data + count);
}

void AppendBulkTransfer(std::vector<std::uint8_t> &out, const BulkTransfer &transfer) {
  const bool toHost = (transfer.endpoint & 0x80) != 0;
  // Data appears once, where it is known: outgoing bytes with the submission, incoming ones with
  // the completion. A read of 512 bytes that brings 36 gives an 'S' of length 512 without data and
  // a 'C' of length 36 with those bytes.
  AppendPacket(out, Packet{transfer.id, 'S', USB_TRANSFER_BULK, transfer.endpoint, transfer.device,
                           transfer.start, STATUS_IN_PROGRESS, transfer.length, toHost ? nullptr : transfer.data,
                           toHost ? 0 : transfer.length, nullptr});
  AppendPacket(out, Packet{transfer.id, 'C', USB_TRANSFER_BULK, transfer.endpoint, transfer.device, transfer.end,
                           transfer.status, transfer.moved, toHost ? transfer.data : nullptr,
                           toHost ? transfer.moved : 0, nullptr});
}

void AppendControlTransfer(std::vector<std::uint8_t> &out, std::uint64_t id, CapturedDevice device,
                           std::int64_t start, std::int64_t end, const std::array<std::uint8_t, 8> &setup,
                           std::int32_t status) {
  // The top bit of the request type gives the direction. Both packets have length 0, so this suits
  // only requests without a data stage.
  const std::uint8_t endpoint = (setup[0] & 0x80) != 0 ? ENDPOINT_CONTROL_IN : ENDPOINT_CONTROL_OUT;
  AppendPacket(out, Packet{id, 'S', USB_TRANSFER_CONTROL, endpoint, device, start, STATUS_IN_PROGRESS, 0, nullptr,
                           0, setup.data()});
  AppendPacket(out, Packet{id, 'C', USB_TRANSFER_CONTROL, endpoint, device, end, status, 0, nullptr, 0, nullptr});
}

// Uses firstId and firstId + 1, so the caller must reserve two ids. The replies are composed here,
// not read from the device; only the three ids vary.
void AppendDescriptorExchanges(std::vector<std::uint8_t> &out, std::uint64_t firstId, CapturedDevice device,
                               std::int64_t time, std::uint16_t vendorId, std::uint16_t productId,
                               std::uint16_t release) {
  // USB 2.0, with the class left to the interface and 64-byte packets on endpoint 0. The string
  // indexes stay 0, for no strings.
  std::array<std::uint8_t, 18> deviceDescriptor{{18, DESCRIPTOR_DEVICE, 0x00, 0x02, 0, 0, 0, 64}};
  WriteLE16(&deviceDescriptor[8], vendorId);
  WriteLE16(&deviceDescriptor[10], productId);
  WriteLE16(&deviceDescriptor[12], release);
  deviceDescriptor[17] = 1;  // one configuration
  constexpr std::uint16_t MAX_PACKET = 512;
  // The four descriptors take 9 + 9 + 7 + 7 = 32 bytes, which the third byte repeats as the total
  // length; adding one means changing both, and the offsets below.
  std::array<std::uint8_t, 32> configuration{{
      9, DESCRIPTOR_CONFIGURATION, 32, 0, 1, 1, 0, 0x80, 50,  // configuration 1, one interface
      9, 4, 0, 0, 2, 8, 6, 0x50, 0,                           // interface 0: bulk-only SCSI
      7, 5, ENDPOINT_BULK_IN, 2, 0, 0, 0,                     // bulk-in
      7, 5, ENDPOINT_BULK_OUT, 2, 0, 0, 0,                    // bulk-out
  }};
  // The endpoint descriptors start at 18 and 25, and the packet size is 4 bytes into each: 22 and
  // 29.
  WriteLE16(&configuration[22], MAX_PACKET);
  WriteLE16(&configuration[29], MAX_PACKET);
  AppendControlIn(out, firstId, device, time,
                  Setup(0x80, GET_DESCRIPTOR, DESCRIPTOR_DEVICE << 8, 0, deviceDescriptor.size()),
                  deviceDescriptor.data(), deviceDescriptor.size());
  AppendControlIn(out, firstId + 1, device, time,
                  Setup(0x80, GET_DESCRIPTOR, DESCRIPTOR_CONFIGURATION << 8, 0, configuration.size()),
                  configuration.data(), configuration.size());
}

}  // namespace pelk::platform::capture
