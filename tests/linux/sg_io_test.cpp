// The pass-through record translated into one sg_io_hdr and the kernel's
// answer back into the record, as tables, without a device.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/sg_drive.h"
#include "transport/pass_through.h"

namespace pelk::platform::linux_backend {
namespace {

// The one command that each Record below carries. It has to stay 16 bytes long, because the
// translation test expects a command length of 16 and compares that many bytes.
constexpr CDB kIdentify{0xC5, 7, 0, 0, 0, 0, 0, 0, 0, 4, 0xFF, 2, 0, 0, 0, 0};

// Keeps a request and its data together, since the request only points at the data. A copy would
// carry a pointer into the original's vector, and a header made from the record must not outlive
// it.
struct Record {
  PASS_THROUGH_REQUEST record;
  std::vector<std::uint8_t> data;

  // The vector is filled in the initializer list, so its address is final before the body hands it
  // on. For length 0 a null pointer is passed explicitly, because data() of an empty vector need
  // not be null.
  Record(std::uint8_t direction, std::uint32_t length, std::uint32_t timeoutSeconds)
      : data(length, 0xAA) {
    FillPassThroughRequest(record, kIdentify, direction, length > 0 ? data.data() : nullptr,
                           length, timeoutSeconds);
  }
};

// One row: the first fields build the record, the last two are what the header must then hold.
struct Translation {
  const char *name;
  std::uint8_t dataIn;
  std::uint32_t length;
  std::uint32_t timeoutSeconds;
  int direction;
  unsigned timeoutMs;
};

class SgIoTranslationTest : public ::testing::TestWithParam<Translation> {};

TEST_P(SgIoTranslationTest, OneHeaderOnTheRecordsOwnBuffers) {
  const Translation &t = GetParam();
  Record r(t.dataIn, t.length, t.timeoutSeconds);
  // Left uninitialised, so the zeros expected below for iovec_count and flags have to be written
  // by ToSgIo itself.
  sg_io_hdr_t header;
  ASSERT_TRUE(ToSgIo(r.record, header));
  EXPECT_EQ(header.interface_id, 'S');
  EXPECT_EQ(header.dxfer_direction, t.direction);
  EXPECT_EQ(header.dxfer_len, t.length);
  EXPECT_EQ(header.dxferp, t.length > 0 ? static_cast<void *>(r.data.data()) : nullptr);
  EXPECT_EQ(header.cmd_len, 16);
  // Compares addresses, not contents: the header borrows the command from the record, just as it
  // borrows the data and sense buffers.
  EXPECT_EQ(header.cmdp, r.record.sptd.Cdb);
  EXPECT_EQ(std::memcmp(header.cmdp, kIdentify.data(), 16), 0);
  EXPECT_EQ(header.sbp, r.record.SenseBuffer);
  EXPECT_EQ(header.mx_sb_len, sizeof r.record.SenseBuffer);
  // Seconds become milliseconds, so 15 gives 15000. 4294967 is the last value that fits 32 bits,
  // as 4294967000; one second more would pass 4294967295, and a plain multiplication would wrap to
  // a very short limit.
  EXPECT_EQ(header.timeout, t.timeoutMs);
  EXPECT_EQ(header.iovec_count, 0);
  EXPECT_EQ(header.flags, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SgIoTranslationTest,
    ::testing::Values(
        Translation{"in_4", SCSI_IOCTL_DATA_IN, 4, 15, SG_DXFER_FROM_DEV, 15000},
        Translation{"out_4", SCSI_IOCTL_DATA_OUT, 4, 15, SG_DXFER_TO_DEV, 15000},
        Translation{"in_65536", SCSI_IOCTL_DATA_IN, 65536, 2, SG_DXFER_FROM_DEV, 2000},
        Translation{"out_65536", SCSI_IOCTL_DATA_OUT, 65536, 2, SG_DXFER_TO_DEV, 2000},
        // No data: neither way, whatever DataIn says.
        Translation{"out_0", SCSI_IOCTL_DATA_OUT, 0, 15, SG_DXFER_NONE, 15000},
        Translation{"in_0", SCSI_IOCTL_DATA_IN, 0, 15, SG_DXFER_NONE, 15000},
        Translation{"unspecified_0", SCSI_IOCTL_DATA_UNSPECIFIED, 0, 15, SG_DXFER_NONE, 15000},
        // 0 seconds: the kernel's own default limit, never "no limit".
        Translation{"timeout_0", SCSI_IOCTL_DATA_IN, 4, 0, SG_DXFER_FROM_DEV, 0},
        Translation{"timeout_1", SCSI_IOCTL_DATA_IN, 4, 1, SG_DXFER_FROM_DEV, 1000},
        // Beyond what the kernel's field holds: the largest it takes.
        Translation{"timeout_largest", SCSI_IOCTL_DATA_IN, 4, 0xFFFFFFFF, SG_DXFER_FROM_DEV,
                    0xFFFFFFFF},
        Translation{"timeout_4294967", SCSI_IOCTL_DATA_IN, 4, 4294967, SG_DXFER_FROM_DEV,
                    4294967000u}),
    [](const ::testing::TestParamInfo<Translation> &info) { return info.param.name; });

// Each case damages one field of an otherwise valid record, so a refusal can only come from that
// field. The record asks for 4 bytes, which matters: the unspecified direction refused here is
// accepted in the table above when the length is 0.
TEST(SgIoRefusedRecordTest, RecordsWindowsRefusesAreNeverSent) {
  struct Case {
    const char *what;
    void (*spoil)(PASS_THROUGH_REQUEST &);
  };
  const Case cases[] = {
      {"wrong Length", [](PASS_THROUGH_REQUEST &r) { r.sptd.Length = 44; }},
      {"no command byte", [](PASS_THROUGH_REQUEST &r) { r.sptd.CdbLength = 0; }},
      {"17 command bytes", [](PASS_THROUGH_REQUEST &r) { r.sptd.CdbLength = 17; }},
      {"sense area past the record", [](PASS_THROUGH_REQUEST &r) { r.sptd.SenseInfoOffset = 70; }},
      {"data length without buffer", [](PASS_THROUGH_REQUEST &r) { r.sptd.DataBuffer = nullptr; }},
      {"data neither in nor out", [](PASS_THROUGH_REQUEST &r) { r.sptd.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED; }},
      {"DataIn 3", [](PASS_THROUGH_REQUEST &r) { r.sptd.DataIn = 3; }},
  };
  for (const Case &c : cases) {
    // Built anew on each pass, so the damage of one case does not reach the next.
    Record r(SCSI_IOCTL_DATA_IN, 4, 15);
    c.spoil(r.record);
    sg_io_hdr_t header;
    EXPECT_FALSE(ToSgIo(r.record, header)) << c.what;
  }
}

// One row: the first five values after the name play the kernel's answer, the last three are what
// the caller must see.
struct Outcome {
  const char *name;
  int ioctlResult;
  unsigned char status;
  unsigned short hostStatus;
  unsigned short driverStatus;
  // Bytes not transferred, to be taken off the requested 4: a residue of 3 leaves 1. A residue of
  // 9 exceeds the request and is ignored, leaving 4 instead of wrapping below zero.
  int resid;
  std::int32_t result;            // what the request answers
  std::uint8_t scsiStatus;        // in the record afterwards
  std::uint32_t transferLength;   // in the record afterwards
};

// Differs from each status in the table, so a status never written back can be told from a written
// kGood, which is 0.
constexpr std::uint8_t kUntouched = 0xEE;
constexpr unsigned char kGood = 0x00;
constexpr unsigned char kCheckCondition = 0x02;

class SgIoOutcomeTest : public ::testing::TestWithParam<Outcome> {};

TEST_P(SgIoOutcomeTest, TheRecordCarriesWhatTheDeviceAnswered) {
  const Outcome &o = GetParam();
  Record r(SCSI_IOCTL_DATA_IN, 4, 15);
  r.record.sptd.ScsiStatus = kUntouched;
  sg_io_hdr_t header;
  ASSERT_TRUE(ToSgIo(r.record, header));
  header.status = o.status;
  // The older form of the status, shifted right by one: 0x02 becomes 0x01. It is filled in so that
  // the header agrees with itself.
  header.masked_status = static_cast<unsigned char>(o.status >> 1);
  header.host_status = o.hostStatus;
  header.driver_status = o.driverStatus;
  header.resid = o.resid;
  EXPECT_EQ(FromSgIo(o.ioctlResult, header, r.record), o.result);
  EXPECT_EQ(r.record.sptd.ScsiStatus, o.scsiStatus);
  EXPECT_EQ(r.record.sptd.DataTransferLength, o.transferLength);
}

// The low four bits of the driver status decide: 0x28 reduces to 0x08, sense present, which still
// counts as completed, while 0x04 and 0x06 fail. The same 0x08 as a host status is a failure. A
// SCSI error such as busy is still an answer, so the request returns 1.
INSTANTIATE_TEST_SUITE_P(
    Answers, SgIoOutcomeTest,
    ::testing::Values(
        Outcome{"good", 0, kGood, 0, 0, 0, 1, kGood, 4},
        Outcome{"good_short", 0, kGood, 0, 0, 3, 1, kGood, 1},
        Outcome{"check_condition_with_sense", 0, kCheckCondition, 0, 0x08, 0, 1, kCheckCondition, 4},
        Outcome{"check_condition_without_sense", 0, kCheckCondition, 0, 0, 4, 1, kCheckCondition, 0},
        Outcome{"busy", 0, 0x08, 0, 0, 0, 1, 0x08, 4},
        // Suggestion bits of older kernels beside DRIVER_SENSE.
        Outcome{"sense_with_suggestion", 0, kCheckCondition, 0, 0x28, 0, 1, kCheckCondition, 4},
        Outcome{"residue_beyond_length", 0, kGood, 0, 0, 9, 1, kGood, 4},
        // The command never completed on the device: the request fails.
        Outcome{"ioctl_failed", -1, kGood, 0, 0, 0, 0, kUntouched, 4},
        Outcome{"host_no_connect", 0, kGood, 0x01, 0, 0, 0, kUntouched, 4},
        Outcome{"host_time_out", 0, kGood, 0x03, 0, 0, 0, kUntouched, 4},
        Outcome{"host_reset", 0, kGood, 0x08, 0, 0, 0, kUntouched, 4},
        Outcome{"host_error", 0, kGood, 0x07, 0, 0, 0, kUntouched, 4},
        Outcome{"driver_timeout", 0, kGood, 0, 0x06, 0, 0, kUntouched, 4},
        Outcome{"driver_error", 0, kGood, 0, 0x04, 0, 0, kUntouched, 4}),
    [](const ::testing::TestParamInfo<Outcome> &info) { return info.param.name; });

TEST(SgIoFailureTest, TheTraceSaysWhyTheRequestFailed) {
  sg_io_hdr_t header{};
  // The errno is passed in as an argument. Its text is taken from strerror, since the wording
  // belongs to the C library.
  EXPECT_EQ(SgIoFailure(-1, EIO, header), std::string("ioctl failed: errno 5 (") + std::strerror(EIO) + ")");
  header.host_status = 0x03;
  EXPECT_EQ(SgIoFailure(0, 0, header), "not completed on the device: host status 0x03, driver status 0x00");
  // Cleared so that the driver status alone accounts for the next message.
  header.host_status = 0;
  header.driver_status = 0x06;
  EXPECT_EQ(SgIoFailure(0, 0, header), "not completed on the device: host status 0x00, driver status 0x06");
}

TEST(SgIoSenseTest, SenseBytesLandInTheRecordsSenseArea) {
  Record r(SCSI_IOCTL_DATA_IN, 4, 15);
  sg_io_hdr_t header;
  ASSERT_TRUE(ToSgIo(r.record, header));
  // What the kernel does on CHECK CONDITION: writes through sbp.
  const std::array<std::uint8_t, 18> sense{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24};
  // Since sbp points into the record, this write is already the delivery; FromSgIo must leave
  // these bytes as they are.
  std::memcpy(header.sbp, sense.data(), sense.size());
  header.sb_len_wr = sense.size();
  header.status = kCheckCondition;
  header.driver_status = 0x08;
  ASSERT_EQ(FromSgIo(0, header, r.record), 1);
  EXPECT_EQ(std::memcmp(r.record.SenseBuffer, sense.data(), sense.size()), 0);
  EXPECT_EQ(r.record.sptd.ScsiStatus, kCheckCondition);
}

}  // namespace
}  // namespace pelk::platform::linux_backend
