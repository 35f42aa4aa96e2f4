/*
 * Turns the bytes of a completed frame into a typed message, and status characters into model
 * names. The stored length selects the layout, then marker bytes and the card number decide
 * whether there is a message at all. Both timed forms share one decoder, which gets its time stamp
 * from DecodeDeviceTime.
 */
#include "events.h"

#include "devicetime.h"

namespace cardlink {

namespace {

std::int32_t CardNumberAt(const std::uint8_t* p) { return p[0] << 16 | p[1] << 8 | p[2]; }

std::int32_t BigEndianTimeAt(const std::uint8_t* p) {
    // Unsigned shifts keep a high first byte out of a sign bit; a time with the top bit set turns
    // negative below and decodes to 0.
    const std::uint32_t raw = static_cast<std::uint32_t>(p[0]) << 24 |
                              static_cast<std::uint32_t>(p[1]) << 16 |
                              static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    return static_cast<std::int32_t>(raw);
}

// The 11- and 13-byte forms share one layout from their mode byte on.
DeviceMessage TimedCardCode(const std::uint8_t* modeByte, const std::uint8_t* cardBytes) {
    const std::int32_t code = CardNumberAt(cardBytes);
    if (code == 0) return std::monostate{};
    CardCodeMessage message;
    message.offline = (modeByte[0] & 0x80) != 0;
    message.code = code;
    message.stamp = DecodeDeviceTime(BigEndianTimeAt(modeByte + 1));
    message.cmode = static_cast<std::int8_t>(modeByte[0] & 0x7F);
    return message;
}

}  // namespace

DeviceMessage DecodeDeviceMessage(const std::uint8_t* buf, int length) {
    switch (length) {
        case 2:
            return StatusMessage{buf[0]};
        case 4:
            if (buf[2] == 0x0C) return HeartbeatEcho{};
            return std::monostate{};
        case 6: {
            const std::int32_t code = CardNumberAt(buf + 2);
            if (code == 0) return std::monostate{};
            CardCodeMessage message;
            message.code = code;
            message.stampIsNow = true;
            return message;
        }
        case 11:
            // Mode is byte 0, time bytes 1 to 4, card bytes 7 to 9; the 13-byte form has each two
            // later.
            return TimedCardCode(buf, buf + 7);
        case 13:
            if (buf[1] != 0x0D) return std::monostate{};
            return TimedCardCode(buf + 2, buf + 9);
        default:
            return std::monostate{};
    }
}

// Gives nullptr for characters without a model, so callers must test the result.
const char* ModelNameFor(std::uint8_t statusCharacter) {
    switch (statusCharacter) {
        case '0': return "MX550";
        case '1': return "PV7A";
        case '2': return "PV7B";
        default: return nullptr;
    }
}

}  // namespace cardlink
