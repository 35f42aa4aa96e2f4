// The watcher in this process against a reader played by the test: the frames a reader sends
// of its own accord, byte for byte as they come off the wire, through the reader link to their
// lines; and a reader let go and taken back.

#include <gtest/gtest.h>
#include <QDateTime>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <string>
#include <vector>

#include "site/testing/qt_printers.h"
#include "cardlink/receiver.h"
#include "cardlink/tests/hex.h"
#include "readerwatch/tests/watch_fixture.h"
#include "readerwatch/watcher.h"

using namespace readerwatch;
using namespace readerwatch::testing;

namespace {

constexpr const char* kHeartbeat = "E6 04 00 0C F0 EB";
constexpr const char* kAck = "E6 05 00 00 00 FB EB";  // an acknowledgement: ends any exchange

// A reader that sends what the test gives it, echoes heartbeats and answers every other
// request with a status frame, one answer per read.
class FramePeer {
  public:
    FramePeer() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* next = server_.nextPendingConnection()) {
                if (socket_) socket_->abort();
                socket_ = next;
                ++connections_;
                QObject::connect(next, &QTcpSocket::readyRead, [this, next] { Answer(next); });
                QObject::connect(next, &QTcpSocket::disconnected, [this] { ++hangups_; });
            }
        });
    }

    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }
    void Send(const char* hex) {
        const cardlink::ByteString bytes = testhex::Bytes(hex);
        socket_->write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<qint64>(bytes.size()));
        socket_->flush();
    }
    int Connections() const { return connections_; }
    int Hangups() const { return hangups_; }
    int Requests() const { return requests_; }
    // A silent reader takes connections and reads what it is sent, but answers nothing.
    void SetSilent(bool silent) { silent_ = silent; }

  private:
    // Every request of a read is answered, as a reader does: the watch sends the three packets
    // of a clock setting in one go.
    void Answer(QTcpSocket* socket) {
        const QByteArray got = socket->readAll();
        if (silent_) return;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(got.constData());
        std::size_t left = static_cast<std::size_t>(got.size());
        while (left > 0) {
            const auto result = receiver_.Feed(bytes, left, true);
            bytes += result.consumed;
            left -= result.consumed;
            if (!result.completed) continue;
            const bool isHeartbeat = receiver_.Length() == 4;
            if (!isHeartbeat) ++requests_;
            const cardlink::ByteString reply = testhex::Bytes(isHeartbeat ? kHeartbeat : kAck);
            socket->write(reinterpret_cast<const char*>(reply.data()),
                          static_cast<qint64>(reply.size()));
        }
    }

    cardlink::FrameReceiver receiver_;
    QTcpServer server_;
    QPointer<QTcpSocket> socket_;
    int connections_ = 0;
    int hangups_ = 0;
    int requests_ = 0;
    bool silent_ = false;
};

class WatcherTest : public ::testing::Test {
  protected:
    void StartWatch(const WatchSettings& settings = {}) {
        const qsizetype colon = peer_.Address().lastIndexOf(':');
        watcher_ =
            std::make_unique<Watcher>(std::vector<ReaderAddress>{{peer_.Address().left(colon),
                                                                  peer_.Address().mid(colon + 1)}},
                                      settings, [this](const WatchEvent& event) {
                                          lines_.push_back(QString::fromUtf8(EventLine(event)));
                                      });
        watcher_->Start();
        ASSERT_TRUE(RunUntil([&] { return !lines_.empty() && peer_.Connections() == 1; }, 5000));
        ASSERT_EQ(WithoutReceived(lines_[0]), Line(R"("connected","reason":"watch started")"));
        lines_.clear();
    }
    // A whole line without its receive time: Line(R"("lost","reason":"x")").
    QString Line(const QString& kindAndFields) const {
        const qsizetype comma = kindAndFields.indexOf(',');
        return QStringLiteral(R"({"event":%1,"reader":"%2","received":"T",%3})")
            .arg(kindAndFields.left(comma), peer_.Address(), kindAndFields.mid(comma + 1));
    }

    FramePeer peer_;
    std::unique_ptr<Watcher> watcher_;
    std::vector<QString> lines_;
};

struct FrameCase {
    const char* name;
    const char* frame;
    const char* line;  // "" for a frame that makes no line
    int requests;      // what the reader is sent in return (lock, clock, unlock)
};

