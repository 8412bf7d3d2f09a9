/*
 * Turns one entry of a "faults" list into an emu::Fault, driven by a table that gives each fault
 * word its kind, its device restriction and its own detail fields. ReadFault collects the
 * permitted field names from that table, finds the row of the entry's word, and refuses details
 * that belong to other rows before it reads a number. Then it fills in which commands are hit,
 * what they must match, and the details. The first problem throws through Fail, so a caller gets a
 * fully checked fault or none.
 */
#include "platform/sim/sim_faults.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelk::sim::file {
namespace {

// The faults a file can name: the word, the kind, whether only a
// still-image device has it, and the fields that set its details.
struct FaultWord {
  const char *word;
  emu::FaultKind kind;
  bool stillImageOnly;
  std::vector<const char *> details;
};

// Every call returns the same vector, built on the first one, so ReadFault may compare an iterator
// from one call with the end() of another.
const std::vector<FaultWord> &FaultWords() {
  using K = emu::FaultKind;
  static const std::vector<FaultWord> words = {
      {"no_answer", K::NoAnswer, false, {}},
      {"check_condition", K::CheckCondition, false, {"sense_key", "asc"}},
      {"scsi_status", K::Status, false, {"status"}},
      {"short_data", K::ShortData, false, {"bytes"}},
      {"malformed_reply", K::ReplyLength, false, {"reply_length"}},
      {"reply_result", K::ReplyWord2, false, {"result"}},
      {"wrong_signature", K::Signature, false, {"signature"}},
      {"lock_up", K::LockUp, false, {}},
      {"replug", K::Replug, false, {}},
      {"cbw_refused", K::CbwRefused, true, {}},
      {"data_fails", K::DataPhaseFails, true, {}},
      {"csw_read_fails", K::CswReadFails, true, {}},
      {"csw_wrong_tag", K::CswWrongTag, true, {}},
      {"csw_bad_signature", K::CswBadSignature, true, {}},
      {"csw_phase_error", K::CswPhaseError, true, {}},
      {"csw_short", K::CswShort, true, {"bytes"}},
      {"csw_for_data", K::CswInPlaceOfData, true, {}},
      {"extra_data", K::ExtraData, true, {"bytes"}},
      {"stall_in", K::StallIn, true, {}},
      {"stall_out", K::StallOut, true, {}},
      {"delay_in", K::DelayIn, true, {"ms"}},
      {"delay_out", K::DelayOut, true, {"ms"}},
      {"descriptor_fails", K::DescriptorFails, true, {}},
  };
  return words;
}

// Largest count of a "command", "from" or "times" field: more commands than
// a process sends.
constexpr std::uint64_t MAX_FAULT_COUNT = 0x7FFFFFFF;
// Longest delay of a pipe: a minute, far beyond any wait the library orders.
constexpr std::uint64_t MAX_FAULT_DELAY_MS = 60000;

}  // namespace

