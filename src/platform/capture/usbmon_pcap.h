// Captures in the form Wireshark and tshark read as they are: a classic
// pcap file of link type 220 (LINKTYPE_USB_LINUX_MMAPPED), each packet the
// 64-byte header of the Linux usbmon binary interface followed by the data
// moved, all in the writing machine's byte order (as usbmon writes it).
//
// A transfer is two packets with one id: its submission ('S') and its
// completion ('C'). Data going to the device travel with the submission,
// data from the device with the completion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelk::platform::capture {

constexpr std::uint32_t PCAP_MAGIC_MICROSECONDS = 0xA1B2C3D4;
constexpr std::uint32_t LINKTYPE_USB_LINUX_MMAPPED = 220;
// Room for the largest data phase (64 KiB) and its header.
constexpr std::uint32_t PCAP_SNAPLEN = 0x40000;

struct PcapFileHeader {
  std::uint32_t magic;
  std::uint16_t versionMajor;
  std::uint16_t versionMinor;
  std::int32_t thisZone;
  std::uint32_t sigFigs;
  std::uint32_t snapLength;
  std::uint32_t linkType;
};
static_assert(sizeof(PcapFileHeader) == 24);

struct PcapRecordHeader {
  std::uint32_t seconds;
  std::uint32_t microseconds;
  std::uint32_t capturedLength;
  std::uint32_t originalLength;
};
static_assert(sizeof(PcapRecordHeader) == 16);

// The usbmon packet header (struct usbmon_packet with its mmap tail).
struct UsbmonHeader {
  std::uint64_t id;
  std::uint8_t type;          // 'S' submission, 'C' completion
  std::uint8_t transferType;  // USB_TRANSFER_*
  std::uint8_t endpoint;      // number, 0x80 for IN
  std::uint8_t device;
  std::uint16_t bus;
  std::uint8_t setupFlag;     // 0: setup bytes valid; '-' none
  std::uint8_t dataFlag;      // 0: data follow; '<' or '>' none
  std::int64_t seconds;
  std::int32_t microseconds;
  std::int32_t status;        // 0, -EINPROGRESS on a submission, -EPIPE...
  std::uint32_t length;       // the transfer's length (asked or moved)
  std::uint32_t capturedLength;
  std::array<std::uint8_t, 8> setup;
  std::int32_t interval;
  std::int32_t startFrame;
  std::uint32_t transferFlags;
  std::uint32_t descriptorCount;
};
static_assert(sizeof(UsbmonHeader) == 64);
static_assert(offsetof(UsbmonHeader, seconds) == 16);
static_assert(offsetof(UsbmonHeader, status) == 28);
static_assert(offsetof(UsbmonHeader, setup) == 40);
static_assert(offsetof(UsbmonHeader, interval) == 48);

constexpr std::uint8_t USB_TRANSFER_CONTROL = 2;
constexpr std::uint8_t USB_TRANSFER_BULK = 3;
constexpr std::int32_t STATUS_IN_PROGRESS = -115;  // -EINPROGRESS
constexpr std::int32_t STATUS_STALL = -32;         // -EPIPE
constexpr std::int32_t STATUS_IO_ERROR = -5;       // -EIO

// The endpoints every captured device is given: bulk-in 1, bulk-out 2.
constexpr std::uint8_t ENDPOINT_BULK_IN = 0x81;
constexpr std::uint8_t ENDPOINT_BULK_OUT = 0x02;

// Where a device sits in a capture.
struct CapturedDevice {
  std::uint16_t bus;
  std::uint8_t address;
};

// Microseconds since 1970.
std::int64_t CaptureClockMicroseconds();

// The 24 bytes that begin every capture file.
PcapFileHeader CaptureFileHeader();

// One side of a transfer, appended to out as a pcap record: the record
// header, the usbmon header and count bytes of data (none when data is
// nullptr). setup, when given, is the 8-byte setup packet of a control
// transfer's submission.
struct Packet {
  std::uint64_t id;
  std::uint8_t type;
  std::uint8_t transferType;
  std::uint8_t endpoint;
  CapturedDevice device;
  std::int64_t time;  // microseconds since 1970
  std::int32_t status;
  std::uint32_t length;
  const std::uint8_t *data;
  std::uint32_t count;
  const std::uint8_t *setup;
};
void AppendPacket(std::vector<std::uint8_t> &out, const Packet &packet);

// Both sides of a bulk transfer on endpoint: submitted at start, completed
// at end with status, moved bytes of length.
struct BulkTransfer {
  std::uint64_t id;
  std::uint8_t endpoint;
  CapturedDevice device;
  std::int64_t start;
  std::int64_t end;
  std::int32_t status;
  std::uint32_t length;
  const std::uint8_t *data;  // what went out, or what came in
  std::uint32_t moved;
};
void AppendBulkTransfer(std::vector<std::uint8_t> &out, const BulkTransfer &transfer);

// A control transfer with no data stage (a class reset, a cleared halt).
void AppendControlTransfer(std::vector<std::uint8_t> &out, std::uint64_t id, CapturedDevice device,
                           std::int64_t start, std::int64_t end, const std::array<std::uint8_t, 8> &setup,
                           std::int32_t status);

// The GET_DESCRIPTOR exchanges that tell a reader what the device is: its
// device descriptor, and its configuration with one bulk-only mass-storage
// interface (class 8, subclass 6 SCSI, protocol 0x50) on the endpoints
// above. Without them Wireshark decodes the command wrappers only.
void AppendDescriptorExchanges(std::vector<std::uint8_t> &out, std::uint64_t firstId, CapturedDevice device,
                               std::int64_t time, std::uint16_t vendorId, std::uint16_t productId,
                               std::uint16_t release);

}  // namespace pelk::platform::capture
