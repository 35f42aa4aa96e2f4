/*
 * Turns the stored bytes of a received frame into a Request: DecodeRequest separates the payload
 * and rebuilds the full frame, then KindOf classifies the payload by its command byte and length.
 * A payload that fails a check becomes Unknown instead of an error, and its bytes are kept. A new
 * command needs a case in MinimumPayload, KnownCommand and KindOf alike.
 */
#include "request.h"

#include "cardlink/commands.h"
#include "cardlink/frame.h"

namespace readersim {

namespace {

using cardlink::Command;

constexpr int kLongStoredLength = static_cast<int>(cardlink::kLongBodySize);

// How many payload bytes each command needs before the reader acts on it.
std::size_t MinimumPayload(Command command) {
    // These sizes include the two leading bytes, the zero and the command code. They also protect
    // later indexing: Lock's minimum of 5 covers the read of payload[2] in KindOf.
    switch (command) {
        case Command::Lock:
            return 5;
        case Command::SetClock:
            return 9;
        case Command::GetCapacity:
            return 3;
        case Command::ClearLog:
            return 5;
        case Command::SetOptions:
            return 4;
        case Command::WriteCardBlock:
            return 5;
        case Command::ReadLogPage:
            return 5;
        case Command::Heartbeat:
            return 2;
    }
    return 0;
}

bool KnownCommand(std::uint8_t code) {
    switch (static_cast<Command>(code)) {
        case Command::Lock:
        case Command::SetClock:
        case Command::GetCapacity:
        case Command::ClearLog:
        case Command::SetOptions:
        case Command::WriteCardBlock:
        case Command::ReadLogPage:
        case Command::Heartbeat:
            return true;
    }
    return false;
}

RequestKind KindOf(const ByteString& payload) {
    // The size test comes first because the two tests after it read bytes 0 and 1.
    if (payload.size() < 2 || payload[0] != 0x00 || !KnownCommand(payload[1])) {
        return RequestKind::Unknown;
    }
    const auto command = static_cast<Command>(payload[1]);
    if (payload.size() < MinimumPayload(command)) return RequestKind::Unknown;
    switch (command) {
        case Command::Lock:
            // Lock and unlock share a command code; byte 2 decides, and any value other than 0x01
            // means unlock.
            return payload[2] == 0x01 ? RequestKind::Lock : RequestKind::Unlock;
        case Command::SetClock:
            return RequestKind::SetClock;
        case Command::GetCapacity:
            return RequestKind::GetCapacity;
        case Command::ClearLog:
            return RequestKind::ClearLog;
        case Command::SetOptions:
            return RequestKind::SetOptions;
        case Command::WriteCardBlock:
            return RequestKind::WriteCardBlock;
        case Command::ReadLogPage:
            return RequestKind::ReadLogPage;
        case Command::Heartbeat:
            return RequestKind::Heartbeat;
    }
    return RequestKind::Unknown;
}

}  // namespace

Request DecodeRequest(const std::uint8_t* buffer, int length) {
    Request request;
    // The length alone tells the two layouts apart. The zero after the start byte is not in the
    // buffer of a long frame, so it is put back here.
    if (length == kLongStoredLength) {
        request.payload.assign(buffer, buffer + cardlink::kLongPayloadSize);
        request.frame = {cardlink::kStartByte, 0x00};
        request.frame.insert(request.frame.end(), buffer, buffer + length);
    } else if (length >= 2) {
        // Drops the length byte in front and the check byte at the end: of 7 stored bytes, the 5
        // in the middle are payload. Fewer than 2 stored bytes leave the payload empty, hence
        // Unknown.
        request.payload.assign(buffer + 1, buffer + length - 1);
        request.frame = {cardlink::kStartByte};
        request.frame.insert(request.frame.end(), buffer, buffer + length);
    }
    request.frame.push_back(cardlink::kEndByte);
    request.kind = KindOf(request.payload);
    if (request.payload.size() >= 5) {
        // Low byte first: payload[3] = 0x34 and payload[4] = 0x12 give 0x1234. It is filled for
        // any payload this long, whatever its kind.
        request.word = static_cast<std::uint16_t>(request.payload[3] | request.payload[4] << 8);
    }
    return request;
}

const char* RequestName(RequestKind kind) {
    switch (kind) {
        case RequestKind::Lock:
            return "lock";
        case RequestKind::Unlock:
            return "unlock";
        case RequestKind::SetClock:
            return "set-clock";
        case RequestKind::GetCapacity:
            return "get-capacity";
        case RequestKind::ClearLog:
            return "clear-log";
        case RequestKind::SetOptions:
            return "set-options";
        case RequestKind::WriteCardBlock:
            return "write-card-block";
        case RequestKind::ReadLogPage:
            return "read-log-page";
        case RequestKind::Heartbeat:
            return "heartbeat";
        case RequestKind::Unknown:
            return "unknown";
    }
    return "unknown";
}

}  // namespace readersim
