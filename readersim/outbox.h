#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>

#include "cardlink/bytes.h"

class QTcpSocket;

namespace readersim {

using cardlink::ByteString;

// Writes what a reader sends on one connection, in order: each piece when it is due, whole or
// one byte at a time, optionally followed by closing the connection. With streaming on, the
// gaps between pieces are filled with noise as fast as the peer takes it.
class Outbox : public QObject {
    Q_OBJECT

  public:
    enum class After { Nothing, Close, Restart };

    Outbox(QTcpSocket* socket, std::optional<int> byteGapMs, bool stream, std::uint32_t seed);

    void Send(ByteString bytes, int delayMs, After after = After::Nothing);
    // `count` bytes that are never a start byte, so they cannot swallow the frame after them.
    ByteString Noise(int count);

  signals:
    // The piece marked Restart has gone out.
    void restartDue();

  private:
    struct Piece {
        ByteString bytes;
        std::size_t sent = 0;
        qint64 due = 0;
        After after = After::Nothing;
    };

    void Pump();
    bool WriteFront(Piece& piece);
    void TopUpStream();

    QPointer<QTcpSocket> socket_;
    std::optional<int> byteGapMs_;
    bool stream_ = false;
    bool closing_ = false;
    std::deque<Piece> queue_;
    QTimer timer_;
    QTimer streamTimer_;
    QElapsedTimer clock_;
    std::mt19937 noise_;
};

}  // namespace readersim
