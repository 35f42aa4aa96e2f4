// The transport and every fault switch, seen through the bytes a bare TCP peer receives.

#include <gtest/gtest.h>

#include <QTcpServer>
#include <algorithm>

#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "cardlink/tests/hex.h"
#include "readersim/handlers/handlers.h"
#include "support.h"

using namespace readersim;
using namespace simtest;
using cardlink::BuildShortFrame;

namespace {

const ByteString kLock = BuildShortFrame(cardlink::LockPayload(true));
const ByteString kUnlock = BuildShortFrame(cardlink::LockPayload(false));
const ByteString kCapacity = BuildShortFrame(cardlink::GetCapacityPayload());
// Written out as bytes and not built with the frame helpers, so a mistake in those helpers cannot
// hide in the expected value. The last byte ends the frame and the one before it is the check
// byte.
const ByteString kLockAck = testhex::Bytes("E6 05 00 00 00 FB EB");
const ByteString kCapacityAck = testhex::Bytes("E6 05 00 03 00 F8 EB");
constexpr std::size_t kPageReplySize = 273;

ByteString Page(std::uint16_t page) {
    return BuildShortFrame(cardlink::ReadLogPagePayload(page));
}

// Only the header names the block; the rest is padded with 0xFF to the length a long frame needs.
ByteString Block(std::uint16_t block) {
    ByteString payload = cardlink::CardBlockHeader(block);
    payload.resize(cardlink::kLongPayloadSize, 0xFF);
    return cardlink::BuildLongFrame(payload);
}

// Puts several frames into one buffer, for sending them in one write or for comparing replies that
// arrive back to back.
ByteString Joined(std::initializer_list<ByteString> parts) {
    ByteString all;
    for (const ByteString& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class Transport : public ::testing::Test {
  protected:
    void Start(const QString& fault = {}, std::size_t records = 40) {
        ReaderConfig config = WithRecords(records);
        QString error;
        if (!fault.isEmpty()) {
            ASSERT_TRUE(ApplyFault(config.faults, fault, &error)) << error.toStdString();
        }
        sim_ = StartSimulator(OneReader(config));
        ASSERT_TRUE(peer_.Connect(Reader().Port()));
    }
    SimReader& Reader() { return sim_->Reader(0); }
    std::vector<std::string> Outcomes() {
        std::vector<std::string> names;
        for (const auto& r : Reader().Requests()) names.push_back(OutcomeName(r.outcome));
        return names;
    }
    // Sends a request and waits until the reader has received it.
    void Request(const ByteString& frame) {
        const std::size_t before = Reader().Requests().size();
        peer_.Send(frame);
        ASSERT_TRUE(RunUntil([&] { return Reader().Requests().size() > before; }));
    }
    ByteString ReplyOf(std::size_t size) {
        EXPECT_TRUE(peer_.WaitForBytes(size)) << "got " << testhex::Hex(peer_.Received());
        return peer_.Take(size);
    }
    // For faults that withhold a reply: nothing more may come within a while.
    void ExpectNothingMore(int ms = 300) {
        RunFor(ms);
        EXPECT_TRUE(peer_.Received().empty()) << testhex::Hex(peer_.Received());
    }
    // While the reader refuses, its port stays its own: another listener that asks for it (as
    // one that asks for any free port could be given it) is turned away.
    void ExpectPortHeld() {
        QTcpServer other;
        EXPECT_FALSE(other.listen(QHostAddress::LocalHost, Reader().Port()))
            << "another listener took the port of the reader that refuses";
    }

    std::unique_ptr<Simulator> sim_;
    RawPeer peer_;
};

}  // namespace

TEST_F(Transport, EveryGoodFrameOfAReadIsCarriedOutAndBadOnesIgnored) {
    Start();
    ByteString badChecksum = kUnlock;
    // Flips one bit of the check byte, which is the second to last byte of the frame.
    badChecksum[badChecksum.size() - 2] ^= 0x01;
    ByteString badEnd = kUnlock;
    badEnd.back() = 0xEA;
    // One write holds stray bytes, a spoiled frame, a good one, another spoiled one and a good
    // one, so the reader has to find its place again after each piece it rejects.
    peer_.Send(Joined({testhex::Bytes("00 11 EB"), badChecksum, kLock, badEnd, kCapacity}));
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ReplyOf(kLockAck.size()));
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, CapacityReply({40, 40}), ReplyOf(11));
    // Just the lock and the capacity request count. The unlock with the bad check byte came before
    // the lock and would show up as a third entry.
    ASSERT_EQ(Reader().Requests().size(), 2u);
    EXPECT_EQ(Reader().Requests()[0].request.kind, RequestKind::Lock);
    EXPECT_TRUE(Reader().Device().Locked()) << "the unlock frames were not well-formed";
}