// The frames a reader sends by itself, as the reader link decodes them. The 6-byte form carries
// no time: its stamp is the computer's, "NOW" here.
const FrameCase kFrames[] = {
    {"ClockRequestSetsTheClockOnly", "E6 02 43 BD EB", "", 3},
    {"PowerupSetsTheClockAndIsTold", "E6 02 52 AE EB", R"("powerup","port":0)", 3},
    {"BypassOff", "E6 02 50 B0 EB", R"("bypass","port":0,"state":0)", 0},
    {"BypassOn", "E6 02 70 90 EB", R"("bypass","port":0,"state":1)", 0},
    {"IdentificationIsNoEvent", "E6 02 30 D0 EB", "", 0},
    {"BadIsNoEvent", "E6 02 42 BE EB", "", 0},
    {"UnknownStatusIsNoEvent", "E6 02 41 BF EB", "", 0},
    {"HeartbeatEchoIsNoEvent", "E6 04 00 0C F0 EB", "", 0},
    {"ShortCardCode", "E6 06 00 00 01 E2 40 DD EB",
     R"("card","port":1,"card":123456,"stamp":"NOW","mode":null,"offline":false)", 0},
    {"ElevenByteCardCodeOffline", "E6 0B 83 34 54 9A FA 00 00 01 E2 40 3E EB",
     R"("card","port":1,"card":123456,"stamp":"2024-05-17 13:45:30","mode":3,"offline":true)", 0},
    {"ThirteenByteCardCode", "E6 0C 00 0D 03 34 54 9A FA 00 00 01 E2 40 B1 EB",
     R"("card","port":1,"card":123456,"stamp":"2024-05-17 13:45:30","mode":3,"offline":false)", 0},
    {"ThirteenByteFormWithoutItsMarkerIsNoEvent", "E6 0C 00 0E 03 34 54 9A FA 00 00 01 E2 40 B0 EB",
     "", 0},
    {"DeviceTimeZeroGivesANullStamp", "E6 0B 03 00 00 00 00 00 00 01 E2 40 DA EB",
     R"("card","port":1,"card":123456,"stamp":null,"mode":3,"offline":false)", 0},
    {"CardNumberZeroIsNoEvent", "E6 06 00 00 00 00 00 00 EB", "", 0},
};

TEST_F(WatcherTest, EveryFrameAReaderSendsGivesItsLine) {
    StartWatch();
    const QString marker = Line(R"("bypass","port":0,"state":1)");
    for (const FrameCase& c : kFrames) {
        lines_.clear();
        const int requestsBefore = peer_.Requests();
        peer_.Send(c.frame);
        // The clock setting's exchanges end before the next frame can be heard as an event.
        RunUntil([&] { return peer_.Requests() >= requestsBefore + c.requests; }, 5000);
        RunFor(c.requests > 0 ? 400 : 100);
        // A bypass frame after it shows where its lines end.
        peer_.Send("E6 02 70 90 EB");
        const std::size_t want = *c.line ? 2 : 1;
        ASSERT_TRUE(RunUntil(
            [&] { return lines_.size() >= want && WithoutReceived(lines_.back()) == marker; },
            5000))
            << c.name << ": " << ::testing::PrintToString(lines_);
        RunFor(50);
        std::vector<QString> got;
        for (const QString& line : lines_) got.push_back(WithoutReceived(line));
        got.pop_back();
        std::vector<QString> expected;
        if (*c.line) expected.push_back(Line(QString::fromLatin1(c.line)));
        if (QString(c.name) == "ShortCardCode" && !got.empty()) {
            const QString now = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss");
            const qsizetype at = got[0].indexOf("\"stamp\":\"") + 9;
            EXPECT_LE(std::abs(QDateTime::fromString(got[0].mid(at, 19), "yyyy-MM-dd HH:mm:ss")
                                   .secsTo(QDateTime::currentDateTime())),
                      2)
                << got[0].toStdString() << " at " << now.toStdString();
            got[0].replace(at, 19, "NOW");
        }
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_EQ(peer_.Requests() - requestsBefore, c.requests) << c.name;
    }
}

// Frames that reach the watch in one write, as close card reads and a power-up share a TCP
// segment: every one is heard, in order, and the power-up's clock setting delays none of them.
TEST_F(WatcherTest, EveryFrameOfABurstInOneWriteIsHeard) {
    StartWatch();
    peer_.Send(
        "E6 02 52 AE EB"                                   // power-up
        "E6 0B 83 34 54 9A FA 00 00 01 E2 40 3E EB"        // card 123456, offline
        "E6 0C 00 0D 03 34 54 9A FA 00 00 01 E2 40 B1 EB"  // card 123456
        "E6 02 50 B0 EB"                                   // bypass off
        "E6 0B 03 34 54 9A FA 00 00 00 00 2B B6 EB");      // card 43
    ASSERT_TRUE(RunUntil([&] { return lines_.size() >= 5; }, 5000))
        << ::testing::PrintToString(lines_);
    std::vector<QString> got;
    for (const QString& line : lines_) got.push_back(WithoutReceived(line));
    const std::vector<QString> expected = {
        Line(R"("powerup","port":0)"),
        Line(R"("card","port":1,"card":123456,"stamp":"2024-05-17 13:45:30","mode":3,"offline":true)"),
        Line(R"("card","port":1,"card":123456,"stamp":"2024-05-17 13:45:30","mode":3,"offline":false)"),
        Line(R"("bypass","port":0,"state":0)"),
        Line(R"("card","port":1,"card":43,"stamp":"2024-05-17 13:45:30","mode":3,"offline":false)")};
    EXPECT_EQ(got, expected);
    // All of them before the clock setting's first request has even gone out.
    EXPECT_EQ(peer_.Requests(), 0);
    ASSERT_TRUE(RunUntil([&] { return peer_.Requests() == 3; }, 5000));
}

