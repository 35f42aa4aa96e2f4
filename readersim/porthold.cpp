#include "porthold.h"

#include <sys/socket.h>

namespace readersim {

bool PortHold::Bind(const QHostAddress& address, quint16 port, QString* error) {
    if (socket_.bind(address, port, QAbstractSocket::ReuseAddressHint)) return true;
    if (error) *error = socket_.errorString();
    return false;
}

void PortHold::Share(bool share) {
    const int reuse = share ? 1 : 0;
    ::setsockopt(static_cast<int>(socket_.socketDescriptor()), SOL_SOCKET, SO_REUSEADDR, &reuse,
                 sizeof reuse);
}

}  // namespace readersim