TEST_F(Transport, UnknownCommandsAreRecordedButNotAnswered) {
    Start();
    Request(BuildShortFrame({0x00, 0x55}));
    Request(BuildShortFrame({0x00, 0x0A, 0x00}));  // a page request without its page number
    // A normal request afterwards shows that the connection still works, and that its reply is the
    // first thing sent.
    Request(kLock);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ReplyOf(kLockAck.size()));
    ExpectNothingMore(100);
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"ignored", "ignored", "answered"}));
}

TEST_F(Transport, ANewConnectionReplacesTheOldOne) {
    Start();
    Request(kLock);
    ReplyOf(kLockAck.size());
    RawPeer second;
    ASSERT_TRUE(second.Connect(Reader().Port()));
    // The peer that was connected first is hung up on, and does not merely stop getting replies.
    EXPECT_TRUE(peer_.WaitDisconnected());
    second.Send(kUnlock);
    ASSERT_TRUE(second.WaitForBytes(kLockAck.size()));
    EXPECT_EQ(Reader().ConnectionsAccepted(), 2);
    // Connections are numbered from 1, and the request list carries on across them.
    EXPECT_EQ(Reader().Requests()[0].connection, 1);
    EXPECT_EQ(Reader().Requests()[1].connection, 2);
}

TEST_F(Transport, SilentReaderRecordsButNeitherAnswersNorActs) {
    Start(QStringLiteral("silent"));
    Request(kLock);
    Request(BuildShortFrame({0x00, 0x0C}));
    ExpectNothingMore();
    // An ignored request must leave the device unchanged, unlike one whose reply is merely
    // withheld.
    EXPECT_FALSE(Reader().Device().Locked());
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"ignored", "ignored"}));
}

// Lock and capacity use up the two answers, the heartbeat between them is free, and the unlock is
// the first request ignored. The device therefore stays locked.
TEST_F(Transport, StopAfterAnswersTheFirstRequestsOnly) {
    Start(QStringLiteral("stop-after=2"));
    Request(kLock);
    Request(cardlink::HeartbeatFrame());
    Request(kCapacity);
    Request(kUnlock);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ReplyOf(kLockAck.size()));
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, cardlink::HeartbeatFrame(), ReplyOf(6))
        << "heartbeats do not count";
    ReplyOf(11);
    ExpectNothingMore();
    EXPECT_TRUE(Reader().Device().Locked());
    // Once stopped, the reader is silent to heartbeats as well, though they did not count towards
    // the limit.
    Request(cardlink::HeartbeatFrame());
    ExpectNothingMore(100);
    EXPECT_EQ(Outcomes(),
              (std::vector<std::string>{"answered", "answered", "answered", "ignored", "ignored"}));
}

