// Device memory at any address, length and alignment: a head through the
// aligned word around it, a body of chunks of at most 65536 bytes moved
// straight between device and caller, and a tail of one or two bytes
// through the aligned word again. All address arithmetic is 32-bit unsigned.
#include <array>
#include <cstring>

#include "frame/CPelkUSB.h"
#include "transport/bulk_only.h"
#include "frame/trace.h"

namespace pelk {
namespace {

constexpr std::uint32_t WORD_ALIGNMENT = 4;
constexpr std::uint32_t CHUNK_LIMIT = DEFAULT_SIZE_BLUK_READ;
static_assert(DEFAULT_SIZE_BLUK_READ == DEFAULT_SIZE_BLUK_WRITE, "one chunk size for both directions");
constexpr std::uint32_t BODY_THRESHOLD = 2;  // the body runs while more than this is owed
constexpr std::uint32_t TAIL_READ_LENGTH = 2;

using Word = std::array<std::uint8_t, WORD_ALIGNMENT>;

// One running request: device address, bytes owed, position in the
// caller's buffer.
struct Cursor {
  std::uint32_t A;
  std::uint32_t N;
  std::uint8_t *P;

  void Advance(std::uint32_t count) {
    A += count;
    N -= count;
    P += count;
  }
};

struct MemoryCommand {
  CPelkUSB &slot;
  CMD_PACKET tPacket;

  MemoryCommand(CPelkUSB &owner, std::uint8_t opcode, std::uint8_t direction) : slot(owner), tPacket{} {
    tPacket.Opcode = opcode;
    tPacket.Direction = direction;
  }

  bool Send(void *data, std::uint32_t length, std::uint32_t address) {
    tPacket.DataBuffer = data;
    tPacket.DataTransferLength = length;
    tPacket.Address = address;
    return slot.xTransmitToDevice(&tPacket) != 0;
  }

  // The body: full chunks, then one command with all that is left once 3 to
  // 65536 bytes remain. Leaves 0, 1 or 2 bytes owed, A word-aligned.
  bool SendBody(Cursor &cursor) {
    std::uint32_t C = cursor.N < CHUNK_LIMIT ? cursor.N : CHUNK_LIMIT;
    while (cursor.N > BODY_THRESHOLD) {
      if (!Send(cursor.P, C, cursor.A)) return false;
      cursor.Advance(C);
      if (cursor.N < C) C = cursor.N;
    }
    return true;
  }
};

}  // namespace

std::int32_t CPelkUSB::MemoryRead(std::uint32_t dwAddress, std::uint32_t dwBytes, void *pBuffer) {
  const CallHold call;  // one hold of the device for all of the call's commands
  if (m_hDisk == INVALID_HANDLE_VALUE) return 0;
  // No bytes asked, none to move: the word around an unaligned address is
  // not fetched (it could lie outside device memory and fail the request).
  if (dwBytes == 0) return 1;
  // A head or tail would be copied through a null pointer: refused before
  // anything is sent.
  if (pBuffer == nullptr) {
    TraceS("[MemoryRead]pBuffer == NULL\n");
    return 0;
  }
  MemoryCommand command(*this, OP_MEMORY_READ, DIRECTION_IN);
  Cursor cursor{dwAddress, dwBytes, static_cast<std::uint8_t *>(pBuffer)};
  Word word{};

  if (cursor.A % WORD_ALIGNMENT != 0) {
    const std::uint32_t O = cursor.A % WORD_ALIGNMENT;
    const std::uint32_t K = WORD_ALIGNMENT - O < cursor.N ? WORD_ALIGNMENT - O : cursor.N;
    if (!command.Send(word.data(), WORD_ALIGNMENT, cursor.A - O)) return 0;
    if (K > 0) std::memcpy(cursor.P, word.data() + O, K);
    cursor.Advance(K);
  }
  if (!command.SendBody(cursor)) return 0;
  if (cursor.N == 0) return 1;
  if (!command.Send(word.data(), TAIL_READ_LENGTH, cursor.A)) return 0;
  std::memcpy(cursor.P, word.data(), cursor.N);
  return 1;
}

std::int32_t CPelkUSB::MemoryWrite(std::uint32_t dwAddress, std::uint32_t dwBytes, const void *pBuffer) {
  const CallHold call;  // one hold of the device for all of the call's commands
  if (m_hDisk == INVALID_HANDLE_VALUE) return 0;
  // No bytes given, nothing written: writing the surrounding word back
  // could undo another program's write to it.
  if (dwBytes == 0) return 1;
  if (pBuffer == nullptr) {
    TraceS("[MemoryWrite]pBuffer == NULL\n");
    return 0;
  }
  MemoryCommand command(*this, OP_MEMORY_WRITE, DIRECTION_OUT);
  // Data-out: the transport only reads from the caller's buffer.
  Cursor cursor{dwAddress, dwBytes, static_cast<std::uint8_t *>(const_cast<void *>(pBuffer))};
  Word word{};

  // A partial word is read first and written back whole: no byte the caller
  // did not give is ever written without having been read.
  if (cursor.A % WORD_ALIGNMENT != 0) {
    const std::uint32_t O = cursor.A % WORD_ALIGNMENT;
    const std::uint32_t K = WORD_ALIGNMENT - O < cursor.N ? WORD_ALIGNMENT - O : cursor.N;
    if (!MemoryRead(cursor.A - O, WORD_ALIGNMENT, word.data())) return 0;
    if (K > 0) std::memcpy(word.data() + O, cursor.P, K);
    if (!command.Send(word.data(), WORD_ALIGNMENT, cursor.A - O)) return 0;
    cursor.Advance(K);
  }
  if (!command.SendBody(cursor)) return 0;
  if (cursor.N == 0) return 1;
  if (!MemoryRead(cursor.A, WORD_ALIGNMENT, word.data())) return 0;
  std::memcpy(word.data(), cursor.P, cursor.N);
  return command.Send(word.data(), WORD_ALIGNMENT, cursor.A) ? 1 : 0;
}

}  // namespace pelk
