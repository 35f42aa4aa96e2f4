/*
 * Sends queued pieces to one socket in order, each due a delay after it was queued, not after the
 * piece before it. Send, the one-shot timer and the stream timer all enter Pump, which writes what
 * is due from the front of the queue and arms the timer for what is not. Once closing_ is set,
 * nothing more is queued or written.
 */
#include "outbox.h"

#include <QTcpSocket>

#include "cardlink/frame.h"

namespace readersim {

namespace {
constexpr qint64 kStreamChunk = 512;
}

Outbox::Outbox(QTcpSocket* socket, std::optional<int> byteGapMs, bool stream, std::uint32_t seed)
    : socket_(socket), byteGapMs_(byteGapMs), stream_(stream), noise_(seed) {
    clock_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &Outbox::Pump);
    if (stream_) {
        // A tick every millisecond keeps the peer's line busy without spinning this thread.
        connect(&streamTimer_, &QTimer::timeout, this, &Outbox::Pump);
        streamTimer_.start(1);
    }
}

ByteString Outbox::Noise(int count) {
    ByteString bytes(static_cast<std::size_t>(count));
    for (auto& b : bytes) {
        // Draws again until the byte differs from the start byte, so the result still has exactly
        // `count` bytes.
        do {
            b = static_cast<std::uint8_t>(noise_());
        } while (b == cardlink::kStartByte);
    }
    return bytes;
}

void Outbox::Send(ByteString bytes, int delayMs, After after) {
    if (closing_) return;
    queue_.push_back({std::move(bytes), 0, clock_.elapsed() + delayMs, after});
    Pump();
}

bool Outbox::WriteFront(Piece& piece) {
    const char* data = reinterpret_cast<const char*>(piece.bytes.data()) + piece.sent;
    const std::size_t left = piece.bytes.size() - piece.sent;
    // With a gap set, one byte goes out per call: at a gap of 20 ms, three bytes leave at 0, 20
    // and 40 ms at the earliest. An empty piece gives 0 here and counts as finished at once.
    const std::size_t count = byteGapMs_ ? std::min<std::size_t>(1, left) : left;
    socket_->write(data, static_cast<qint64>(count));
    socket_->flush();
    piece.sent += count;
    return piece.sent == piece.bytes.size();
}

void Outbox::Pump() {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
        queue_.clear();
        return;
    }
    while (!queue_.empty() && !closing_) {
        Piece& piece = queue_.front();
        const qint64 now = clock_.elapsed();
        if (piece.due > now) {
            timer_.start(static_cast<int>(piece.due - now));
            return;
        }
        if (!WriteFront(piece)) {
            // Reached only with a gap set, since otherwise the whole piece goes out in one call;
            // that is why byteGapMs_ can be dereferenced.
            piece.due = now + *byteGapMs_;
            timer_.start(*byteGapMs_);
            return;
        }
        // Copied out because pop_front destroys the piece that the reference names.
        const After after = piece.after;
        queue_.pop_front();
        if (after == After::Close) {
            closing_ = true;
            queue_.clear();
            socket_->disconnectFromHost();
            return;
        }
        if (after == After::Restart) {
            emit restartDue();
            return;
        }
    }
    if (stream_ && queue_.empty()) TopUpStream();
}

void Outbox::TopUpStream() {
    // Only as much as the peer takes: what it leaves unread must not pile up here.
    if (closing_ || socket_->bytesToWrite() > 0) return;
    const ByteString chunk = Noise(static_cast<int>(kStreamChunk));
    socket_->write(reinterpret_cast<const char*>(chunk.data()), kStreamChunk);
    socket_->flush();
}

}  // namespace readersim
