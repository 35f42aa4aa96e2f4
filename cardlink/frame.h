#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace cardlink {

inline constexpr std::uint8_t kStartByte = 0xE6;
inline constexpr std::uint8_t kEndByte = 0xEB;
// A long frame carries a zero length byte and always 270 body bytes: 269 payload bytes and C.
inline constexpr std::size_t kLongBodySize = 270;
inline constexpr std::size_t kLongPayloadSize = kLongBodySize - 1;
// Frames are assembled in, and received into, buffers of this size.
inline constexpr std::size_t kFrameBufferSize = 2048;
inline constexpr std::size_t kMaxLongPayload = kFrameBufferSize - 4;

// The byte that makes `seed` plus the sum of `bytes` come to 0 modulo 256.
std::uint8_t ChecksumFor(const std::uint8_t* bytes, std::size_t count, std::uint8_t seed = 0);

// E6, L = n + 2 (mod 256), payload, C, EB, where C balances L and the payload.
ByteString BuildShortFrame(const ByteString& payload);

// E6, 00, payload, C, EB, where C balances the payload alone. At most kMaxLongPayload bytes
// of the payload are used.
ByteString BuildLongFrame(const std::uint8_t* payload, std::size_t count);
inline ByteString BuildLongFrame(const ByteString& payload) {
    return BuildLongFrame(payload.data(), payload.size());
}

// Completes a prebuilt frame whose start and end bytes are in place: sets the length byte to
// the frame's size less 2 and the checksum byte (second to last) so that bytes 1 to size-2
// sum to 0 modulo 256. Frames shorter than 4 bytes are left alone.
void FillFrame(ByteString& frame);

}  // namespace cardlink
