#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "bytes.h"
#include "commands.h"
#include "datetime.h"

namespace cardlink {

// One decoded log record.
struct TLogRecord {
    std::int8_t Mode = 0;  // 1 for entry kind 00, 2 for 01, 0 for 10 and 11
    std::int32_t CardNo = 0;
    TDateTime RecTime = 0;
};

inline constexpr int kLogRecordSize = 8;
inline constexpr int kSlotsPerPage = 33;
inline constexpr int kPageHeaderSize = 5;
inline constexpr int kLastPage = 2047;
// The reply to a page request is a long frame: 270 stored bytes.
inline constexpr int kPageReplyLength = 270;
// The capacity reply holds the log mark at positions 4-5 and the record count at 6-7.
inline constexpr int kCapacityMarkOffset = 4;
inline constexpr int kCapacityCountOffset = 6;
inline constexpr int kCapacityReplyMinLength = 8;

constexpr int SlotOffset(int slot) { return kPageHeaderSize + kLogRecordSize * slot; }

// The entry mode of a record kind (bits 7-6 of a record): 1 for 00, 2 for 01, 0 for 10 and 11.
std::int8_t ModeOfKind(std::uint8_t kindBits);
// The kind a reader stores for an entry mode: 00 for 1, 01 for 2, 10 for 0; nothing for any
// other mode.
std::optional<std::uint8_t> KindOfMode(int mode);

// Byte 0: entry kind (bits 7-6), bit 5 free, slot index mod 32 (bits 4-0); bytes 1-3 the
// card number big-endian; bytes 4-7 the device time little-endian. False, with `rec.Mode`
// untouched, when the time does not decode.
bool DecodeLogRecord(const std::uint8_t* bytes, TLogRecord& rec);

// The reader's side: packs a record for slot index `slotIndex`.
std::array<std::uint8_t, kLogRecordSize> EncodeLogRecord(std::uint8_t kindBits, int slotIndex,
                                                         std::uint32_t cardNo,
                                                         std::int32_t deviceTime);

// Reading a page reply in a frame buffer: a slot holds a record of the stored log when its
// slot index bits match the slot number.
bool SlotValid(const std::uint8_t* frameBuffer, int slot);
bool DecodeSlot(const std::uint8_t* frameBuffer, int slot, TLogRecord& rec);

// A 16-bit number, low byte first.
std::uint16_t ReplyWord(const std::uint8_t* frameBuffer, int offset);

// One reading of the reader's capacity: how many records it holds and its log mark.
struct CapacityReading {
    std::uint16_t count = 0;
    std::uint16_t mark = 0;

    friend bool operator==(const CapacityReading&, const CapacityReading&) = default;
};

// The reader's side: the payload of a capacity reply, 00 03 00, then the mark and the count low
// byte first, so that they land at kCapacityMarkOffset and kCapacityCountOffset of the
// receiving frame buffer.
ByteString CapacityReplyPayload(CapacityReading reading);

// Whether a frame of `frameLength` stored bytes can be the reply a request awaits: any frame
// for a request whose reply is not read, a short reply holding both numbers for a capacity
// request, a long frame for a page request. Any other frame is late input (an acknowledgement
// of the clock packet, which nobody waits for, or a reply that came after its own time-out):
// the exchange goes on waiting for its reply.
bool IsAwaitedReply(AwaitedReply awaited, int frameLength);

// The readers below look at the length of the frame that ended an exchange before they trust
// the fixed positions of the frame buffer, which otherwise may still hold an older frame's
// bytes.

// The reading in the reply to a capacity request; nothing when the frame is too short to hold it.
std::optional<CapacityReading> ReadCapacity(const std::uint8_t* frameBuffer, int frameLength);

// Whether the frame that ended a page request is a log page (a 270-byte long frame).
bool HoldsLogPage(int frameLength);

// Why a reply's bytes do not decode into what its request asked for.
enum class ReplyFault {
    TooShort,    // a capacity reply without room for both numbers
    NotALogPage  // the frame that answered a page request is no page
};

// A reply decoded: the value, or why the bytes do not give it.
template <typename T>
class Decoded {
  public:
    Decoded(T value) : result_(std::move(value)) {}  // NOLINT: a value is a decoded reply
    Decoded(ReplyFault fault) : result_(fault) {}    // NOLINT: and so is its fault

    explicit operator bool() const { return std::holds_alternative<T>(result_); }
    const T& operator*() const { return std::get<T>(result_); }
    const T* operator->() const { return &std::get<T>(result_); }
    ReplyFault Fault() const { return std::get<ReplyFault>(result_); }

  private:
    std::variant<T, ReplyFault> result_;
};

// One slot of a log page that held a record of the stored log.
struct LogSlot {
    int slot = 0;
    // Nothing when its device time names no date.
    std::optional<TLogRecord> record;
    std::array<std::uint8_t, kLogRecordSize> bytes{};
};

// A page's slots up to the end of the log (its entries), in order, and whether the log ended on this page
// (a slot failed the slot check); the page loop goes on to the next page when it did not.
struct LogPage {
    std::vector<LogSlot> entries;
    bool logEnded = false;
};

// The reply to a capacity request, and to a page request, from the frame's stored bytes.
Decoded<CapacityReading> DecodeCapacity(std::span<const std::uint8_t> reply);
Decoded<LogPage> DecodeLogPage(std::span<const std::uint8_t> reply);

}  // namespace cardlink
