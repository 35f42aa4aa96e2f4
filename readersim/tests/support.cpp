/*
 * Keeps both ends of a connection moving when they share the test's thread. RunUntil is the base:
 * RunFor, AwaitExchange and the waits of RawPeer go through it, because the simulator answers only
 * while the event loop turns. RawPeer gathers its bytes in socket handlers, whereas a TReader has
 * to be polled between slices of loop time.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <algorithm>

#include "cardlink/treader.h"

namespace simtest {

namespace {
// In milliseconds: the longest sleep before RunUntil looks at its condition again, and the pause
// between two polls of a link.
constexpr int kSlice = 20;
}

bool RunUntil(const std::function<bool()>& done, int maxMs) {
    const QDeadlineTimer deadline(maxMs);
    while (!done()) {
        if (deadline.hasExpired()) return done();
        // WaitForMoreEvents blocks until something happens. On quiet sockets this timer is what
        // happens, so the condition and the deadline are still looked at in time.
        QTimer guard;
        guard.setSingleShot(true);
        guard.start(static_cast<int>(std::min<qint64>(kSlice, deadline.remainingTime())));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void RunFor(int ms) {
    RunUntil([] { return false; }, ms);
}

readersim::SimConfig OneReader(const readersim::ReaderConfig& reader) {
    readersim::SimConfig config;
    config.readers = {reader};
    return config;
}

readersim::ReaderConfig WithRecords(std::size_t count) {
    readersim::ReaderConfig reader;
    reader.log.count = count;
    return reader;
}

std::unique_ptr<readersim::Simulator> StartSimulator(const readersim::SimConfig& config) {
    auto sim = std::make_unique<readersim::Simulator>(config);
    QString error;
    // EXPECT_TRUE, since ASSERT_TRUE cannot stand in a function that returns a value; the
    // simulator is returned either way.
    EXPECT_TRUE(sim->Start(&error)) << error.toStdString();
    return sim;
}

RawPeer::RawPeer() {
    QObject::connect(&socket_, &QTcpSocket::readyRead, [this] {
        const QByteArray data = socket_.readAll();
        received_.insert(received_.end(), data.begin(), data.end());
        reads_.push_back(static_cast<std::size_t>(data.size()));
    });
    QObject::connect(&socket_, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError e) {
        lastError_ = e;
        failed_ = true;
    });
}

bool RawPeer::Connect(quint16 port, int maxMs) {
    failed_ = false;
    socket_.abort();
    socket_.connectToHost(QHostAddress::LocalHost, port);
    // A refusal sets failed_ and so ends the wait at once instead of after maxMs.
    RunUntil([this] { return failed_ || socket_.state() == QAbstractSocket::ConnectedState; },
             maxMs);
    return socket_.state() == QAbstractSocket::ConnectedState;
}

void RawPeer::Send(const ByteString& bytes) {
    socket_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    socket_.flush();
}

bool RawPeer::WaitForBytes(std::size_t count, int maxMs) {
    // Bytes that an earlier Take left behind count as well.
    return RunUntil([&] { return received_.size() >= count; }, maxMs);
}

ByteString RawPeer::Take(std::size_t count) {
    count = std::min(count, received_.size());
    ByteString head(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(count));
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(count));
    return head;
}

bool RawPeer::WaitDisconnected(int maxMs) {
    return RunUntil([this] { return socket_.state() == QAbstractSocket::UnconnectedState; }, maxMs);
}

bool ConnectTReader(cardlink::TReader& reader, quint16 port) {
    reader.SetRemoteHost(QStringLiteral("127.0.0.1"));
    reader.SetRemotePort(QString::number(port));
    return reader.Reconnect(false);
}

bool AwaitExchange(cardlink::TReader& reader) {
    const QDeadlineTimer deadline(20000);
    while (reader.PktMode() && !deadline.hasExpired()) {
        // The simulator answers from this thread's event loop; the link's own waits would
        // hold it up.
        RunFor(kSlice);
        reader.Poll();
    }
    // When the 20 seconds run out, this is whatever PktGood says at that moment.
    return reader.PktGood();
}

bool Exchange(cardlink::TReader& reader, const ByteString& payload) {
    reader.SendPacket(payload);
    return AwaitExchange(reader);
}

}  // namespace simtest
