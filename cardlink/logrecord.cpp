/*
 * Converts between the reader's frame bytes and log records or capacity readings, and judges by
 * length whether a frame can be the reply a request awaits. DecodeLogPage checks the length first,
 * then takes the slots in order through SlotValid and DecodeSlot, which ends in DecodeLogRecord.
 * Offsets count from the start of the frame buffer, length byte included. Nothing here keeps state
 * between calls.
 */
#include "logrecord.h"

#include <algorithm>

#include "commands.h"
#include "devicetime.h"

namespace cardlink {

namespace {

constexpr std::uint8_t kKindMask = 0x03;
// A short frame's payload follows its length byte in the frame buffer.
constexpr int kShortPayloadStart = 1;

// Stores the low byte first, as ReplyWord reads it. The offset is one in the frame, so frame
// offset 5 lands at payload index 4; the payload must already reach past both bytes.
void PutWord(ByteString& payload, int frameOffset, std::uint16_t value) {
    const auto at = static_cast<std::size_t>(frameOffset - kShortPayloadStart);
    payload[at] = static_cast<std::uint8_t>(value & 0xFF);
    payload[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

// Kinds 2 and 3 both give mode 0, so a kind of 3 comes back from KindOfMode as 2.
std::int8_t ModeOfKind(std::uint8_t kindBits) {
    switch (kindBits & kKindMask) {
        case 0:
            return 1;
        case 1:
            return 2;
        default:
            return 0;
    }
}

std::optional<std::uint8_t> KindOfMode(int mode) {
    switch (mode) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 0:
            return 2;
        default:
            return std::nullopt;
    }
}

// Card number high byte first, time low byte first. On false, CardNo and RecTime have already been
// overwritten while Mode keeps its old value.
bool DecodeLogRecord(const std::uint8_t* bytes, TLogRecord& rec) {
    rec.CardNo = (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    // Put together unsigned, so that a top byte of 0x80 or more is not shifted into a sign bit.
    const std::uint32_t raw = static_cast<std::uint32_t>(bytes[4]) |
                              static_cast<std::uint32_t>(bytes[5]) << 8 |
                              static_cast<std::uint32_t>(bytes[6]) << 16 |
                              static_cast<std::uint32_t>(bytes[7]) << 24;
    rec.RecTime = DecodeDeviceTime(static_cast<std::int32_t>(raw));
    if (rec.RecTime == 0) return false;
    rec.Mode = ModeOfKind(static_cast<std::uint8_t>(bytes[0] >> 6));
    return true;
}

// Kind 2 in slot 5 gives a first byte of 0x85 (2 << 6 | 5). Card number bits above the low 24 are
// dropped.
std::array<std::uint8_t, kLogRecordSize> EncodeLogRecord(std::uint8_t kindBits, int slotIndex,
                                                         std::uint32_t cardNo,
                                                         std::int32_t deviceTime) {
    const auto time = static_cast<std::uint32_t>(deviceTime);
    return {static_cast<std::uint8_t>((kindBits & kKindMask) << 6 | (slotIndex & 0x1F)),
            static_cast<std::uint8_t>(cardNo >> 16),
            static_cast<std::uint8_t>(cardNo >> 8),
            static_cast<std::uint8_t>(cardNo),
            static_cast<std::uint8_t>(time),
            static_cast<std::uint8_t>(time >> 8),
            static_cast<std::uint8_t>(time >> 16),
            static_cast<std::uint8_t>(time >> 24)};
}

bool SlotValid(const std::uint8_t* frameBuffer, int slot) {
    return (slot & 0x1F) == (frameBuffer[SlotOffset(slot)] & 0x1F);
}

bool DecodeSlot(const std::uint8_t* frameBuffer, int slot, TLogRecord& rec) {
    return DecodeLogRecord(frameBuffer + SlotOffset(slot), rec);
}

std::uint16_t ReplyWord(const std::uint8_t* frameBuffer, int offset) {
    return static_cast<std::uint16_t>(frameBuffer[offset] | frameBuffer[offset + 1] << 8);
}

ByteString CapacityReplyPayload(CapacityReading reading) {
    ByteString payload = GetCapacityPayload();
    // Has to come before the words are put in: PutWord writes by index and does not grow the
    // payload.
    payload.resize(kCapacityReplyMinLength - kShortPayloadStart, 0x00);
    PutWord(payload, kCapacityMarkOffset, reading.mark);
    PutWord(payload, kCapacityCountOffset, reading.count);
    return payload;
}

std::optional<CapacityReading> ReadCapacity(const std::uint8_t* frameBuffer, int frameLength) {
    // Keeps both word reads inside the frame.
    if (frameLength < kCapacityReplyMinLength) return std::nullopt;
    return CapacityReading{ReplyWord(frameBuffer, kCapacityCountOffset),
                           ReplyWord(frameBuffer, kCapacityMarkOffset)};
}

bool HoldsLogPage(int frameLength) {
    return frameLength == kPageReplyLength;
}

Decoded<CapacityReading> DecodeCapacity(std::span<const std::uint8_t> reply) {
    const std::optional<CapacityReading> reading =
        ReadCapacity(reply.data(), static_cast<int>(reply.size()));
    if (!reading) return ReplyFault::TooShort;
    return *reading;
}

Decoded<LogPage> DecodeLogPage(std::span<const std::uint8_t> reply) {
    if (!HoldsLogPage(static_cast<int>(reply.size()))) return ReplyFault::NotALogPage;
    LogPage page;
    for (int slot = 0; slot < kSlotsPerPage; ++slot) {
        // The first slot whose number does not match ends the page: if slot 3 fails, entries holds
        // slots 0 to 2 and later slots are not looked at.
        if (!SlotValid(reply.data(), slot)) {
            page.logEnded = true;
            break;
        }
        LogSlot read;
        read.slot = slot;
        const std::uint8_t* bytes = reply.data() + SlotOffset(slot);
        std::copy(bytes, bytes + kLogRecordSize, read.bytes.begin());
        TLogRecord rec;
        // A slot with a zero time stays in the page with its raw bytes but no record, and reading
        // goes on.
        if (DecodeSlot(reply.data(), slot, rec)) read.record = rec;
        page.entries.push_back(read);
    }
    return page;
}

bool IsAwaitedReply(AwaitedReply awaited, int frameLength) {
    switch (awaited) {
        case AwaitedReply::AnyFrame:
            return true;
        case AwaitedReply::Capacity:
            // A reply frame is either short or the one long form, which is a page.
            return frameLength >= kCapacityReplyMinLength && !HoldsLogPage(frameLength);
        case AwaitedReply::LogPage:
            return HoldsLogPage(frameLength);
    }
    return true;
}

}  // namespace cardlink
