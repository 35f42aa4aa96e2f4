/*
 * Writes the destinations' figures as Prometheus text and answers HTTP requests for them. Accept
 * gathers each connection's bytes until the head is complete, asks the metrics_ callback for the
 * body and lets MetricsAnswer make the whole response from the two. MetricsText is separate from
 * the server and works only on the figures it is given. Everything runs from socket signals on the
 * event loop, with a buffer and a timer for each connection, so a slow client does not hold up the
 * others.
 */
#include "metrics.h"

#include <QTcpSocket>
#include <QTimer>

#include "shell/metricstext.h"

namespace sitefeed {

namespace {

// A request longer than this is no scrape.
constexpr qsizetype kLongestHead = 8192;
constexpr int kRequestTimeoutMs = 5000;

// Leaves the brace open, so that the caller can add another label before closing it, as the
// failures do.
QByteArray Label(const QString& destination) {
    return "{destination=\"" + shell::MetricsLabelValue(destination).toUtf8() + "\"";
}

QByteArray Answer(int status, const char* reason, const QByteArray& type, const QByteArray& body) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

QByteArray MetricsText(const std::vector<std::pair<QString, DestinationMetrics>>& destinations) {
    QByteArray out;
    // Prometheus wants the samples of one metric together under its HELP and TYPE lines, so the
    // loop over the destinations is inside each family. Without destinations only those two lines
    // are written.
    const auto family = [&](const char* name, const char* type, const char* help,
                            const std::function<QByteArray(const DestinationMetrics&)>& value) {
        out += QByteArray("# HELP sitefeed_") + name + ' ' + help + '\n';
        out += QByteArray("# TYPE sitefeed_") + name + ' ' + type + '\n';
        for (const auto& [destination, metrics] : destinations) {
            out += QByteArray("sitefeed_") + name + Label(destination) + "} " + value(metrics) + '\n';
        }
    };
    family("delivered_items_total", "counter", "Items the destination acknowledged.",
           [](const DestinationMetrics& m) { return QByteArray::number(m.delivered); });
    family("lag_items", "gauge", "Items of the site not yet delivered to the destination.",
           [](const DestinationMetrics& m) { return QByteArray::number(m.lagItems); });
    family("lag_seconds", "gauge",
           "How long the oldest item not yet delivered has waited since the feed first saw it.",
           [](const DestinationMetrics& m) { return QByteArray::number(m.lagSeconds, 'f', 3); });
    out += "# HELP sitefeed_failures_total Tries that failed, by reason.\n"
           "# TYPE sitefeed_failures_total counter\n";
    for (const auto& [destination, metrics] : destinations) {
        // One line for each reason, zeros included, so a series exists before its first failure.
        // The index into failures follows the order of kFailureReasons.
        for (std::size_t r = 0; r < std::size(kFailureReasons); ++r) {
            out += "sitefeed_failures_total" + Label(destination) + ",reason=\"" +
                   ReasonName(kFailureReasons[r]) + "\"} " + QByteArray::number(metrics.failures[r]) +
                   '\n';
        }
    }
    family("dead_letters", "gauge", "Items the destination refused, kept in feed_dead_letters.",
           [](const DestinationMetrics& m) { return QByteArray::number(m.deadLetters); });
    family("destination_up", "gauge",
           "1 while the destination takes items, 0 while tries to reach it fail.",
           [](const DestinationMetrics& m) { return QByteArray(m.up ? "1" : "0"); });
    return out;
}

QByteArray MetricsAnswer(const QByteArray& head, const QByteArray& body) {
    const QByteArray line = head.left(head.indexOf("\r\n"));
    const QList<QByteArray> parts = line.split(' ');
    // An empty head, which Accept passes for a request that grew too long, does not have three
    // parts and gets 400 here.
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
        return Answer(400, "Bad Request", "text/plain", "not an HTTP request\n");
    }
    QByteArray path = parts[1];
    // "/metrics?x=1" is taken as "/metrics".
    if (const qsizetype query = path.indexOf('?'); query >= 0) path.truncate(query);
    // The path is tested before the method, so a POST to another path gets 404, not 405.
    if (path != "/metrics") return Answer(404, "Not Found", "text/plain", "only /metrics is here\n");
    if (parts[0] != "GET" && parts[0] != "HEAD") {
        return Answer(405, "Method Not Allowed", "text/plain", "GET /metrics\n");
    }
    QByteArray answer = Answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body);
    // The answer is built in full first, so HEAD reports the Content-Length that GET would have.
    // The cut comes after the first blank line, and the 4 keeps that line.
    if (parts[0] == "HEAD") answer.truncate(answer.indexOf("\r\n\r\n") + 4);
    return answer;
}

MetricsServer::MetricsServer(std::function<QByteArray()> metrics) : metrics_(std::move(metrics)) {
    connect(&server_, &QTcpServer::newConnection, this, &MetricsServer::Accept);
}

bool MetricsServer::Listen(const QHostAddress& address, quint16 port, QString& why) {
    if (server_.listen(address, port)) return true;
    why = server_.errorString();
    return false;
}

void MetricsServer::Accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto* buffer = new QByteArray;
        auto* timer = new QTimer(socket);
        // Never stopped after an answer, so it limits the whole connection: a client that is slow
        // to send or slow to read is cut off after 5 seconds. As a child of the socket the timer
        // goes with it.
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(kRequestTimeoutMs);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The buffer is no QObject and has no parent, so it is freed when the socket is destroyed.
        connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            // Later bytes are still read but change nothing: a connection gets one answer.
            if (socket->property("answered").toBool()) return;
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            // An unfinished head waits for more bytes until 8192 have come; then it goes on with
            // an empty head.
            if (end < 0 && buffer->size() < kLongestHead) return;
            const QByteArray head = end < 0 ? QByteArray() : buffer->left(end + 2);
            socket->setProperty("answered", true);
            // The callback runs at each request, also one that ends in an error, so the figures
            // are those of this moment.
            socket->write(MetricsAnswer(head, metrics_()));
            socket->disconnectFromHost();
        });
    }
}

}  // namespace sitefeed
