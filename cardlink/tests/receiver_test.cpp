/*
 * Feeds literal reader frames to FrameReceiver and checks what it stores, how many bytes it
 * consumes and which state it ends in. One table holds frames that must complete, and they are run
 * whole, byte by byte and cut in two, so the outcome cannot depend on how the link splits the
 * bytes. A second table holds input that must be dropped without spoiling the next frame. The mode
 * passed to Feed selects the rule for length, body size and checksum. Each test builds its own
 * receiver, and the remaining tests cover what it carries from one call to the next.
 */
#include "cardlink/receiver.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "cardlink/tests/hex.h"

using namespace cardlink;
using testhex::Bytes;

namespace {

// These name the last argument of Feed: true while a reply is awaited, false for the reader's own
// messages.
constexpr bool kPacket = true;
constexpr bool kEvent = false;

// Copies the bytes out of the receiver's buffer. The caller must keep from + count inside that
// buffer, as nothing is checked here.
ByteString Stored(const FrameReceiver& receiver, int from, std::size_t count) {
    return ByteString(receiver.Buffer() + from, receiver.Buffer() + from + count);
}

ByteString Concat(ByteString a, const ByteString& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A short reply of L = payload size + 2 whose body sums to 0 with L.
ByteString ShortReply(std::size_t payloadSize) {
    // The values count up from 1 to at most 126 in the sizes used here, so neither 0xE6 nor 0xEB
    // occurs in the payload and a refused frame cannot restart inside it.
    ByteString payload(payloadSize);
    std::iota(payload.begin(), payload.end(), std::uint8_t{1});
    return BuildShortFrame(payload);
}

// A log-page reply: E6 00, 269 payload bytes with their checksum, EB. The payload holds no
// 0xE6 so that a frame that went wrong cannot restart inside it.
ByteString LongReply() {
    ByteString payload(kLongPayloadSize);
    // The remainder keeps the values at 199 (0xC7) or below. A bare cast of the index would give
    // 0xE6 at index 230.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i % 200);
    return BuildLongFrame(payload);
}

// The wire must hold one complete frame that ends at its last byte: the tests expect everything to
// be consumed and no shorter beginning to complete.
struct CompleteCase {
    std::string name;
    bool packetMode;
    ByteString wire;  // everything fed, the frame last
    // This is not always the length byte: a packet L of 0 gives 270, and an event L of 12 gives
    // 13.
    int frameLength;  // FrameLength when complete
    // It is 1 only for the heartbeat echo, whose body is stored behind position 0.
    int storedFrom;   // where the checked bytes lie in the frame buffer
    ByteString stored;
    // Without this, a failing case would be printed as its raw contents instead of its name.
    friend void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }
};

// The checksum makes the byte sum 0 modulo 256, but the modes differ in what is summed. In packet
// mode L counts: 06+00+08+04+80+6E is 0x100. An event with L = 6 sums its six body bytes alone:
// 00+00+01+E2+40+DD is 0x200. The heartbeat echo is an event that does include L: 04+00+0C+F0 is
// 0x100.
std::vector<CompleteCase> CompleteCases() {
    const ByteString reply127 = ShortReply(125);
    const ByteString longReply = LongReply();
    return {
        {"ShortReplyKeepsLAtPosition0", kPacket, Bytes("E6 07 00 00 01 10 27 C1 EB"), 7, 0,
         Bytes("07 00 00 01 10 27 C1")},
        {"NoiseBeforeStartIsSkipped", kPacket, Bytes("00 EB 12 E6 05 00 03 00 F8 EB"), 5, 0,
         Bytes("05 00 03 00 F8")},
        {"E6InsideBodyIsData", kPacket, Bytes("E6 04 E6 00 16 EB"), 4, 0, Bytes("04 E6 00 16")},
        {"PacketL2HoldsOnlyTheChecksum", kPacket, Bytes("E6 02 FE EB"), 2, 0, Bytes("02 FE")},
        {"PacketL127IsAccepted", kPacket, reply127, 127, 0,
         ByteString(reply127.begin() + 1, reply127.end() - 1)},
        {"PacketL0TakesExactly270BodyBytesFromPosition0", kPacket, longReply, 270, 0,
         ByteString(longReply.begin() + 2, longReply.end() - 1)},
        {"PacketL6TakesFiveBytesSummedWithL", kPacket, Bytes("E6 06 00 08 04 80 6E EB"), 6, 0,
         Bytes("06 00 08 04 80 6E")},
        {"EventStatusFrame", kEvent, Bytes("E6 02 43 BD EB"), 2, 0, Bytes("43 BD")},
        {"EventHeartbeatEchoStoresBodyFromPosition1", kEvent, Bytes("E6 04 00 0C F0 EB"), 4, 1,
         Bytes("00 0C F0")},
        {"EventL6TakesSixBytesSummingAlone", kEvent, Bytes("E6 06 00 00 01 E2 40 DD EB"), 6, 0,
         Bytes("00 00 01 E2 40 DD")},
        {"EventL11CardCode", kEvent, Bytes("E6 0B 83 34 54 9A FA 00 00 01 E2 40 3E EB"), 11, 0,
         Bytes("83 34 54 9A FA 00 00 01 E2 40 3E")},
        {"EventL12Takes13BodyBytes", kEvent,
         Bytes("E6 0C 00 0D 03 34 54 9A FA 00 00 01 E2 40 B1 EB"), 13, 0,
         Bytes("00 0D 03 34 54 9A FA 00 00 01 E2 40 B1")},
        {"EventNoiseAndStrayEndBytesBeforeStart", kEvent, Bytes("EB EB 41 E6 02 47 B9 EB"), 2, 0,
         Bytes("47 B9")},
    };
}

class ReceiverCompletes : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(ReceiverCompletes, InOneRead) {
    const auto& c = GetParam();
    FrameReceiver receiver;
    const auto result = receiver.Feed(c.wire.data(), c.wire.size(), c.packetMode);
    EXPECT_TRUE(result.completed);
    // The count takes in the noise before the start byte and the end byte too.
    EXPECT_EQ(result.consumed, c.wire.size());
    EXPECT_EQ(receiver.State(), ReceiverState::WaitStart);
    EXPECT_EQ(receiver.Length(), c.frameLength);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, c.stored,
                        Stored(receiver, c.storedFrom, c.stored.size()));
}

