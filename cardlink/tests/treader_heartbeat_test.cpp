// The idle-link heartbeat: sent from a Poll that finds no data when the minute of the hour has
// changed since the last activity, and never while a reply is awaited.

#include <gtest/gtest.h>

#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "cardlink/tests/treader_peer.h"

using namespace cardlink;
using testcal::At;
using testhex::Bytes;

namespace {

class Heartbeat : public testpeer::PeerTest {
  protected:
    static ByteString Repeated(const ByteString& frame, int times) {
        ByteString all;
        for (int i = 0; i < times; ++i) all.insert(all.end(), frame.begin(), frame.end());
        return all;
    }
    void PollAt(TDateTime now) {
        SetNow(now);
        reader_->Poll();
    }

    const ByteString heartbeat_ = Bytes("E6 04 00 0C F0 EB");
};

TEST_F(Heartbeat, GoesOutOncePerMinuteChangeFromAnIdlePoll) {
    PollAt(At(2024, 5, 17, 13, 45, 59, 999));
    PollAt(At(2024, 5, 17, 13, 46, 0));  // sends
    PollAt(At(2024, 5, 17, 13, 46, 59));
    PollAt(At(2024, 5, 17, 13, 48, 5));  // sends
    PollAt(At(2024, 5, 17, 13, 48, 6));
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Repeated(heartbeat_, 2), PeerReceivesAll());
}

TEST_F(Heartbeat, ComparesMinuteNumbersNotElapsedTime) {
    // An hour later, in the same minute of the hour: no heartbeat.
    PollAt(At(2024, 5, 17, 14, 45, 10));
    PollAt(At(2024, 5, 17, 14, 46, 0));  // sends
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, heartbeat_, PeerReceivesAll());
}

// Mended: a heartbeat sent while a reply is awaited brought an echo that was taken for the reply.
TEST_F(Heartbeat, NeverGoesOutWhileAReplyIsAwaited) {
    // The minute has changed when the request goes out, and again while its reply is awaited.
    SetNow(At(2024, 5, 17, 13, 46, 10));
    reader_->SendPacket(ReadLogPagePayload(0x0123));
    PollAt(At(2024, 5, 17, 13, 46, 20));
    PollAt(At(2024, 5, 17, 13, 47, 0));
    PollAt(At(2024, 5, 17, 13, 47, 30));
    EXPECT_TRUE(reader_->PktMode());
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("E6 07 00 0A 00 23 01 CB EB"), PeerReceives(9));

    ByteString page(kLongPayloadSize, 0x00);
    PeerSendsAndReaderPolls(BuildLongFrame(page));
    ASSERT_TRUE(reader_->PktGood());
    // The reply was activity at 13:47:30; idle again a minute later, the heartbeat goes out.
    PollAt(At(2024, 5, 17, 13, 48, 0));
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, heartbeat_, PeerReceivesAll());
}

TEST_F(Heartbeat, NotWhileABlockReplyIsAwaited) {
    SetNow(At(2024, 5, 17, 13, 46, 10));
    std::array<std::uint8_t, kFrameBufferSize> data{};
    reader_->SendBlock(data, kLongPayloadSize);
    PollAt(At(2024, 5, 17, 13, 47, 0));
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, BuildLongFrame(data.data(), kLongPayloadSize),
                        PeerReceivesAll());
}

TEST_F(Heartbeat, GoesOutAgainAfterAnExchangeTimedOut) {
    reader_->SendPacket(GetCapacityPayload(), 50);
    WaitForExchangeEnd(5000);
    ASSERT_TRUE(reader_->PktTimeout());
    PollAt(At(2024, 5, 17, 13, 46, 0));
    EXPECT_PRED_FORMAT2(
        testhex::BytesEqual,
        [&] {
            ByteString expected = Bytes("E6 05 00 03 00 F8 EB");
            expected.insert(expected.end(), heartbeat_.begin(), heartbeat_.end());
            return expected;
        }(),
        PeerReceivesAll());
}

}  // namespace
