#pragma once

// A TReader connected to a peer that the test plays: a QTcpServer on 127.0.0.1 and the socket
// it accepted. The computer's clock is fixed, so that no heartbeat goes out unless a test moves
// the clock, and connection-failure boxes are captured instead of shown.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

#include "cardlink/clock.h"
#include "cardlink/errorbox.h"
#include "cardlink/tests/calendar.h"
#include "cardlink/tests/closed_port.h"
#include "cardlink/tests/hex.h"
#include "cardlink/treader.h"

namespace testpeer {

using cardlink::ByteString;
using cardlink::TDateTime;

// Runs the thread's event loop for `ms`, so that timers fire.
inline void ProcessEventsFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class PeerTest : public ::testing::Test {
  protected:
    // Friday 2024-05-17 13:45:30.250.
    static TDateTime StartTime() { return testcal::At(2024, 5, 17, 13, 45, 30, 250); }

    void SetUp() override {
        now_ = StartTime();
        ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        reader_ = std::make_unique<cardlink::TReader>();
        reader_->SetClockFunction([this] { return now_; });
        reader_->SetErrorBoxFunction([this](const QString& text) { boxes_ << text; });
        reader_->SetRemoteHost(QStringLiteral("127.0.0.1"));
        reader_->SetRemotePort(QString::number(server_.serverPort()));
        ASSERT_TRUE(reader_->Reconnect(false));
        ASSERT_TRUE(server_.waitForNewConnection(5000));
        peer_ = server_.nextPendingConnection();
        ASSERT_NE(peer_, nullptr);
    }

    void TearDown() override { reader_.reset(); }

    void SetNow(TDateTime now) { now_ = now; }

    // Writes to the reader. On 127.0.0.1 the bytes are in the reader's socket once this returns.
    void PeerSends(const ByteString& bytes) {
        peer_->write(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<qint64>(bytes.size()));
        ASSERT_TRUE(peer_->flush());
        ASSERT_EQ(peer_->bytesToWrite(), 0);
    }
    void PeerSends(const char* hex) { PeerSends(testhex::Bytes(hex)); }

    // One Poll that finds the peer's bytes waiting.
    void PeerSendsAndReaderPolls(const ByteString& bytes) {
        PeerSends(bytes);
        reader_->WaitForActivity(2000);
        reader_->Poll();
    }
    void PeerSendsAndReaderPolls(const char* hex) { PeerSendsAndReaderPolls(testhex::Bytes(hex)); }

    // Collects what the reader has sent until at least `count` bytes are in, or `maxMs` passed.
    const ByteString& PeerCollect(std::size_t count, int maxMs = 3000) {
        QElapsedTimer clock;
        clock.start();
        TakeAvailable();
        while (received_.size() < count && clock.elapsed() < maxMs) {
            peer_->waitForReadyRead(static_cast<int>(maxMs - clock.elapsed()));
            TakeAvailable();
        }
        return received_;
    }

    // The next `count` bytes the reader sent, removed from what was collected.
    ByteString PeerReceives(std::size_t count) {
        PeerCollect(count);
        const std::size_t n = std::min(count, received_.size());
        ByteString head(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
        return head;
    }

    // Everything the reader sent that has not been taken yet: the reader closes the link and
    // the peer reads to its end. Only for tests in which the reader has read all the peer sent,
    // since closing with unread input resets the connection.
    ByteString PeerReceivesAll() {
        reader_->Close();
        QElapsedTimer clock;
        clock.start();
        TakeAvailable();
        while (peer_->state() == QAbstractSocket::ConnectedState && clock.elapsed() < 5000) {
            peer_->waitForReadyRead(static_cast<int>(5000 - clock.elapsed()));
            TakeAvailable();
        }
        TakeAvailable();
        ByteString all;
        all.swap(received_);
        return all;
    }

    // Waits in the event loop until the exchange ends, at most `maxMs`.
    void WaitForExchangeEnd(int maxMs) {
        QElapsedTimer clock;
        clock.start();
        while (!reader_->PktGood() && !reader_->PktTimeout() && clock.elapsed() < maxMs) {
            reader_->WaitForActivity(100);
            reader_->Poll();
        }
    }

    std::unique_ptr<cardlink::TReader> reader_;
    QTcpServer server_;
    QTcpSocket* peer_ = nullptr;
    QStringList boxes_;

  private:
    void TakeAvailable() {
        const QByteArray bytes = peer_->readAll();
        received_.insert(received_.end(), bytes.begin(), bytes.end());
    }

    TDateTime now_ = 0;
    ByteString received_;
};

}  // namespace testpeer
