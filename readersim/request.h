#pragma once

#include <cstdint>

#include "cardlink/bytes.h"

namespace readersim {

using cardlink::ByteString;

enum class RequestKind {
    Lock,
    Unlock,
    SetClock,
    GetCapacity,
    ClearLog,
    SetOptions,
    WriteCardBlock,
    ReadLogPage,
    Heartbeat,
    Unknown,  // a well-formed frame that carries no command this reader knows
};

// One request frame as the reader received it.
struct Request {
    RequestKind kind = RequestKind::Unknown;
    ByteString payload;
    ByteString frame;  // start byte to end byte
    // The 16-bit argument after the command bytes: page, block or log mark; 0 when absent.
    std::uint16_t word = 0;
};

// Reads the frame that a receiver in packet mode has just completed: short frames keep the
// length byte at position 0, the long frame (270 stored bytes) starts with its payload.
Request DecodeRequest(const std::uint8_t* frameBuffer, int frameLength);

// "lock", "read-log-page", ... as the state file and the summary name them.
const char* RequestName(RequestKind kind);

}  // namespace readersim
