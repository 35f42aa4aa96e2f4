/*
 * Builds request payloads as plain bytes that still need framing, except the heartbeat, which
 * comes out as a finished frame. ReplyAwaitedBy goes the other way, reading the command code back
 * from byte 1 of a payload to choose the reply that may end the exchange.
 */
#include "commands.h"

#include "frame.h"

namespace cardlink {

namespace {
std::uint8_t Lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t Hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t Code(Command c) { return static_cast<std::uint8_t>(c); }
}  // namespace

AwaitedReply ReplyAwaitedBy(const ByteString& payload) {
    // Without a second byte there is no command to read; codes not listed below also accept any
    // frame.
    if (payload.size() < 2) return AwaitedReply::AnyFrame;
    switch (static_cast<Command>(payload[1])) {
        case Command::GetCapacity:
            return AwaitedReply::Capacity;
        case Command::ReadLogPage:
            return AwaitedReply::LogPage;
        default:
            return AwaitedReply::AnyFrame;
    }
}

ByteString LockPayload(bool locked) {
    // 10000 is 0x2710, so locking gives 00 00 01 10 27.
    return {0x00, Code(Command::Lock), static_cast<std::uint8_t>(locked ? 1 : 0), Lo(kLockValue),
            Hi(kLockValue)};
}

ByteString SetOptionsPayload(std::uint8_t options) {
    return {0x00, Code(Command::SetOptions), 0x04, options};
}

ByteString GetCapacityPayload() { return {0x00, Code(Command::GetCapacity), 0x00}; }

ByteString ReadLogPagePayload(std::uint16_t page) {
    return {0x00, Code(Command::ReadLogPage), 0x00, Lo(page), Hi(page)};
}

ByteString ClearLogPayload(std::uint16_t logMark) {
    return {0x00, Code(Command::ClearLog), 0x00, Lo(logMark), Hi(logMark)};
}

ByteString CardBlockHeader(std::uint16_t block) {
    return {0x00, Code(Command::WriteCardBlock), 0x01, Lo(block), Hi(block)};
}

ByteString AckPayload(Command command) { return {0x00, Code(command), 0x00}; }

ByteString HeartbeatFrame() {
    ByteString frame{kStartByte, 0x00, 0x00, Code(Command::Heartbeat), 0x00, kEndByte};
    // Must come last: it overwrites the zero length with 6 - 2 = 4 and the zero checksum with F0,
    // as 04 + 00 + 0C + F0 = 0x100.
    FillFrame(frame);
    return frame;
}

}  // namespace cardlink