// Request 0 is answered in full, request 1 triggers the stop, and repeating request 0 shows that
// the stop is lasting and not tied to that number.
TEST_F(Transport, StopAtPageAndStopAtBlock) {
    struct Case {
        const char* fault;
        ByteString before;
        std::size_t replySize;
        ByteString stopping;
    };
    const Case cases[] = {
        {"stop-at-page=1", Page(0), kPageReplySize, Page(1)},
        {"stop-at-block=1", Block(0), 7, Block(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Start(QString::fromLatin1(c.fault));
        Request(c.before);
        ReplyOf(c.replySize);
        Request(c.stopping);
        Request(c.before);  // stopped for good, even for what it answered before
        ExpectNothingMore();
        EXPECT_EQ(Outcomes(), (std::vector<std::string>{"answered", "ignored", "ignored"}));
    }
}

TEST_F(Transport, DelayHoldsEveryReply) {
    Start(QStringLiteral("delay=600"));
    Request(kLock);
    // Request has already seen the frame arrive, so the 200 ms lie well inside the 600 ms delay
    // and the missing reply is due to the fault.
    RunFor(200);
    EXPECT_TRUE(peer_.Received().empty()) << "not yet";
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ReplyOf(kLockAck.size()));
}

// Of three requests the second gets no reply. The other two replies must follow each other
// directly, and the device must be unlocked because only the reply is withheld, not the action.
TEST_F(Transport, DropEveryCarriesOutButWithholdsEveryKthReply) {
    Start(QStringLiteral("drop-every=2"));
    Request(kLock);
    Request(kUnlock);
    Request(kCapacity);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Joined({kLockAck, CapacityReply({40, 40})}),
                        ReplyOf(kLockAck.size() + 11));
    ExpectNothingMore(100);
    EXPECT_FALSE(Reader().Device().Locked()) << "the unanswered unlock was carried out";
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"answered", "unanswered", "answered"}));
}

TEST_F(Transport, ByteByByteSplitsTheReplyIntoSeparateWrites) {
    Start(QStringLiteral("byte-by-byte=5"));
    Request(kCapacity);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, CapacityReply({40, 40}), ReplyOf(11));
    // Not compared with 11, the length of the reply, because TCP may merge neighbouring writes
    // into one read.
    EXPECT_GT(peer_.Reads().size(), 5u) << "the bytes came spread over many reads";
}

TEST_F(Transport, NoiseComesAheadOfEveryReply) {
    Start(QStringLiteral("noise=8"));
    Request(kLock);
    const ByteString bytes = ReplyOf(8 + kLockAck.size());
    // The noise must not contain a start byte, or a receiver would begin a frame inside it.
    EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 8, cardlink::kStartByte), 0);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ByteString(bytes.begin() + 8, bytes.end()));
}

TEST_F(Transport, BadChecksumSpoilsEveryKthReply) {
    Start(QStringLiteral("bad-checksum=2"));
    // All three requests are sent before a reply is taken; the replies wait in the peer's buffer
    // in order, and the second is the spoiled one.
    for (const ByteString& frame : {kLock, kLock, kLock}) Request(frame);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ReplyOf(kLockAck.size()));
    const ByteString spoiled = ReplyOf(kLockAck.size());
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ReplyOf(kLockAck.size()));
    ASSERT_EQ(spoiled.size(), kLockAck.size());
    for (std::size_t i = 0; i < spoiled.size(); ++i) {
        // Only the byte at size - 2 may differ, so a receiver sees a frame of the right shape that
        // fails on its check byte alone.
        const bool checkByte = i == spoiled.size() - 2;
        EXPECT_EQ(spoiled[i] != kLockAck[i], checkByte) << "byte " << i;
    }
}

TEST_F(Transport, CloseMidReplySendsHalfAndHangsUp) {
    Start(QStringLiteral("close-mid-reply=2"));
    Request(kLock);
    ReplyOf(kLockAck.size());
    Request(Page(0));
    EXPECT_TRUE(peer_.WaitDisconnected());
    // The first reply has been taken already, so what is left is half of the page reply: 273 / 2 =
    // 136 bytes.
    EXPECT_EQ(peer_.Received().size(), kPageReplySize / 2);
    EXPECT_EQ(peer_.Received()[0], cardlink::kStartByte);
}

