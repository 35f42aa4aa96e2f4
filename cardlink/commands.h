#pragma once

#include <cstdint>

#include "bytes.h"

namespace cardlink {

// The second byte of every request payload; the first is always 00.
enum class Command : std::uint8_t {
    Lock = 0x00,  // lock and unlock: the third byte says which
    SetClock = 0x02,
    GetCapacity = 0x03,
    ClearLog = 0x05,
    SetOptions = 0x08,
    WriteCardBlock = 0x09,
    ReadLogPage = 0x0A,
    Heartbeat = 0x0C,
};

// The option byte each program sends with 00 08 04.
inline constexpr std::uint8_t kHarvestOptions = 0x80;
inline constexpr std::uint8_t kLoaderOptions = 0x00;
// The value that lock and unlock requests carry, 10000.
inline constexpr std::uint16_t kLockValue = 10000;

// Reply time-outs in milliseconds.
inline constexpr int kDefaultReplyTimeoutMs = 3000;
inline constexpr int kClearReplyTimeoutMs = 8000;
inline constexpr int kCardBlockReplyTimeoutMs = 4000;

// What a request's reply has to be before the exchange may end with it. Most replies are
// awaited without being read, so any frame will do; the two that are read must have the form
// that their fields are read from (logrecord.h), or a late answer to an earlier request would
// be read in their place.
enum class AwaitedReply { AnyFrame, Capacity, LogPage };
AwaitedReply ReplyAwaitedBy(const ByteString& payload);

ByteString LockPayload(bool locked);
ByteString SetOptionsPayload(std::uint8_t options);
ByteString GetCapacityPayload();
ByteString ReadLogPagePayload(std::uint16_t page);
ByteString ClearLogPayload(std::uint16_t logMark);
// The five bytes in front of a card block: 00 09 01, block number low byte first.
ByteString CardBlockHeader(std::uint16_t block);
// E6 04 00 0C F0 EB.
ByteString HeartbeatFrame();

// The reader's side: the payload of the short acknowledgement of a command, 00, the command
// code, 00.
ByteString AckPayload(Command command);

}  // namespace cardlink
