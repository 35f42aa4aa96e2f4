#pragma once

#include <cstdint>
#include <variant>

#include "datetime.h"

namespace cardlink {

// What a frame completed while no reply was awaited says, decided by its stored length.
struct StatusMessage {
    std::uint8_t character;  // "0", "1", "2", "B", "C", "G", "P", "R", "p"; others mean nothing
};
struct HeartbeatEcho {};
struct CardCodeMessage {
    bool offline = false;
    std::int32_t code = 0;
    bool stampIsNow = false;  // the 6-byte form carries no time: the receiving computer's is used
    TDateTime stamp = 0;      // the decoded device time otherwise, 0 when it does not decode
    std::int8_t cmode = -1;
};
using DeviceMessage = std::variant<std::monostate, StatusMessage, HeartbeatEcho, CardCodeMessage>;

// Reads a message out of a frame buffer holding `length` stored bytes. Frames that carry no
// message (an echo without 0x0C, card number 0, a 13-byte form without its 0x0D marker, any
// other length) give std::monostate.
DeviceMessage DecodeDeviceMessage(const std::uint8_t* frameBuffer, int length);

// The model names that identification answers carry.
const char* ModelNameFor(std::uint8_t statusCharacter);

}  // namespace cardlink
