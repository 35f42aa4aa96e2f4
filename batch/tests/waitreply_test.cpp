// The wait for a reply on a live link to a reader served by the test on 127.0.0.1.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "batch/readerjob.h"
#include "cardlink/clock.h"
#include "cardlink/commands.h"
#include "fake_reader.h"

namespace {

using batch::testing::FakeReader;
using cardlink::ByteString;

// Nobody watches: the job's reports go nowhere.
class Silent : public batch::JobListener {
  public:
    void Started(const QString&) override {}
    void StatusText(const QString&) override {}
    void StatusShown(bool) override {}
    void ProgressBegin(const QString&, int) override {}
    void ProgressAt(int) override {}
    void ProgressEnd() override {}
    void ErrorBox(const QString&) override {}
};

// A reader job without its run, driving one connection by hand.
class ReplyWaiter : public batch::ReaderJob {
  public:
    ReplyWaiter() : ReaderJob(site::RowSet(), silent_) {}

    bool Connect(const QString& port, cardlink::ClockFunction clock) {
        ReaderConn = std::make_unique<cardlink::TReader>();
        ReaderConn->SetClockFunction(std::move(clock));
        ConnectReader(QStringLiteral("127.0.0.1"), port);
        return ReaderConn->Enable();
    }
    cardlink::TReader& Link() { return *ReaderConn; }
    using ReaderJob::WaitReply;

  protected:
    batch::JobOutcome ProcessConnectedReader() override { return {}; }
    batch::JobOutcome ReaderNotConnected(const batch::ReaderAddress&) override { return {}; }

  private:
    Silent silent_;
};

// The fake reader served from an event loop on a thread of its own, since the link waits for
// its replies on this one without running an event loop.
class ReaderOnItsOwnThread {
  public:
    explicit ReaderOnItsOwnThread(FakeReader::Behaviour behaviour) {
        std::promise<QString> port;
        std::future<QString> known = port.get_future();
        thread_ = std::thread([this, behaviour, &port] {
            // The loop first: it gives the thread the dispatcher that the server's sockets need.
            QEventLoop loop;
            FakeReader reader(behaviour);
            loop_ = &loop;
            port.set_value(reader.PortText());
            loop.exec();
            requests_ = reader.Requests();
        });
        port_ = known.get();
    }
    ~ReaderOnItsOwnThread() { Stop(); }

    const QString& PortText() const { return port_; }
    // The requests received, once the reader has been stopped.
    const std::vector<ByteString>& Requests() {
        Stop();
        return requests_;
    }

  private:
    void Stop() {
        if (!thread_.joinable()) return;
        QMetaObject::invokeMethod(loop_, &QEventLoop::quit, Qt::QueuedConnection);
        thread_.join();
    }

    std::thread thread_;
    QEventLoop* loop_ = nullptr;
    QString port_;
    std::vector<ByteString> requests_;
};

// The fake reader answers with a six-byte payload; a heartbeat echo is two bytes shorter.
constexpr int kReplyLength = 8;

class FixedClock {
  public:
    explicit FixedClock(cardlink::TDateTime now) : now_(now) {}
    cardlink::ClockFunction Function() {
        return [this] { return now_; };
    }
    void Set(cardlink::TDateTime now) { now_ = now; }

  private:
    cardlink::TDateTime now_;
};

// The poll that follows a send can take in the whole reply. The wait must then end at once:
// a poll of the idle link in a new minute would send a heartbeat, whose echo lands in the
// frame buffer where the caller is about to read the reply.
TEST(WaitReply, ReplyTakenInDuringTheSendEndsTheWaitWithoutAHeartbeat) {
    ReaderOnItsOwnThread reader(FakeReader::Behaviour::Answer);
    FixedClock clock(cardlink::EncodeDateTime(2024, 5, 6, 10, 0, 30));
    ReplyWaiter waiter;
    ASSERT_TRUE(waiter.Connect(reader.PortText(), clock.Function()));
    cardlink::TReader& link = waiter.Link();

    link.SendPacket(cardlink::GetCapacityPayload());
    while (!link.PktGood() && !link.PktTimeout()) {
        link.WaitForActivity(100);
        link.Poll();
    }
    ASSERT_TRUE(link.PktGood());
    clock.Set(cardlink::EncodeDateTime(2024, 5, 6, 10, 1, 5));

    EXPECT_TRUE(waiter.WaitReply());
    EXPECT_EQ(link.FrameLength(), kReplyLength);
    // The reader takes requests in order: once the next reply is in, a heartbeat sent before
    // it has been seen, and its echo would have ended this exchange in place of the reply.
    link.SendLock(false);
    EXPECT_TRUE(waiter.WaitReply());
    EXPECT_EQ(link.FrameLength(), kReplyLength);
    EXPECT_EQ(reader.Requests(), (std::vector<ByteString>{cardlink::GetCapacityPayload(),
                                                          cardlink::LockPayload(false)}));
}

}  // namespace