emu::Fault ReadFault(const json &value, const std::string &path, bool stillImage) {
  // Built once from the table, so a detail added to a row becomes a known field by itself. "bytes"
  // stands in three rows but is added once; strcmp is needed because comparing the pointers would
  // compare addresses, not text.
  static const std::vector<const char *> known = [] {
    std::vector<const char *> names = {"fault", "command", "from", "times", "opcode", "group", "operation"};
    for (const FaultWord &word : FaultWords())
      for (const char *detail : word.details)
        if (std::find_if(names.begin(), names.end(), [detail](const char *n) { return std::strcmp(n, detail) == 0; }) ==
            names.end())
          names.push_back(detail);
    return names;
  }();
  const Fields fields(value, path, known);
  const std::string text = fields.Text("fault");
  const auto found = std::find_if(FaultWords().begin(), FaultWords().end(),
                                  [&text](const FaultWord &word) { return text == word.word; });
  if (found == FaultWords().end())
    Fail(fields.Field("fault"), "unknown fault " + Quoted(text) + " (docs/simulation.md lists them)");
  if (found->stillImageOnly && !stillImage)
    Fail(fields.Field("fault"), Quoted(text) + " is a fault of a still-image device's bulk-only transport");
  // A detail of another kind of fault would otherwise be ignored.
  for (const char *name : {"sense_key", "asc", "status", "bytes", "reply_length", "result", "signature", "ms"}) {
    const bool own = std::find_if(found->details.begin(), found->details.end(), [name](const char *d) {
                       return std::strcmp(d, name) == 0;
                     }) != found->details.end();
    if (fields.Has(name) && !own) Fail(fields.Field(name), "is not a detail of " + Quoted(text));
  }

  emu::Fault fault;
  fault.kind = found->kind;
  if (fields.Has("command") && fields.Has("from"))
    Fail(fields.Field("from"), "cannot be given with \"command\"");
  if (fields.Has("from") && fields.Has("times"))
    Fail(fields.Field("times"), "cannot be given with \"from\", which means every one from there on");
  // The file counts from 1 while skip counts the commands passed over, so "command": 3 gives a
  // skip of 2. Zero is refused before the subtraction, which would wrap around.
  const auto first = [&fields](const char *name) {
    const std::uint64_t n = fields.Number(name, MAX_FAULT_COUNT);
    if (n == 0) Fail(fields.Field(name), "must be from 1 (the first) to " + std::to_string(MAX_FAULT_COUNT));
    return static_cast<std::uint32_t>(n - 1);
  };
  if (fields.Has("from")) {
    fault.skip = first("from");
    // A count of -1 stands for no limit, which is why "times" is refused beside "from".
    fault.count = -1;
  } else {
    // "command": 3 with "times": 2 gives skip 2 and count 2. With none of the three fields the
    // result is skip 0 and count 1.
    fault.skip = fields.Has("command") ? first("command") : 0;
    const std::uint64_t times = fields.Number("times", MAX_FAULT_COUNT, 1);
    if (times == 0) Fail(fields.Field("times"), "must be from 1 to " + std::to_string(MAX_FAULT_COUNT));
    fault.count = static_cast<std::int32_t>(times);
  }
  if (fault.kind == emu::FaultKind::DescriptorFails) {
    // It counts descriptor requests, which carry no command block.
    for (const char *name : {"opcode", "group", "operation"})
      if (fields.Has(name)) Fail(fields.Field(name), "a descriptor request has no command block to match");
  }
  // Assigned only when the field is present: 0 is a value a file may ask for, so it cannot also
  // mean "not given". The limit of 0xFF keeps the casts from cutting anything off.
  if (fields.Has("opcode")) fault.match.opcode = static_cast<std::uint8_t>(fields.Number("opcode", 0xFF));
  if (fields.Has("group")) fault.match.group = static_cast<std::uint8_t>(fields.Number("group", 0xFF));
  if (fields.Has("operation")) fault.match.operation = static_cast<std::uint8_t>(fields.Number("operation", 0xFF));

  // Needs no test of the kind: under another fault word these fields were refused above, so only
  // the fallbacks can be stored.
  fault.senseKey = static_cast<std::uint8_t>(fields.Number("sense_key", 0xFF, emu::SENSE_ILLEGAL_REQUEST));
  fault.asc = static_cast<std::uint8_t>(fields.Number("asc", 0xFF, emu::ASC_INVALID_OPCODE));
  if (fault.kind == emu::FaultKind::Status) {
    fault.status = static_cast<std::uint8_t>(fields.Number("status", 0xFF, 0x08));
    if (fault.status == emu::SCSI_GOOD) Fail(fields.Field("status"), "0 is GOOD, no fault");
  }
  // "bytes" has its own range for each kind: 0 to 65535 and required here, 0 to 12 with 12 as the
  // fallback for csw_short, 1 to 65536 and required for extra_data.
  if (fault.kind == emu::FaultKind::ShortData) fault.bytes = static_cast<std::uint32_t>(fields.Number("bytes", 65535));
  if (fault.kind == emu::FaultKind::CswShort) fault.bytes = static_cast<std::uint32_t>(fields.Number("bytes", 12, 12));
  if (fault.kind == emu::FaultKind::ExtraData) {
    fault.bytes = static_cast<std::uint32_t>(fields.Number("bytes", 65536));
    if (fault.bytes == 0) Fail(fields.Field("bytes"), "must be from 1 to 65536 (0x10000)");
  }
  // A malformed_reply without "reply_length" gets length 0, which passes the check below because
  // it differs from 16.
  fault.replyLength = static_cast<std::uint32_t>(fields.Number("reply_length", 0xFFFFFFFF, 0));
  if (fault.kind == emu::FaultKind::ReplyLength && fault.replyLength == 16)
    Fail(fields.Field("reply_length"), "16 is the length of a well-formed reply");
  fault.word2 = static_cast<std::uint32_t>(fields.Number("result", 0xFFFFFFFF, 0));
  if (fields.Has("signature")) fault.signature = FourCharacters(fields, "signature");
  // There is no fallback, so a delay without "ms" fails as missing.
  if (fault.kind == emu::FaultKind::DelayIn || fault.kind == emu::FaultKind::DelayOut)
    fault.delayMs = static_cast<std::uint32_t>(fields.Number("ms", MAX_FAULT_DELAY_MS));
  return fault;
}

}  // namespace pelk::sim::file