// The log holds 40 records throughout. Only the second reading is raised to 41, in both fields or
// in the one named, and the third must be 40 again, which shows that the log itself was not
// touched.
TEST_F(Transport, CapacityChangeAltersEverySecondReading) {
    struct Case {
        const char* fault;
        CapacityReading second;
    };
    const Case cases[] = {
        {"capacity-change", {.count = 41, .mark = 41}},
        {"capacity-change=mark", {.count = 40, .mark = 41}},
        {"capacity-change=count", {.count = 41, .mark = 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Start(QString::fromLatin1(c.fault));
        for (int i = 0; i < 3; ++i) Request(kCapacity);
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, CapacityReply({40, 40}), ReplyOf(11));
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, CapacityReply(c.second), ReplyOf(11));
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, CapacityReply({40, 40}), ReplyOf(11));
    }
}

TEST_F(Transport, StreamSendsWithoutPauseAndRepliesStillGetThrough) {
    Start(QStringLiteral("stream"));
    ASSERT_TRUE(peer_.WaitForBytes(8 * 1024)) << "unasked bytes keep coming";
    Request(kLock);
    // The reply lies somewhere inside the noise, so it is searched for instead of being taken from
    // the front.
    ASSERT_TRUE(RunUntil([&] {
        const ByteString& got = peer_.Received();
        return std::search(got.begin(), got.end(), kLockAck.begin(), kLockAck.end()) != got.end();
    }));
    const ByteString& got = peer_.Received();
    EXPECT_EQ(std::count(got.begin(), got.end(), cardlink::kStartByte), 1)
        << "the noise never holds a start byte, so the reply is the only frame";
}

TEST_F(Transport, RefuseTurnsConnectionsAwayForAWhile) {
    ReaderConfig config;
    config.faults.refuseMs = 700;
    sim_ = StartSimulator(OneReader(config));
    EXPECT_FALSE(peer_.Connect(Reader().Port()));
    EXPECT_EQ(peer_.LastError(), QAbstractSocket::ConnectionRefusedError);
    ExpectPortHeld();
    EXPECT_TRUE(RunUntil([&] { return peer_.Connect(Reader().Port(), 200); }, 10000));
    peer_.Send(kLock);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ReplyOf(kLockAck.size()));
}

// Every connection is cut after the same time, however often the peer comes back.
TEST_F(Transport, RestartEveryHangsUpEachConnectionAndRefusesForAWhile) {
    Start(QStringLiteral("restart-every=0.3,400"));
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(peer_.WaitDisconnected()) << "round " << round;
        EXPECT_FALSE(peer_.Connect(Reader().Port()));
        EXPECT_EQ(peer_.LastError(), QAbstractSocket::ConnectionRefusedError);
        ExpectPortHeld();
        ASSERT_TRUE(RunUntil([&] { return peer_.Connect(Reader().Port(), 200); }, 10000));
        Request(kCapacity);
        ReplyOf(11);
    }
    EXPECT_EQ(Reader().ConnectionsAccepted(), 4);
}

TEST_F(Transport, RestartAfterHangsUpAndRefusesThenServesAgain) {
    Start(QStringLiteral("restart-after=1,700"));
    Request(kLock);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, kLockAck, ReplyOf(kLockAck.size()));
    ASSERT_TRUE(peer_.WaitDisconnected());
    EXPECT_FALSE(peer_.Connect(Reader().Port()));
    EXPECT_EQ(peer_.LastError(), QAbstractSocket::ConnectionRefusedError);
    ExpectPortHeld();
    EXPECT_TRUE(RunUntil([&] { return peer_.Connect(Reader().Port(), 200); }, 10000));
    Request(kCapacity);
    ReplyOf(11);
    EXPECT_EQ(Reader().ConnectionsAccepted(), 2);
}
