#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <functional>
#include <utility>
#include <vector>

#include "sitefeed/destination.h"

namespace sitefeed {

// The metrics of the destinations this sitefeed serves, in Prometheus's text format.
QByteArray MetricsText(const std::vector<std::pair<QString, DestinationMetrics>>& destinations);

// The answer to one HTTP request `head` (its request line and headers): /metrics with `body`,
// 404 for another path, 405 for another method, 400 for what is no request.
QByteArray MetricsAnswer(const QByteArray& head, const QByteArray& body);

// /metrics on HTTP, loopback unless told otherwise: each connection one request, answered and
// closed.
class MetricsServer : public QObject {
  public:
    explicit MetricsServer(std::function<QByteArray()> metrics);
    // False, with the reason in `why`, when the address cannot be listened on.
    bool Listen(const QHostAddress& address, quint16 port, QString& why);
    quint16 Port() const { return server_.serverPort(); }

  private:
    void Accept();

    std::function<QByteArray()> metrics_;
    QTcpServer server_;
};

}  // namespace sitefeed
