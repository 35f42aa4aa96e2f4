// TReader's properties, its connect step and sends on a link that is not connected.

#include "cardlink/treader.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "cardlink/clock.h"
#include "cardlink/commands.h"
#include "cardlink/errorbox.h"
#include "cardlink/tests/calendar.h"
#include "cardlink/tests/hex.h"
#include "cardlink/tests/treader_peer.h"

using namespace cardlink;
using testhex::Bytes;

namespace {

// A bare TReader with no host, port or clock set, so each test supplies just what it needs. The
// hook collects error boxes in boxes_ instead of letting them go to stderr.
class Reader : public ::testing::Test {
  protected:
    void SetUp() override {
        reader_.SetErrorBoxFunction([this](const QString& text) { boxes_ << text; });
    }

    TReader reader_;
    // Destroyed before reader_, whose hook appends to it. That holds as long as the TReader
    // destructor only closes the link and shows no box.
    QStringList boxes_;
};

TEST_F(Reader, ConstructionDefaults) {
    EXPECT_FALSE(reader_.OnCardCode());
    EXPECT_FALSE(reader_.OnBypass());
    EXPECT_FALSE(reader_.OnPowerup());
    EXPECT_FALSE(reader_.Enable());
    EXPECT_EQ(reader_.ID(), 0);
    EXPECT_EQ(reader_.Desc(), QString());
    EXPECT_FALSE(reader_.Backout());
    EXPECT_EQ(reader_.Reader(), 0);
    EXPECT_EQ(reader_.Offset(), 0.0);
    EXPECT_FALSE(reader_.Ahead());
    EXPECT_FALSE(reader_.StatusAnswered());
    EXPECT_FALSE(reader_.PktGood());
    EXPECT_FALSE(reader_.PktMode());
    EXPECT_FALSE(reader_.PktTimeout());
    EXPECT_EQ(reader_.StatusValue(), 0);
    EXPECT_TRUE(reader_.ModelName().isEmpty());
    EXPECT_FALSE(reader_.Connected());
    EXPECT_EQ(reader_.FrameLength(), 0);
    EXPECT_EQ(reader_.ClockPayloadRule(), ClockRule::ComputerTime);
}

// SetClock(true) would queue three requests on a live link. None may begin an exchange here, or a
// host would wait for a reply that cannot come.
TEST_F(Reader, SendsNothingOnALinkThatIsNotConnected) {
    reader_.SendPacket(GetCapacityPayload());
    reader_.SendBlock({}, 269);
    reader_.SendLock(true);
    reader_.SetClock(true);
    EXPECT_FALSE(reader_.PktMode());
    EXPECT_FALSE(reader_.PktGood());
    EXPECT_FALSE(reader_.PktTimeout());
}

// The first Poll returns at the Enable gate, before it looks at the socket; the second passes the
// gate and finds no link.
TEST_F(Reader, PollOnALinkThatIsNotConnectedSetsBackoutOnlyWhenEnabled) {
    reader_.Poll();
    EXPECT_FALSE(reader_.Backout());
    reader_.SetEnable(true);
    reader_.Poll();
    EXPECT_TRUE(reader_.Backout());
}

TEST_F(Reader, FailedReconnectShowsTheBoxOnlyWhenAsked) {
    const testpeer::ClosedPort closed;
    reader_.SetRemoteHost(QStringLiteral("127.0.0.1"));
    reader_.SetRemotePort(QString::number(closed.Port()));
    reader_.SetDesc(QStringLiteral("192.168.1.40"));
    reader_.SetEnable(true);

    EXPECT_FALSE(reader_.Reconnect(false));
    EXPECT_TRUE(boxes_.isEmpty());
    EXPECT_FALSE(reader_.Enable());

    EXPECT_FALSE(reader_.Reconnect(true));
    EXPECT_EQ(boxes_, QStringList{QStringLiteral(
                          "Failed to connect reader (192.168.1.40). Please retry later!")});
    EXPECT_FALSE(reader_.Connected());
}

TEST_F(Reader, ReconnectSetsEnableToTheOutcome) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    reader_.SetRemoteHost(QStringLiteral("127.0.0.1"));
    reader_.SetRemotePort(QString::number(server.serverPort()));

    EXPECT_TRUE(reader_.Reconnect(true));
    EXPECT_TRUE(reader_.Enable());
    EXPECT_TRUE(reader_.Connected());
    EXPECT_TRUE(boxes_.isEmpty());

    server.close();
    const testpeer::ClosedPort closed;
    reader_.SetRemotePort(QString::number(closed.Port()));
    EXPECT_FALSE(reader_.Reconnect(false));
    EXPECT_FALSE(reader_.Enable());
}

TEST_F(Reader, PortThatIsNeitherNumberNorServiceRaises) {
    reader_.SetRemoteHost(QStringLiteral("127.0.0.1"));
    reader_.SetRemotePort(QStringLiteral("reader-port"));
    // The exception leaves Reconnect before its box is reached, even with showError true.
    EXPECT_THROW(reader_.Reconnect(true), ConversionError);
    EXPECT_TRUE(boxes_.isEmpty());
}

TEST_F(Reader, ErrorReportSetsBackoutAndShowsTheDescription) {
    reader_.SetDesc(QStringLiteral("10.1.1.9"));
    reader_.ReportError();
    EXPECT_TRUE(reader_.Backout());
    EXPECT_EQ(boxes_, QStringList{QStringLiteral("Error: 10.1.1.9")});
}

// Offset 0.0625 of a day is 1.5 hours: 13:45:30 becomes 15:15:30 with Ahead and 12:15:30 without.
// ComputerTime ignores both settings. The bytes after 00 02 are second, minute, hour, weekday
// (Friday is 06), day, month and year, with decimal digits written as hex; the 400 ms are dropped.
TEST_F(Reader, ClockPayloadFollowsTheChosenRule) {
    reader_.SetClockFunction([] { return testcal::At(2024, 5, 17, 13, 45, 30, 400); });
    reader_.SetOffset(0.0625);
    reader_.SetAhead(true);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("00 02 30 45 13 06 17 05 24"),
                        reader_.BuildClockPayload());
    reader_.SetClockPayloadRule(ClockRule::ComputerTimeWithOffset);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("00 02 30 15 15 06 17 05 24"),
                        reader_.BuildClockPayload());
    reader_.SetAhead(false);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("00 02 30 15 12 06 17 05 24"),
                        reader_.BuildClockPayload());
}

}  // namespace
