/*
 * Checks built frames byte for byte against frames written out in hex. One table of payloads with
 * their whole frames is run twice: through the short-frame builder, and through the routine that
 * completes a buffer in place. Single tests then cover the heartbeat template, the long layout
 * with its zero length byte, and the cap on a frame's size.
 */
#include "cardlink/frame.h"

#include <gtest/gtest.h>

#include "cardlink/commands.h"
#include "cardlink/tests/hex.h"

using namespace cardlink;
using testhex::Bytes;

namespace {

struct WorkedFrame {
    const char* name;
    ByteString payload;  // from the request builders
    const char* frame;
    friend void PrintTo(const WorkedFrame& f, std::ostream* os) { *os << f.name; }
};

// The rule behind the short frames, on the Lock row: L is the frame's size less 2, and L, payload
// and checksum add up to 0 modulo 256. 07 + 01 + 10 + 27 = 3F, and 100 - 3F = C1. Numbers go low
// byte first, so 0x0123 is sent as 23 01.
const WorkedFrame kWorkedFrames[] = {
    {"Lock", LockPayload(true), "E6 07 00 00 01 10 27 C1 EB"},
    {"Unlock", LockPayload(false), "E6 07 00 00 00 10 27 C2 EB"},
    {"GetCapacity", GetCapacityPayload(), "E6 05 00 03 00 F8 EB"},
    {"SetOptionsHarvest", SetOptionsPayload(kHarvestOptions), "E6 06 00 08 04 80 6E EB"},
    {"SetOptionsLoader", SetOptionsPayload(kLoaderOptions), "E6 06 00 08 04 00 EE EB"},
    {"ReadLogPage0123", ReadLogPagePayload(0x0123), "E6 07 00 0A 00 23 01 CB EB"},
    {"ClearLogMark0100", ClearLogPayload(0x0100), "E6 07 00 05 00 00 01 F3 EB"},
    {"Heartbeat", Bytes("00 0C"), "E6 04 00 0C F0 EB"},
    {"SetClockFriday20240517", Bytes("00 02 30 45 13 06 17 05 24"),
     "E6 0B 00 02 30 45 13 06 17 05 24 25 EB"},
};

class WorkedFrameTest : public ::testing::TestWithParam<WorkedFrame> {};

TEST_P(WorkedFrameTest, ShortFrameRuleGivesTheWorkedFrame) {
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes(GetParam().frame),
                        BuildShortFrame(GetParam().payload));
}

TEST_P(WorkedFrameTest, FillFrameCompletesTheFrameFromZeroLengthAndChecksum) {
    const ByteString expected = Bytes(GetParam().frame);
    ByteString frame = expected;
    // Both bytes that FillFrame has to work out are wiped, so the expected values can't simply
    // survive from the copy.
    frame[1] = 0;
    frame[frame.size() - 2] = 0;
    FillFrame(frame);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, expected, frame);
}

INSTANTIATE_TEST_SUITE_P(Requests, WorkedFrameTest, ::testing::ValuesIn(kWorkedFrames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Frame, HeartbeatFrameIsFilledFromItsTemplate) {
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("E6 04 00 0C F0 EB"), HeartbeatFrame());
}

TEST(Frame, EmptyCardBlockIsA273ByteLongFrameWithChecksumFE) {
    ByteString payload = CardBlockHeader(0);
    payload.resize(kLongPayloadSize, 0xFF);

    const ByteString frame = BuildLongFrame(payload);

    ByteString expected = Bytes("E6 00 00 09 01 00 00");
    // 5 + 264 payload bytes and 4 of framing make 273. Modulo 256 the 264 bytes of FF count as -8,
    // so the sum is 09 + 01 - 8 = 2 and the checksum FE.
    expected.insert(expected.end(), 264, 0xFF);
    expected.push_back(0xFE);
    expected.push_back(0xEB);
    ASSERT_EQ(expected.size(), 273u);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, expected, frame);
}

TEST(Frame, LongFrameChecksumLeavesOutTheLengthByte) {
    // A payload whose sum is already 0 gets checksum 0; a short frame's L would have counted.
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("E6 00 01 FF 00 EB"),
                        BuildLongFrame(Bytes("01 FF")));
}

TEST(Frame, LongFramePayloadIsCappedByTheFrameBuffer) {
    // With its 4 framing bytes this payload would need 2052 bytes; the last four are cut off and
    // the checksum covers only the 2044 kept.
    const ByteString payload(kFrameBufferSize, 0x01);
    const ByteString frame = BuildLongFrame(payload);
    ASSERT_EQ(frame.size(), kFrameBufferSize);
    // 2044 bytes of 01 sum to 0xFC.
    EXPECT_EQ(frame[frame.size() - 2], 0x04);
    EXPECT_EQ(frame.back(), kEndByte);
}

}  // namespace
