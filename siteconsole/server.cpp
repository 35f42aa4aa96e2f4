#include "server.h"

#include <QHttpServerRequest>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrlQuery>

#include "site/sitedatabase.h"
#include "siteconsole/api.h"
#include "siteconsole/searchquery.h"

namespace siteconsole {

namespace {

// While more than this waits to be sent to a client, a download makes no more of its body.
constexpr qint64 kStreamBacklog = 1 << 20;
// Live events a client may leave unread before it is let go.
constexpr qint64 kClientBacklog = 16 << 20;
// How long an id skipped over is looked for: a transaction commits well within it. A wider
// jump than kLargestSkip is not a commit that came late (a table emptied, numbers given up).
constexpr int kSkippedForMs = 10000;
constexpr qlonglong kLargestSkip = 1000;
constexpr std::size_t kSkippedAtOnce = 200;

QByteArray Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 429:
            return "Too Many Requests";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

QByteArray MethodName(QHttpServerRequest::Method method) {
    switch (method) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        case QHttpServerRequest::Method::Options:
            return "OPTIONS";
        case QHttpServerRequest::Method::Patch:
            return "PATCH";
        default:
            return "OTHER";
    }
}

// A query as forms send it: '+' stands for a space.
QUrlQuery FormQuery(const QUrl& url) {
    return QUrlQuery(url.query(QUrl::FullyEncoded).replace(QLatin1Char('+'), QLatin1String("%20")));
}

QByteArray Chunk(const QByteArray& piece) {
    return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
}

// Writes a streamed body as chunks, as fast as the client takes them.
class StreamPump : public QObject {
  public:
    StreamPump(QTcpSocket* socket, std::function<QByteArray()> next)
        : QObject(socket), socket_(socket), next_(std::move(next)) {
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { Pump(); });
        Pump();
    }

  private:
    void Pump() {
        try {
            while (socket_->bytesToWrite() < kStreamBacklog) {
                const QByteArray piece = next_();
                if (piece.isEmpty()) {
                    socket_->write("0\r\n\r\n");
                    deleteLater();
                    disconnect(socket_, nullptr, this, nullptr);
                    return;
                }
                socket_->write(Chunk(piece));
            }
        } catch (const std::exception&) {
            // The body cannot be finished: the client must not take it for whole.
            disconnect(socket_, nullptr, this, nullptr);
            socket_->abort();
            deleteLater();
        }
    }

    QTcpSocket* socket_;
    std::function<QByteArray()> next_;
};

}  // namespace

LiveFeed::LiveFeed(SiteView& view, int intervalMs, QObject* parent) : QObject(parent), view_(view) {
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, &LiveFeed::Look);
}

void LiveFeed::Add(std::unique_ptr<QWebSocket> client, std::optional<qlonglong> after) {
    QWebSocket* socket = client.release();
    socket->setParent(this);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QWebSocket::bytesWritten, this, [this, socket](qint64 bytes) {
        const auto found = unsent_.find(socket);
        if (found != unsent_.end()) *found = std::max<qint64>(0, *found - bytes);
    });
    connect(socket, &QObject::destroyed, this, [this, socket] { unsent_.remove(socket); });
    unsent_.insert(socket, 0);
    try {
        if (!last_) last_ = view_.LastEventId();
        // What the client's page missed between its making and now.
        if (after && *after < *last_) {
            for (const StoredEvent& event : view_.Events(after, kLargestPage)) {
                if (event.id > *last_) break;
                Send(socket, QString::fromUtf8(EventJson(event)));
            }
        }
    } catch (const site::DatabaseError&) {
        // The next look tells of it.
    }
    clients_.emplace_back(socket);
    if (!timer_.isActive()) timer_.start();
}

void LiveFeed::Send(QWebSocket* client, const QString& message) {
    qint64& unsent = unsent_[client];
    if (unsent > kClientBacklog) return;  // closed already, going
    unsent += client->sendTextMessage(message);
    // A client that takes nothing would hold every event in memory: it is let go, and its
    // page asks for what it missed.
    if (unsent > kClientBacklog) {
        client->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      QStringLiteral("too far behind"));
    }
}

void LiveFeed::SendToAll(const StoredEvent& event) {
    const QString message = QString::fromUtf8(EventJson(event));
    for (const QPointer<QWebSocket>& client : clients_) {
        if (client) Send(client, message);
    }
}