// Release lets the reader go with a lost event and tries nothing until Retake, which connects
// at once with a connected event; both carry the reason given.
TEST_F(WatcherTest, ReleaseLetsTheReaderGoUntilRetake) {
    StartWatch();
    const QString key = peer_.Address();
    EXPECT_FALSE(watcher_->Release("10.9.9.9:1", "nobody"));
    EXPECT_FALSE(watcher_->Retake(key, "not released"));

    ASSERT_TRUE(watcher_->Release(key, "harvest 17 serves the reader"));
    EXPECT_EQ(lines_.size(), 1u);
    EXPECT_EQ(WithoutReceived(lines_.at(0)),
              Line(R"("lost","reason":"harvest 17 serves the reader")"));
    ASSERT_TRUE(RunUntil([&] { return peer_.Hangups() == 1; }, 5000));
    EXPECT_FALSE(watcher_->Release(key, "again"));
    // Longer than the first pause after a loss: nothing is tried meanwhile.
    RunFor(2500);
    EXPECT_EQ(peer_.Connections(), 1);
    EXPECT_EQ(lines_.size(), 1u);

    ASSERT_TRUE(watcher_->Retake(key, "harvest 17 done"));
    ASSERT_TRUE(RunUntil([&] { return lines_.size() == 2 && peer_.Connections() == 2; }, 5000));
    EXPECT_EQ(WithoutReceived(lines_.at(1)), Line(R"("connected","reason":"harvest 17 done")"));
    // And it is heard again.
    peer_.Send("E6 02 50 B0 EB");
    ASSERT_TRUE(RunUntil([&] { return lines_.size() == 3; }, 5000));
    EXPECT_EQ(WithoutReceived(lines_.at(2)), Line(R"("bypass","port":0,"state":0)"));
}

// A reader that takes the connection but answers nothing is told lost once, for that reason.
// The tries after it that connect are heard out with a heartbeat at once and closed quietly
// when it goes unanswered; the first frame the reader sends tells the link connected again.
TEST_F(WatcherTest, AReaderThatAnswersNothingIsToldOnceAndConnectedWhenItSpeaks) {
    peer_.SetSilent(true);
    WatchSettings settings;
    settings.heartbeatMs = 150;
    StartWatch(settings);
    ASSERT_TRUE(RunUntil([&] { return !lines_.empty(); }, 5000));
    EXPECT_EQ(
        WithoutReceived(lines_[0]),
        Line(R"("lost","reason":"the reader answers nothing: heartbeat unanswered for 0.15 s")"));
    // The first try after the pause of 1 s, heard out and closed.
    ASSERT_TRUE(RunUntil([&] { return peer_.Hangups() == 2; }, 5000));
    EXPECT_EQ(peer_.Connections(), 2);
    EXPECT_EQ(lines_.size(), 1u) << ::testing::PrintToString(lines_);
    // The next comes after 2 s, not 1 s: the pauses go on growing.
    RunFor(1200);
    EXPECT_EQ(peer_.Connections(), 2);

    peer_.SetSilent(false);
    ASSERT_TRUE(RunUntil([&] { return lines_.size() >= 2; }, 5000));
    EXPECT_EQ(peer_.Connections(), 3);
    EXPECT_EQ(WithoutReceived(lines_[1]), Line(R"("connected","reason":"reconnected")"));
    // Up again: what it sends is heard, and it stays up while it echoes its heartbeats.
    peer_.Send("E6 02 50 B0 EB");
    ASSERT_TRUE(RunUntil([&] { return lines_.size() == 3; }, 5000));
    EXPECT_EQ(WithoutReceived(lines_[2]), Line(R"("bypass","port":0,"state":0)"));
    RunFor(600);
    EXPECT_EQ(lines_.size(), 3u) << ::testing::PrintToString(lines_);
    EXPECT_EQ(peer_.Connections(), 3);
}

}  // namespace