TEST_P(ReceiverCompletes, OneByteAtATime) {
    const auto& c = GetParam();
    FrameReceiver receiver;
    for (std::size_t i = 0; i < c.wire.size(); ++i) {
        const auto result = receiver.Feed(&c.wire[i], 1, c.packetMode);
        EXPECT_EQ(result.consumed, 1u);
        // Completion must come with the end byte itself, neither at the checksum before it nor one
        // call later.
        ASSERT_EQ(result.completed, i + 1 == c.wire.size()) << "at byte " << i;
    }
    EXPECT_EQ(receiver.Length(), c.frameLength);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, c.stored,
                        Stored(receiver, c.storedFrom, c.stored.size()));
}

TEST_P(ReceiverCompletes, SplitIntoTwoReadsAtEveryPoint) {
    const auto& c = GetParam();
    // Both parts hold at least one byte, so the cuts fall inside the noise, between start and
    // length, and just before the end byte as well. A fresh receiver for each cut keeps the runs
    // independent.
    for (std::size_t split = 1; split < c.wire.size(); ++split) {
        FrameReceiver receiver;
        const auto first = receiver.Feed(c.wire.data(), split, c.packetMode);
        ASSERT_FALSE(first.completed) << "split at " << split;
        const auto second =
            receiver.Feed(c.wire.data() + split, c.wire.size() - split, c.packetMode);
        ASSERT_TRUE(second.completed) << "split at " << split;
        ASSERT_EQ(receiver.Length(), c.frameLength) << "split at " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ReceiverCompletes, ::testing::ValuesIn(CompleteCases()),
                         [](const auto& info) { return info.param.name; });

// The wire must be long enough for the receiver to refuse it, because the test expects WaitStart
// once all of it has been fed.
struct AbortCase {
    std::string name;
    bool packetMode;
    ByteString wire;
    friend void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }
};

// In several rows a misread would complete a frame, so the test would notice it. If the wrong end
// byte E6 were taken as a start, the bytes behind it would form a valid frame, and the same goes
// for the second E6 in E6 E6 02 FE EB.
std::vector<AbortCase> AbortCases() {
    ByteString reply128 = ShortReply(126);
    // The sum is right, 01+FF being 0x100, so only the length can be the reason for refusal.
    ByteString packetL1 = Bytes("E6 01 FF EB");
    // The same bytes complete in packet mode; as an event, L = 0 has no meaning.
    ByteString eventLong = LongReply();
    return {
        {"WrongEndByteE6DoesNotStartANewFrame", kPacket,
         Bytes("E6 05 00 03 00 F8 E6 05 00 03 00 F8 EB")},
        {"WrongChecksum", kPacket, Bytes("E6 05 00 03 00 F7 EB")},
        {"PacketL1", kPacket, packetL1},
        {"PacketL128", kPacket, reply128},
        {"PacketLengthByteE6IsNotAStart", kPacket, Bytes("E6 E6 02 FE EB")},
        {"EventFormInPacketMode", kPacket, Bytes("E6 06 00 00 01 E2 40 DD EB")},
        {"PacketFormInEventMode", kEvent, Bytes("E6 06 00 08 04 80 6E EB")},
        {"EventL0", kEvent, eventLong},
        {"EventL3", kEvent, Bytes("E6 03 01 FF 00 EB")},
        {"EventL5", kEvent, Bytes("E6 05 00 03 00 F8 EB")},
        {"EventWrongEndByteE6", kEvent, Bytes("E6 02 43 BD E6 02 43 BD EB")},
    };
}

