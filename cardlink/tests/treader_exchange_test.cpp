// Request and reply exchanges of TReader against a peer on 127.0.0.1.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "cardlink/tests/treader_peer.h"

using namespace cardlink;
using testhex::Bytes;

namespace {

class Exchange : public testpeer::PeerTest {};

const ByteString kCapacityRequest = Bytes("E6 05 00 03 00 F8 EB");
// Log mark 0x1234, 0x0321 records.
const ByteString kCapacityReply = BuildShortFrame(Bytes("00 03 00 34 12 21 03 00"));

TEST_F(Exchange, ReplySetsPktGoodAndStaysInTheFrameBuffer) {
    // Timers fire only while events are processed, and none are before the reply is read.
    reader_->SendPacket(GetCapacityPayload(), 50);
    EXPECT_TRUE(reader_->PktMode());
    EXPECT_FALSE(reader_->PktGood());
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kCapacityRequest, PeerReceives(7));

    PeerSendsAndReaderPolls(kCapacityReply);

    EXPECT_TRUE(reader_->PktGood());
    EXPECT_FALSE(reader_->PktMode());
    EXPECT_FALSE(reader_->PktTimeout());
    EXPECT_EQ(reader_->FrameLength(), 10);
    EXPECT_EQ(reader_->ReplyWord(4), 0x1234);
    EXPECT_EQ(reader_->ReplyWord(6), 0x0321);
    // The completed exchange does not time out later.
    testpeer::ProcessEventsFor(200);
    EXPECT_FALSE(reader_->PktTimeout());
}

// The one wait for the full default time-out.
TEST_F(Exchange, SilenceEndsTheExchangeByTimeOutAfter3000Ms) {
    QElapsedTimer clock;
    clock.start();
    reader_->SendLock(true);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("E6 07 00 00 01 10 27 C1 EB"), PeerReceives(9));

    WaitForExchangeEnd(15000);

    EXPECT_TRUE(reader_->PktTimeout());
    EXPECT_FALSE(reader_->PktMode());
    EXPECT_FALSE(reader_->PktGood());
    EXPECT_GE(clock.elapsed(), 2500);  // a lower bound only: timers never fire early by 500 ms
    // A reply after the time-out does not complete the exchange.
    PeerSendsAndReaderPolls(kCapacityReply);
    EXPECT_FALSE(reader_->PktGood());
}

TEST_F(Exchange, TimeOutBelowOneMeansTheDefault) {
    reader_->SendPacket(GetCapacityPayload(), 0);
    testpeer::ProcessEventsFor(300);
    EXPECT_TRUE(reader_->PktMode());
    EXPECT_FALSE(reader_->PktTimeout());
    PeerSendsAndReaderPolls(kCapacityReply);
    EXPECT_TRUE(reader_->PktGood());
}

TEST_F(Exchange, ReplyAfterTheTimeOutIsReadAsAMessage) {
    reader_->SendPacket(GetCapacityPayload(), 50);
    WaitForExchangeEnd(5000);
    ASSERT_TRUE(reader_->PktTimeout());

    // A reply-shaped frame has no message length: ignored.
    PeerSendsAndReaderPolls(kCapacityReply);
    EXPECT_FALSE(reader_->PktGood());
    EXPECT_EQ(reader_->ReplyWord(4), 0);
    // A status answer is a message.
    PeerSendsAndReaderPolls("E6 02 47 B9 EB");
    EXPECT_TRUE(reader_->StatusAnswered());
    EXPECT_FALSE(reader_->PktGood());
    EXPECT_TRUE(reader_->PktTimeout());
}

TEST_F(Exchange, InputWaitingBeforeASendIsDrainedUnread) {
    // A stale reply and a status answer, already waiting when the request goes out.
    ByteString stale = BuildShortFrame(Bytes("00 03 00 AA BB CC DD 00"));
    const ByteString status = Bytes("E6 02 47 B9 EB");
    stale.insert(stale.end(), status.begin(), status.end());
    PeerSends(stale);
    reader_->WaitForActivity(2000);

    reader_->SendPacket(GetCapacityPayload());
    for (int i = 0; i < 3; ++i) {
        reader_->WaitForActivity(20);
        reader_->Poll();
    }
    EXPECT_TRUE(reader_->PktMode());
    EXPECT_FALSE(reader_->PktGood());
    EXPECT_FALSE(reader_->StatusAnswered());

    PeerSendsAndReaderPolls(kCapacityReply);
    EXPECT_TRUE(reader_->PktGood());
    EXPECT_EQ(reader_->ReplyWord(4), 0x1234);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kCapacityRequest, PeerReceivesAll());
}

TEST_F(Exchange, SendDiscardsAHalfReceivedFrame) {
    const ByteString reply = Bytes("E6 07 00 00 01 10 27 C1 EB");
    reader_->SendLock(true);
    PeerSendsAndReaderPolls(ByteString(reply.begin(), reply.begin() + 4));
    ASSERT_FALSE(reader_->PktGood());

    reader_->SendLock(true);
    PeerSendsAndReaderPolls(ByteString(reply.begin() + 4, reply.end()));
    EXPECT_FALSE(reader_->PktGood());

    PeerSendsAndReaderPolls(reply);
    EXPECT_TRUE(reader_->PktGood());
}

