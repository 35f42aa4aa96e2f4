#pragma once

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <map>
#include <memory>
#include <vector>

#include "siteconsole/console.h"

class QTcpServer;

namespace siteconsole {

// The live events for every WebSocket client: events stored since the last look are read
// every `intervalMs` and sent to each client as the watch's JSON objects, one message each.
class LiveFeed : public QObject {
    Q_OBJECT
  public:
    LiveFeed(SiteView& view, int intervalMs, QObject* parent = nullptr);
    // Takes the client; with `after`, it is first sent what was stored after that event.
    void Add(std::unique_ptr<QWebSocket> client, std::optional<qlonglong> after);

  private:
    void Look();
    // Sends what was committed late of the ids skipped so far.
    void LookBack();
    void Send(QWebSocket* client, const QString& message);
    void SendToAll(const StoredEvent& event);

    SiteView& view_;
    QTimer timer_;
    std::optional<qlonglong> last_;
    // Several watches store at once on a server: a row numbered before one already sent may be
    // committed after it. The ids skipped over are looked for a while, each since first skipped.
    std::map<qlonglong, QElapsedTimer> skipped_;
    std::vector<QPointer<QWebSocket>> clients_;
    QHash<QWebSocket*, qint64> unsent_;  // bytes sent to each client and not yet written
    bool failing_ = false;
};

// The console on the network, kept thin: each request is handed to Console as a plain
// HttpRequest and its answer written back as HTTP/1.1; upgrades to WebSocket go to the feed.
class ConsoleServer : public QAbstractHttpServer {
    Q_OBJECT
  public:
    ConsoleServer(Console& console, LiveFeed& feed, QObject* parent = nullptr);

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    void TakeWebSockets();

    Console& console_;
    LiveFeed& feed_;
};

}  // namespace siteconsole
