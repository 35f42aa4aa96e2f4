#pragma once

#include <QHostAddress>
#include <QString>
#include <QTcpSocket>

namespace readersim {

// Keeps a reader's port its own while the reader refuses connections. A socket bound to the
// port that never listens holds it: a connect is answered with a reset, as at a port nobody
// holds, but the system gives the port to no other socket meanwhile, neither to one that asks
// for a free port nor to one that names it. Without it a reader that restarts lets its port
// go, and whatever takes it next (another simulator, any listener) answers in its place.
//
// The reader's listener binds beside the holder while the holder shares the port: the system
// lets two sockets that both ask to reuse an address bind it as long as only one listens.
class PortHold {
  public:
    // Binds `port` on `address` (0: a free one), sharing it; false with the system's reason.
    bool Bind(const QHostAddress& address, quint16 port, QString* error);
    bool Bound() const { return socket_.state() == QAbstractSocket::BoundState; }
    quint16 Port() const { return socket_.localPort(); }
    // Whether another socket may bind the port beside the holder: only for the moment the
    // reader's own listener binds it.
    void Share(bool share);

  private:
    QTcpSocket socket_;
};

}  // namespace readersim
