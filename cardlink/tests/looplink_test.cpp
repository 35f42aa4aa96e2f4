// A link core on the thread's event loop, against a peer the test plays on 127.0.0.1: connects,
// replies as values (the frame, a time-out, a lost connection), a wait cut short, and what a
// batch link and a watch's link do with what the reader says between exchanges.
#include "cardlink/looplink.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <optional>

#include "cardlink/commands.h"
#include "cardlink/tests/closed_port.h"
#include "cardlink/tests/hex.h"

namespace cardlink {
namespace {

using testhex::Bytes;
using testhex::Hex;

constexpr const char* kCapacityReply = "E6 0A 00 03 00 34 12 21 03 00 89 EB";
constexpr const char* kCard11 = "E6 0B 83 34 54 9A FA 00 00 01 E2 40 3E EB";

// Runs the loop until `done` holds or `ms` have passed.
template <typename Done>
bool RunUntil(Done done, int ms = 2000) {
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(ms);
    while (!done() && guard.isActive()) loop.processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

class LoopLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0)); }

    // A link of the given kind, connected to the test's peer.
    std::unique_ptr<LoopLink> Connected(bool alwaysListening) {
        LoopLink::Settings settings;
        settings.alwaysListening = alwaysListening;
        settings.core.hearEverything = alwaysListening;
        settings.core.id = 1;
        auto link = std::make_unique<LoopLink>(loop_, settings);
        std::optional<bool> connected;
        link->Connect(QStringLiteral("127.0.0.1"), QString::number(server_.serverPort()),
                      [&connected](bool ok) { connected = ok; });
        EXPECT_TRUE(RunUntil([&] { return connected.has_value() && server_.hasPendingConnections(); }));
        EXPECT_TRUE(connected.value_or(false));
        peer_ = server_.nextPendingConnection();
        return link;
    }

    void PeerSends(const char* hex) {
        const ByteString bytes = Bytes(hex);
        peer_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
        peer_->flush();
    }
    // Sends `request` and waits for its end.
    std::optional<Reply> Exchange(LoopLink& link, const LinkRequest& request,
                                  const std::function<void()>& meanwhile = {}) {
        std::optional<Reply> reply;
        link.Send(request);
        link.AwaitReply([&reply](Reply r) { reply = std::move(r); });
        if (meanwhile) {
            RunUntil([&] { return peer_->bytesAvailable() > 0 || peer_->waitForReadyRead(10); });
            meanwhile();
        }
        RunUntil([&] { return reply.has_value(); });
        return reply;
    }

    LinkLoop loop_;
    QTcpServer server_;
    QTcpSocket* peer_ = nullptr;
};

TEST_F(LoopLinkTest, AReplyComesBackAsTheFramesBytes) {
    auto link = Connected(false);
    const std::optional<Reply> reply =
        Exchange(*link, LinkRequest::Packet(GetCapacityPayload(), 3000),
                 [this] { PeerSends(kCapacityReply); });
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->Answered());
    EXPECT_EQ(Hex(Bytes("0A 00 03 00 34 12 21 03 00 89")),
              Hex(ByteString(reply->Bytes().begin(), reply->Bytes().end())));
}

TEST_F(LoopLinkTest, SilenceIsATimeOutAndAClosedPeerALostConnection) {
    auto link = Connected(false);
    std::optional<Reply> reply = Exchange(*link, LinkRequest::Packet(GetCapacityPayload(), 100));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetKind(), Reply::Kind::TimedOut);

    reply = Exchange(*link, LinkRequest::Packet(GetCapacityPayload(), 300),
                     [this] { peer_->close(); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetKind(), Reply::Kind::ConnectionLost);
}

TEST_F(LoopLinkTest, AWaitCutShortEndsAsATimeOutThen) {
    auto link = Connected(false);
    std::optional<Reply> reply;
    const auto sentAt = LinkClock::now();
    link->Send(LinkRequest::Packet(GetCapacityPayload(), 3000));
    link->AwaitReply([&reply](Reply r) { reply = std::move(r); });
    link->EndWaitBy(LinkClock::now() + std::chrono::milliseconds(100));
    ASSERT_TRUE(RunUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->GetKind(), Reply::Kind::TimedOut);
    EXPECT_LT(LinkClock::now() - sentAt, std::chrono::milliseconds(1500));
}

// Between exchanges the batch link reads nothing; what came meanwhile is read during the next
// request's quiet wait and thrown away. The watch hears it at once.
TEST_F(LoopLinkTest, WhatTheReaderSaysBetweenExchangesIsHeardOnlyByTheWatch) {
    for (const bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "watch" : "batch");
        auto link = Connected(watch);
        int events = 0;
        link->OnEvents([&events](std::vector<LinkEvent> heard) {
            events += static_cast<int>(heard.size());
        });
        PeerSends(kCard11);
        RunUntil([&] { return events > 0; }, 200);
        EXPECT_EQ(events, watch ? 1 : 0);
        const std::optional<Reply> reply =
            Exchange(*link, LinkRequest::Packet(GetCapacityPayload(), 3000),
                     [this] { PeerSends(kCapacityReply); });
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->Answered());
        EXPECT_EQ(events, watch ? 1 : 0);
        peer_->close();
    }
}

TEST_F(LoopLinkTest, ARefusedConnectSaysSo) {
    const testpeer::ClosedPort closed;
    LoopLink link(loop_, {});
    std::optional<bool> connected;
    link.Connect(QStringLiteral("127.0.0.1"), QString::number(closed.Port()),
                 [&connected](bool ok) { connected = ok; });
    ASSERT_TRUE(RunUntil([&] { return connected.has_value(); }));
    EXPECT_FALSE(*connected);
    EXPECT_EQ(link.ConnectFailure(), QStringLiteral("connection refused"));
    EXPECT_THROW(link.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("no-such-service-x"), {}),
                 ConversionError);
}

}  // namespace
}  // namespace cardlink
