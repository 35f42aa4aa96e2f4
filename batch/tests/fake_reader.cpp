#include "fake_reader.h"

#include "cardlink/commands.h"

#include <QTcpSocket>
#include <stdexcept>

#include "cardlink/frame.h"

namespace batch::testing {

namespace {

// Frames on the wire: E6, L, payload, C, EB, with L = payload + 2; L = 0 for a long frame of
// 269 payload bytes.
constexpr int kLongFrameSize = 273;

}  // namespace

FakeReader::FakeReader(Behaviour behaviour) : behaviour_(behaviour) {
    connect(&server_, &QTcpServer::newConnection, this, &FakeReader::Accept);
    if (!server_.listen(QHostAddress::LocalHost, hold_.Port())) {
        throw std::runtime_error("fake reader cannot listen");
    }
}

void FakeReader::Accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections_;
        socket->setParent(this);
        pending_.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Receive(socket); });
        // An unfinished frame goes with its connection. The socket is deleted later because it is
        // still emitting this signal.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            pending_.remove(socket);
            socket->deleteLater();
        });
    }
    // Closing stops only the listening: the accepted socket stays open and silent, while a later
    // connect is refused.
    if (behaviour_ == Behaviour::AcceptOnce) server_.close();
}

void FakeReader::Receive(QTcpSocket* socket) {
    // A reference, so that a partial frame stays in the map until more bytes arrive.
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype start = buffer.indexOf(static_cast<char>(cardlink::kStartByte));
        if (start < 0) {
            buffer.clear();
            return;
        }
        buffer.remove(0, start);
        if (buffer.size() < 2) return;
        const auto lengthByte = static_cast<std::uint8_t>(buffer[1]);
        // The length byte leaves out the start byte and itself: L = 6 means 4 payload bytes and a
        // frame of 8.
        const qsizetype frameSize = lengthByte == 0 ? kLongFrameSize : lengthByte + 2;
        if (buffer.size() < frameSize) return;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.constData());
        // Taken before the remove below, since bytes points into the buffer.
        cardlink::ByteString payload(bytes + 2, bytes + frameSize - 2);
        buffer.remove(0, frameSize);
        // The link sends a heartbeat by itself on an idle link when the minute changes (after
        // a time-out, say); that is not one of the program's requests, and a device echoes it.
        if (payload == cardlink::ByteString{0x00, 0x0C}) {
            if (behaviour_ != Behaviour::Answer) continue;
            const cardlink::ByteString echo = cardlink::HeartbeatFrame();
            socket->write(reinterpret_cast<const char*>(echo.data()),
                          static_cast<qint64>(echo.size()));
            continue;
        }
        requests_.push_back(std::move(payload));
        if (behaviour_ != Behaviour::Answer) continue;
        // Repeats the second byte of the request, or 0 if it has none. The payload was moved away
        // above, so it is read from the list.
        const cardlink::ByteString reply = cardlink::BuildShortFrame(
            {0x00, requests_.back().size() > 1 ? requests_.back()[1] : std::uint8_t{0}, 0x00, 0x00,
             0x00, 0x00});
        socket->write(reinterpret_cast<const char*>(reply.data()),
                      static_cast<qint64>(reply.size()));
    }
}

}  // namespace batch::testing
