#include "receiver.h"

namespace cardlink {

namespace {

struct LengthRule {
    std::size_t expected;  // body bytes after the length byte
    bool lengthCounted;    // the length byte is stored at position 0 and summed
    std::size_t bodyStart;
};

// Replies: L = 0 is a long frame, 2..127 a short frame whose L counts itself.
bool PacketRule(std::uint8_t length, LengthRule& rule) {
    if (length == 0) {
        rule = {kLongBodySize, false, 0};
        return true;
    }
    if (length >= 2 && length <= 127) {
        rule = {static_cast<std::size_t>(length - 1), true, 1};
        return true;
    }
    return false;
}

// Unsolicited messages: five fixed forms. The 12 form carries 13 body bytes, and only the
// heartbeat echo counts its length byte in the sum; its body lands from position 1.
bool EventRule(std::uint8_t length, LengthRule& rule) {
    switch (length) {
        case 2: rule = {2, false, 0}; return true;
        case 4: rule = {3, true, 1}; return true;
        case 6: rule = {6, false, 0}; return true;
        case 11: rule = {11, false, 0}; return true;
        case 12: rule = {13, false, 0}; return true;
        default: return false;
    }
}

}  // namespace

void FrameReceiver::Reset() {
    state_ = ReceiverState::WaitStart;
    expected_ = 0;
}

bool FrameReceiver::BeginBody(std::uint8_t lengthByte, bool packetMode) {
    LengthRule rule{};
    if (!(packetMode ? PacketRule(lengthByte, rule) : EventRule(lengthByte, rule))) return false;
    expected_ = rule.expected;
    sum_ = rule.lengthCounted ? lengthByte : 0;
    // The event-mode echo counts its length byte but stores its body from position 1 without
    // writing position 0; a short reply keeps L at position 0.
    if (packetMode && rule.lengthCounted) buffer_[0] = lengthByte;
    length_ = rule.bodyStart;
    return true;
}

FrameReceiver::FeedResult FrameReceiver::Feed(const std::uint8_t* bytes, std::size_t count,
                                              bool packetMode) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        switch (state_) {
            case ReceiverState::WaitStart:
                if (byte == kStartByte) {
                    startByte_ = kStartByte;
                    endByte_ = kEndByte;
                    state_ = ReceiverState::WaitLength;
                }
                break;
            case ReceiverState::WaitLength:
                if (BeginBody(byte, packetMode)) {
                    state_ = ReceiverState::InBody;
                } else {
                    Reset();
                }
                break;
            case ReceiverState::InBody:
                buffer_[length_++] = byte;
                sum_ = static_cast<std::uint8_t>(sum_ + byte);
                if (--expected_ == 0) {
                    if (sum_ == 0) {
                        state_ = ReceiverState::WaitEnd;
                    } else {
                        Reset();
                    }
                }
                break;
            case ReceiverState::WaitEnd:
                if (byte == endByte_) {
                    Reset();
                    return {true, i + 1};
                }
                Reset();
                break;
        }
    }
    return {false, count};
}

}  // namespace cardlink