// An exchange whose reply is not read; a capacity reading waits for its own form.
TEST_F(Exchange, HeartbeatEchoInPacketModeCompletesTheExchange) {
    reader_->SetBackout(true);
    reader_->SendPacket(SetOptionsPayload(kHarvestOptions));
    PeerSendsAndReaderPolls("E6 04 00 0C F0 EB");
    EXPECT_TRUE(reader_->PktGood());
    EXPECT_TRUE(reader_->Backout());
}

TEST_F(Exchange, SendBlockSendsTheLongFrameAndAwaitsAReply) {
    std::array<std::uint8_t, kFrameBufferSize> data{};
    data.fill(0xEE);  // beyond the used length: must not go out
    const ByteString header = CardBlockHeader(0x0102);
    std::copy(header.begin(), header.end(), data.begin());
    std::fill(data.begin() + 5, data.begin() + 5 + 264, 0x5A);
    ByteString payload(data.begin(), data.begin() + kLongPayloadSize);

    reader_->SendBlock(data, kLongPayloadSize);

    EXPECT_TRUE(reader_->PktMode());
    const ByteString frame = PeerReceives(kLongPayloadSize + 4);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, BuildLongFrame(payload), frame);
    EXPECT_EQ(frame[2], 0x00);
    EXPECT_EQ(frame[5], 0x02);  // block number low byte first
    EXPECT_EQ(frame[6], 0x01);

    PeerSendsAndReaderPolls(BuildShortFrame(Bytes("00 09 01 02 01")));
    EXPECT_TRUE(reader_->PktGood());
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, ByteString{}, PeerReceivesAll());
}

TEST_F(Exchange, SetClockWithoutLockSendsTheClockPacketAloneUnderTheOffsetRule) {
    reader_->SetClockPayloadRule(ClockRule::ComputerTimeWithOffset);
    reader_->SetOffset(1.5);
    reader_->SetAhead(true);

    reader_->SetClock(false);

    EXPECT_TRUE(reader_->PktMode());
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, BuildShortFrame(Bytes("00 02 30 45 01 07 18 05 24")),
                        PeerReceivesAll());
}

TEST_F(Exchange, PollWithEnableOffLeavesWaitingInputAlone) {
    SetNow(testcal::At(2024, 5, 17, 13, 47));  // a heartbeat would be due
    PeerSends("E6 02 47 B9 EB");
    reader_->WaitForActivity(2000);
    reader_->SetEnable(false);
    reader_->Poll();
    EXPECT_FALSE(reader_->StatusAnswered());

    reader_->SetEnable(true);
    reader_->Poll();
    EXPECT_TRUE(reader_->StatusAnswered());
    // The read was activity: no heartbeat this minute.
    reader_->Poll();
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, ByteString{}, PeerReceivesAll());
}

// A reader that never stops talking: the drain gives up and the request goes out all the same.
TEST_F(Exchange, SendGoesOutWhileThePeerStreamsWithoutPause) {
    const int peerSocket = static_cast<int>(peer_->socketDescriptor());
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        const std::vector<std::uint8_t> chunk(16384, 0x55);
        while (!stop) {
            if (::send(peerSocket, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                pollfd p{peerSocket, POLLOUT, 0};
                ::poll(&p, 1, 10);
            }
        }
    });

    reader_->SendPacket(GetCapacityPayload());
    stop = true;
    streamer.join();

    EXPECT_TRUE(reader_->PktMode());
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kCapacityRequest, PeerReceives(7));
}

TEST_F(Exchange, DestroyingTheReaderMidExchangeClosesTheLink) {
    reader_->SendPacket(GetCapacityPayload(), 50);
    reader_.reset();
    testpeer::ProcessEventsFor(200);
    EXPECT_TRUE(peer_->state() == QAbstractSocket::UnconnectedState ||
                peer_->waitForDisconnected(3000));
}

TEST_F(Exchange, WaitForActivityReturnsWhenInputArrives) {
    reader_->SendPacket(GetCapacityPayload());
    const int peerSocket = static_cast<int>(peer_->socketDescriptor());
    // Written from another thread while this one waits, so that only the link can wake it.
    std::thread replier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::send(peerSocket, kCapacityReply.data(), kCapacityReply.size(), MSG_NOSIGNAL);
    });
    QElapsedTimer clock;
    clock.start();
    reader_->WaitForActivity(10000);
    const qint64 waited = clock.elapsed();
    replier.join();

    EXPECT_LT(waited, 8000);
    reader_->Poll();
    EXPECT_TRUE(reader_->PktGood());
}

TEST_F(Exchange, WaitForActivityWaitsOutItsTimeOnAClosedLink) {
    peer_->close();
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 10; ++i) reader_->WaitForActivity(100);
    // Returning at once on the closed link would make every wait loop spin. A stray event may
    // end a wait early; most must run their time.
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_TRUE(reader_->Connected());
}

}  // namespace
