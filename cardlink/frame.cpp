/*
 * Builds the frames exchanged with a reader and computes their checksum. Short and long frames
 * differ in the length byte and in whether the checksum covers it. FillFrame instead completes a
 * buffer laid out beforehand.
 */
#include "frame.h"

#include <algorithm>

namespace cardlink {

std::uint8_t ChecksumFor(const std::uint8_t* bytes, std::size_t count, std::uint8_t seed) {
    std::uint8_t sum = seed;
    for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    // A sum of 0 gives 0x100, which the cast turns into 0.
    return static_cast<std::uint8_t>(0x100 - sum);
}

ByteString BuildShortFrame(const ByteString& payload) {
    const auto length = static_cast<std::uint8_t>(payload.size() + 2);
    ByteString frame;
    frame.reserve(payload.size() + 4);
    frame.push_back(kStartByte);
    frame.push_back(length);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Seeding with the length counts it without copying it next to the payload.
    frame.push_back(ChecksumFor(payload.data(), payload.size(), length));
    frame.push_back(kEndByte);
    return frame;
}

ByteString BuildLongFrame(const std::uint8_t* payload, std::size_t count) {
    // The payload is cut at the maximum but not padded up to 269 bytes.
    count = std::min(count, kMaxLongPayload);
    ByteString frame;
    frame.reserve(count + 4);
    frame.push_back(kStartByte);
    frame.push_back(0x00);
    frame.insert(frame.end(), payload, payload + count);
    frame.push_back(ChecksumFor(payload, count));
    frame.push_back(kEndByte);
    return frame;
}

void FillFrame(ByteString& frame) {
    if (frame.size() < 4) return;
    const std::size_t checksumAt = frame.size() - 2;
    frame[1] = static_cast<std::uint8_t>(frame.size() - 2);
    frame[checksumAt] = 0;
    frame[checksumAt] = ChecksumFor(frame.data() + 1, checksumAt - 1);
}

}  // namespace cardlink