class ReceiverAborts : public ::testing::TestWithParam<AbortCase> {};

TEST_P(ReceiverAborts, CompletesNothingAndRecoversForTheNextFrame) {
    const auto& c = GetParam();
    FrameReceiver receiver;
    const auto result = receiver.Feed(c.wire.data(), c.wire.size(), c.packetMode);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(receiver.State(), ReceiverState::WaitStart);

    // The smallest valid frame of each mode: 02+FE sums to 0x100 with L, and 47+B9 does so without
    // it.
    const ByteString next = c.packetMode ? Bytes("E6 02 FE EB") : Bytes("E6 02 47 B9 EB");
    EXPECT_TRUE(receiver.Feed(next.data(), next.size(), c.packetMode).completed);
    EXPECT_EQ(receiver.Length(), 2);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReceiverAborts, ::testing::ValuesIn(AbortCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Receiver, TwoFramesInOneReadStopAfterTheFirst) {
    const ByteString first = Bytes("E6 05 00 03 00 F8 EB");
    const ByteString wire = Concat(first, Bytes("E6 07 00 00 01 10 27 C1 EB"));
    FrameReceiver receiver;

    const auto result = receiver.Feed(wire.data(), wire.size(), kPacket);

    EXPECT_TRUE(result.completed);
    // The caller learns from consumed where the second frame begins and must feed the rest itself.
    // Stopping here keeps the first frame in the buffer until it has been used.
    EXPECT_EQ(result.consumed, first.size());
    EXPECT_EQ(receiver.Length(), 5);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("05 00 03 00 F8"), Stored(receiver, 0, 5));
}

TEST(Receiver, LongReplyWithWrongSumAbortsAtItsLastBodyByte) {
    ByteString wire = LongReply();
    wire[wire.size() - 2] ^= 0x01;  // the checksum
    FrameReceiver receiver;

    // Start, length and 269 body bytes: still collecting.
    const std::size_t beforeLast = 2 + kLongPayloadSize;
    // beforeLast is 2 + 269 = 271, so indexes 0 to 270 go in and the altered checksum at index 271
    // is left for the next call.
    receiver.Feed(wire.data(), beforeLast, kPacket);
    EXPECT_EQ(receiver.State(), ReceiverState::InBody);
    // The 270th body byte makes the sum wrong: aborted there, not at the end byte.
    EXPECT_FALSE(receiver.Feed(&wire[beforeLast], 1, kPacket).completed);
    EXPECT_EQ(receiver.State(), ReceiverState::WaitStart);
    // The end byte is noise, and a reply right behind it is read normally.
    const ByteString rest = Concat(ByteString{kEndByte}, Bytes("E6 05 00 03 00 F8 EB"));
    const auto result = receiver.Feed(rest.data(), rest.size(), kPacket);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(receiver.Length(), 5);
}

TEST(Receiver, RuleIsChosenByTheModeWhenTheLengthByteArrives) {
    const ByteString wire = Bytes("E6 06 00 00 01 E2 40 DD EB");
    FrameReceiver receiver;
    // These two bytes are the start and the length. Under the packet rule the frame would fail:
    // 06+00+00+01+E2+40 is 0x129, not 0 modulo 256.
    receiver.Feed(wire.data(), 2, kEvent);
    // A request went out meanwhile without resetting; the event rule still holds.
    const auto result = receiver.Feed(wire.data() + 2, wire.size() - 2, kPacket);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(receiver.Length(), 6);
}

TEST(Receiver, ResetDiscardsAHalfReceivedFrame) {
    const ByteString wire = Bytes("E6 07 00 00 01 10 27 C1 EB");
    FrameReceiver receiver;
    receiver.Feed(wire.data(), 4, kPacket);
    receiver.Reset();
    EXPECT_EQ(receiver.State(), ReceiverState::WaitStart);
    // The remaining bytes would finish the frame if Reset had kept its first half. They contain no
    // 0xE6, so nothing new can start in them.
    EXPECT_FALSE(receiver.Feed(wire.data() + 4, wire.size() - 4, kPacket).completed);
}

TEST(Receiver, CompletedFrameStaysUntilAnotherFrameArrives) {
    FrameReceiver receiver;
    const ByteString reply = Bytes("E6 07 00 00 01 10 27 C1 EB");
    receiver.Feed(reply.data(), reply.size(), kPacket);
    // No start byte is among these, so the receiver stays in WaitStart and must leave both length
    // and buffer alone.
    const ByteString noise = Bytes("00 11 EB");
    receiver.Feed(noise.data(), noise.size(), kPacket);
    EXPECT_EQ(receiver.Length(), 7);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("07 00 00 01 10 27 C1"), Stored(receiver, 0, 7));
}

}  // namespace
