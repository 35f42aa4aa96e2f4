#pragma once

// In-process helpers: the simulator and its peers share the test's thread, so every wait runs
// the event loop.

#include <QTcpSocket>
#include <functional>
#include <memory>
#include <vector>

#include "cardlink/bytes.h"
#include "readersim/simconfig.h"
#include "readersim/simulator.h"

namespace cardlink {
class TReader;
}

namespace simtest {

using cardlink::ByteString;

// Runs the event loop until `done` holds or `maxMs` have passed; returns `done()`.
bool RunUntil(const std::function<bool()>& done, int maxMs = 5000);
// Runs the event loop for `ms`: for checks that something does NOT happen.
void RunFor(int ms);

readersim::SimConfig OneReader(const readersim::ReaderConfig& reader = {});
readersim::ReaderConfig WithRecords(std::size_t count);
// A started simulator; a failed start fails the test.
std::unique_ptr<readersim::Simulator> StartSimulator(const readersim::SimConfig& config);

// A bare TCP peer for looking at the bytes a reader sends.
class RawPeer {
  public:
    RawPeer();
    // False when the connection is refused or not made in time.
    bool Connect(quint16 port, int maxMs = 5000);
    void Send(const ByteString& bytes);
    // Waits until at least `count` bytes have come in since the last Take.
    bool WaitForBytes(std::size_t count, int maxMs = 5000);
    // Removes and returns the first `count` received bytes (fewer if fewer arrived).
    ByteString Take(std::size_t count);
    const ByteString& Received() const { return received_; }
    // Sizes of the reads in which the bytes arrived.
    const std::vector<std::size_t>& Reads() const { return reads_; }
    bool WaitDisconnected(int maxMs = 5000);
    QAbstractSocket::SocketError LastError() const { return lastError_; }

  private:
    QTcpSocket socket_;
    ByteString received_;
    std::vector<std::size_t> reads_;
    QAbstractSocket::SocketError lastError_ = QAbstractSocket::UnknownSocketError;
    bool failed_ = false;
};

// Points a TReader at 127.0.0.1:port and connects it.
bool ConnectTReader(cardlink::TReader& reader, quint16 port);
// Polls until the exchange in progress ends; true for PktGood.
bool AwaitExchange(cardlink::TReader& reader);
// SendPacket and AwaitExchange.
bool Exchange(cardlink::TReader& reader, const ByteString& payload);

}  // namespace simtest