void LiveFeed::LookBack() {
    std::erase_if(skipped_,
                  [](const auto& skipped) { return skipped.second.elapsed() >= kSkippedForMs; });
    if (skipped_.empty()) return;
    std::vector<qlonglong> ids;
    for (const auto& [id, since] : skipped_) {
        ids.push_back(id);
        if (ids.size() == kSkippedAtOnce) break;
    }
    for (const StoredEvent& event : view_.EventsWithIds(ids)) {
        SendToAll(event);
        skipped_.erase(event.id);
    }
}

void LiveFeed::Look() {
    std::erase_if(clients_, [](const QPointer<QWebSocket>& client) {
        return !client || client->state() != QAbstractSocket::ConnectedState;
    });
    if (clients_.empty()) {
        // Nobody follows: the next client starts from what is stored then.
        timer_.stop();
        last_.reset();
        skipped_.clear();
        return;
    }
    try {
        if (!last_) last_ = view_.LastEventId();
        for (;;) {
            const std::vector<StoredEvent> events = view_.Events(last_, kLargestPage);
            for (const StoredEvent& event : events) {
                if (event.id - *last_ > 1 && event.id - *last_ <= kLargestSkip) {
                    for (qlonglong id = *last_ + 1; id < event.id; ++id) skipped_[id].start();
                }
                SendToAll(event);
                last_ = event.id;
            }
            if (static_cast<int>(events.size()) < kLargestPage) break;
        }
        LookBack();
        if (failing_) std::fprintf(stderr, "siteconsole: the live events are read again\n");
        failing_ = false;
    } catch (const site::DatabaseError& error) {
        if (!failing_) {
            std::fprintf(stderr, "siteconsole: live events: %s\n", error.what());
            std::fflush(stderr);
        }
        failing_ = true;
        try {
            view_.Recover();
        } catch (const site::DatabaseError&) {
        }
    }
}

ConsoleServer::ConsoleServer(Console& console, LiveFeed& feed, QObject* parent)
    : QAbstractHttpServer(parent), console_(console), feed_(feed) {
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this,
            &ConsoleServer::TakeWebSockets);
}

void ConsoleServer::TakeWebSockets() {
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        HttpRequest handshake;
        handshake.path = socket->requestUrl().path();
        handshake.query = FormQuery(socket->requestUrl());
        const QNetworkRequest request = socket->request();
        for (const QByteArray& name : request.rawHeaderList()) {
            handshake.headers.append({name, request.rawHeader(name)});
        }
        handshake.remote = socket->peerAddress();
        // Who asks was checked before the upgrade; the path and the origin once more here.
        if (handshake.path != QLatin1String("/live/socket")) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                          QStringLiteral("sign in first"));
            socket.release()->deleteLater();
            continue;
        }
        std::optional<qlonglong> after;
        try {
            after = ParseRowNumber(handshake.query, QStringLiteral("after"));
        } catch (const BadRequest&) {
        }
        feed_.Add(std::move(socket), after);
    }
}

bool ConsoleServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpRequest in;
    in.method = MethodName(request.method());
    in.path = request.url().path(QUrl::FullyDecoded);
    in.query = FormQuery(request.url());
    in.headers = request.headers();
    in.body = request.body();
    in.remote = request.remoteAddress();
    const auto* tls = qobject_cast<QSslSocket*>(socket);
    in.secure = tls && tls->isEncrypted();
    // A WebSocket upgrade that may follow the live events is taken ("handled") with nothing
    // written: the server then hands the connection to the feed (TakeWebSockets). One that
    // may not gets its refusal, and the server closes the connection after it.
    const bool upgrade = in.Header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
    if (upgrade && console_.MayFollowLive(in, QDateTime::currentDateTime())) return true;
    const HttpResponse out = upgrade ? console_.RefuseUpgrade(in, QDateTime::currentDateTime())
                                     : console_.Handle(in, QDateTime::currentDateTime());

    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(out.status) + ' ' + Reason(out.status) + "\r\n";
    if (!out.contentType.isEmpty()) head += "Content-Type: " + out.contentType + "\r\n";
    for (const auto& [name, value] : out.headers) head += name + ": " + value + "\r\n";
    const bool head_only = in.method == "HEAD";
    if (out.stream && !head_only) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        socket->write(head);
        if (!out.body.isEmpty()) socket->write(Chunk(out.body));
        new StreamPump(socket, out.stream);
        return true;
    }
    head += "Content-Length: " + QByteArray::number(out.body.size()) + "\r\n\r\n";
    socket->write(head);
    if (!head_only) socket->write(out.body);
    return !upgrade;
}

// Every request is answered by handleRequest; a refused upgrade comes here after its answer.
void ConsoleServer::missingHandler(const QHttpServerRequest& /*request*/, QTcpSocket* /*socket*/) {}

}  // namespace siteconsole
