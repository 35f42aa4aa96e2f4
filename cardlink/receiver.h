#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame.h"

namespace cardlink {

enum class ReceiverState { WaitStart, WaitLength, InBody, WaitEnd };

// Cuts frames out of a byte stream, one read at a time, keeping its state between reads.
// The rule set for a frame (reply or unsolicited message) is picked by the mode in force when
// its length byte arrives. The received bytes land in Buffer() at fixed positions, and stay
// there after the frame completes until the bytes of a later frame overwrite them.
class FrameReceiver {
public:
    struct FeedResult {
        bool completed = false;  // a frame's end byte was the last byte consumed
        std::size_t consumed = 0;
    };

    // Runs bytes through the state machine until a frame completes or the bytes run out.
    // `packetMode` is true while a reply is awaited. After a completed frame the state is
    // WaitStart again; what the caller does with the remaining bytes is its own business.
    FeedResult Feed(const std::uint8_t* bytes, std::size_t count, bool packetMode);

    // Abandons any half-received frame.
    void Reset();

    ReceiverState State() const { return state_; }
    const std::uint8_t* Buffer() const { return buffer_.data(); }
    int Length() const { return static_cast<int>(length_); }

private:
    bool BeginBody(std::uint8_t lengthByte, bool packetMode);

    ReceiverState state_ = ReceiverState::WaitStart;
    std::uint8_t startByte_ = kStartByte;
    std::uint8_t endByte_ = kEndByte;
    std::size_t expected_ = 0;
    std::size_t length_ = 0;
    std::uint8_t sum_ = 0;
    std::array<std::uint8_t, kFrameBufferSize> buffer_{};
};

}  // namespace cardlink
