#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <vector>

#include "cardlink/bytes.h"
#include "cardlink/tests/closed_port.h"

class QTcpSocket;

namespace batch::testing {

// A card reader served by the test itself on 127.0.0.1, for the shell's own tests: it cuts the
// requests out of what it receives and, as told, answers each with a short frame or keeps
// silent. Needs the test's event loop to run (SiteFixture::Run keeps it running).
class FakeReader : public QObject {
    Q_OBJECT

  public:
    enum class Behaviour {
        Answer,      // answers every request
        Silent,      // accepts connections, never answers
        AcceptOnce,  // accepts the first connection, then refuses the others; never answers
    };

    explicit FakeReader(Behaviour behaviour);

    int Port() const { return hold_.Port(); }
    QString PortText() const { return QString::number(Port()); }
    int Connections() const { return connections_; }
    // The payload of every request received, in order.
    const std::vector<cardlink::ByteString>& Requests() const { return requests_; }

  private:
    void Accept();
    void Receive(QTcpSocket* socket);

    Behaviour behaviour_;
    // Holds the port once the server has stopped listening, so that nothing else answers there.
    testpeer::ClosedPort hold_{testpeer::ClosedPort::Sharing::Shared};
    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> pending_;
    int connections_ = 0;
    std::vector<cardlink::ByteString> requests_;
};

}  // namespace batch::testing
