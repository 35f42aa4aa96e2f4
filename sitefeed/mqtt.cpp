#include "mqtt.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cerrno>
#include <map>
#include <mutex>

namespace sitefeed {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;
// Messages on their way to the broker at once: enough to keep a local broker busy.
constexpr int kInFlight = 100;
// How long a stop waits for the broker to take "offline".
constexpr auto kOfflineWait = std::chrono::milliseconds(1000);
// Where the system keeps its CAs, for mqtts:// without a ca-file.
constexpr char kSystemCas[] = "/etc/ssl/certs";

const QByteArray kOnline = "online";
const QByteArray kOffline = "offline";

void StartLibrary() {
    static const int started = mosquitto_lib_init();
    (void)started;
}

QString ErrorText(int code) {
    if (code == MOSQ_ERR_ERRNO) return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(code));
}

FailureReason ReasonOf(int code) {
    switch (code) {
        case MOSQ_ERR_TLS:
        case MOSQ_ERR_TLS_HANDSHAKE:
        case MOSQ_ERR_OCSP:
            return FailureReason::Tls;
        case MOSQ_ERR_CONN_REFUSED:
        case MOSQ_ERR_AUTH:
        case MOSQ_ERR_ACL_DENIED:
        case MOSQ_ERR_CONN_LOST:
        case MOSQ_ERR_PROTOCOL:
        case MOSQ_ERR_KEEPALIVE:
            return FailureReason::Broker;
        default:
            return FailureReason::Connect;
    }
}

}  // namespace

// What the network thread and the event loop share. The items of the batch under way are
// published from the event loop (libmosquitto in its threaded mode takes that) and their
// acknowledgements come on the network thread, by message id.
struct Mqtt::State {
    QString host;
    int port = 1883;
    bool tls = false;
    QString caFile;
    QString prefix;
    QString shown;
    Credentials credentials;
    double firstPause = 1;
    double longestPause = 300;
    int timeoutMs = 10000;
    QPointer<QObject> context;

    struct mosquitto* mosq = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> connected{false};
    // The batch under way: the message ids still unacknowledged, and what to call.
    quint64 batch = 0;
    std::map<int, std::size_t> waiting;
    std::function<void(const SendResult&)> done;
    std::vector<std::size_t> refused;
    QString refusal;
    int onlineMid = -1;
    int offlineMid = -1;
    bool offlineAcked = false;
    QString lastTrouble;

    // Answers the batch under way, on the event loop, unless it was given up meanwhile.
    void Answer(SendResult result) {
        std::function<void(const SendResult&)> call;
        quint64 number = 0;
        {
            const std::lock_guard lock(mutex);
            if (!done) return;
            call = std::move(done);
            done = nullptr;
            waiting.clear();
            number = batch;
        }
        if (!context) return;
        QMetaObject::invokeMethod(
            context.data(),
            [this, call, number, result] {
                {
                    const std::lock_guard lock(mutex);
                    if (number != batch) return;
                }
                call(result);
            },
            Qt::QueuedConnection);
    }

    void Lost(int code, const QString& doing) {
        connected = false;
        SendResult result;
        result.kind = SendResult::Kind::Retry;
        result.reason = ReasonOf(code);
        result.error = QStringLiteral("%1: %2: %3").arg(shown, doing, ErrorText(code));
        {
            const std::lock_guard lock(mutex);
            lastTrouble = result.error;
        }
        Answer(result);
    }
};

Mqtt::Mqtt(const DestinationConfig& config, Credentials credentials, double firstPauseSeconds,
           double longestPauseSeconds)
    : state_(std::make_shared<State>()) {
    StartLibrary();
    State& s = *state_;
    s.host = config.url.host();
    s.tls = config.url.scheme() == QLatin1String("mqtts");
    s.port = config.url.port(s.tls ? 8883 : 1883);
    s.caFile = config.caFile;
    s.prefix = config.topic;
    s.shown = config.Shown();
    s.credentials = std::move(credentials);
    s.firstPause = firstPauseSeconds;
    s.longestPause = longestPauseSeconds;
    s.timeoutMs = config.timeoutMs;
    s.context = &context_;

    // A client id of its own for each connection: the broker drops an older session of the
    // same id, which another sitefeed taking over might still hold for a moment.
    const QByteArray id = QStringLiteral("sitefeed-%1-%2")
                              .arg(config.name)
                              .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'))
                              .toUtf8()
                              .left(23);
    s.mosq = mosquitto_new(id.constData(), true, &s);
    if (!s.mosq) throw ConfigError("the MQTT library could not make a client");
    mosquitto_threaded_set(s.mosq, true);
    mosquitto_int_option(s.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(s.mosq, kInFlight);
    // A batch's last messages would otherwise wait for the broker's acknowledgement of the
    // ones before.
    mosquitto_int_option(s.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    const QByteArray feedTopic = (s.prefix + QStringLiteral("/feed")).toUtf8();
    mosquitto_will_set(s.mosq, feedTopic.constData(), static_cast<int>(kOffline.size()),
                       kOffline.constData(), 1, true);
    if (!s.credentials.user.isEmpty()) {
        mosquitto_username_pw_set(s.mosq, s.credentials.user.constData(),
                                  s.credentials.password.constData());
    }
    if (s.tls) {
        const QByteArray ca = s.caFile.toLocal8Bit();
        const int rc = mosquitto_tls_set(s.mosq, ca.isEmpty() ? nullptr : ca.constData(),
                                         ca.isEmpty() ? kSystemCas : nullptr, nullptr, nullptr,
                                         nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            throw ConfigError(QStringLiteral("destination %1: TLS: %2")
                                  .arg(config.name, ErrorText(rc))
                                  .toStdString());
        }
        mosquitto_tls_opts_set(s.mosq, 1, nullptr, nullptr);
    }
    mosquitto_connect_callback_set(s.mosq, [](struct mosquitto* mosq, void* data, int rc) {
        auto& state = *static_cast<State*>(data);
        if (rc != 0) {
            // Refused by the broker: a login it does not take, say.
            state.Lost(MOSQ_ERR_CONN_REFUSED,
                       QStringLiteral("the broker refused the connection (%1)")
                           .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
            return;
        }
        state.connected = true;
        const QByteArray topic = (state.prefix + QStringLiteral("/feed")).toUtf8();
        int mid = 0;
        mosquitto_publish(mosq, &mid, topic.constData(), static_cast<int>(kOnline.size()),
                          kOnline.constData(), 1, true);
        const std::lock_guard lock(state.mutex);
        state.onlineMid = mid;
        state.lastTrouble.clear();
    });
    mosquitto_disconnect_callback_set(s.mosq, [](struct mosquitto*, void* data, int rc) {
        auto& state = *static_cast<State*>(data);
        state.connected = false;
        if (rc != 0) state.Lost(MOSQ_ERR_CONN_LOST, QStringLiteral("the connection was lost"));
        state.wake.notify_all();
    });
    mosquitto_publish_callback_set(s.mosq, [](struct mosquitto*, void* data, int mid) {
        auto& state = *static_cast<State*>(data);
        bool all = false;
        {
            const std::lock_guard lock(state.mutex);
            if (mid == state.offlineMid) {
                state.offlineAcked = true;
                state.wake.notify_all();
                return;
            }
            if (state.waiting.erase(mid) == 0 || !state.waiting.empty() || !state.done) return;
            all = true;
        }
        if (!all) return;
        SendResult result;
        result.kind = SendResult::Kind::Delivered;
        {
            const std::lock_guard lock(state.mutex);
            result.refused = state.refused;
            result.answer = state.refusal;
        }
        result.reason = FailureReason::Broker;
        result.error = result.answer;
        state.Answer(result);
    });
}

Mqtt::~Mqtt() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    mosquitto_destroy(state_->mosq);
}

void Mqtt::Start() {
    thread_ = std::thread(&Mqtt::Loop, state_);
}

bool Mqtt::Up() const {
    return state_->connected;
}

void Mqtt::Loop(const std::shared_ptr<State>& shared) {
    State& s = *shared;
    Backoff backoff(s.firstPause, s.longestPause);
    const QByteArray host = s.host.toUtf8();
    bool open = false;
    const auto pause = [&](double seconds) {
        std::unique_lock lock(s.mutex);
        s.wake.wait_for(lock, std::chrono::milliseconds(static_cast<int>(seconds * 1000)),
                        [&s] { return s.stopping; });
    };
    for (;;) {
        {
            const std::lock_guard lock(s.mutex);
            if (s.stopping) break;
        }
        if (!open) {
            const int rc = mosquitto_connect(s.mosq, host.constData(), s.port, kKeepAliveSeconds);
            if (rc != MOSQ_ERR_SUCCESS) {
                s.Lost(rc, QStringLiteral("cannot connect"));
                pause(backoff.Next());
                continue;
            }
            open = true;
        }
        const int rc = mosquitto_loop(s.mosq, 200, 1);
        if (rc == MOSQ_ERR_SUCCESS) {
            if (s.connected) backoff.Reset();
            // A broker that leaves Nagle's algorithm on holds each acknowledgement back until
            // the one before was acknowledged itself, which the kernel does only after 40 ms
            // when it has nothing else to send: the last acknowledgements of each batch would
            // wait that long. Acknowledged at once instead (the kernel forgets it now and then,
            // so told again each time round).
            const int fd = mosquitto_socket(s.mosq);
            const int on = 1;
            if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            continue;
        }
        // Lost, or refused at its CONNACK: opened again after a pause.
        if (s.connected || rc != MOSQ_ERR_NO_CONN) s.Lost(rc, QStringLiteral("the connection was lost"));
        s.connected = false;
        open = false;
        mosquitto_disconnect(s.mosq);
        pause(backoff.Next());
    }
    if (open) mosquitto_disconnect(s.mosq);
    // Answered no more: whatever is under way goes with the next holder or start.
}

void Mqtt::Send(const Batch& batch, std::function<void(const SendResult&)> done) {
    State& s = *state_;
    {
        const std::lock_guard lock(s.mutex);
        ++s.batch;
        s.waiting.clear();
        s.refused.clear();
        s.refusal.clear();
        s.done = std::move(done);
    }
    if (!s.connected) {
        SendResult result;
        result.kind = SendResult::Kind::Retry;
        result.reason = FailureReason::Connect;
        {
            const std::lock_guard lock(s.mutex);
            result.error = s.lastTrouble.isEmpty()
                               ? QStringLiteral("%1: not connected yet").arg(s.shown)
                               : s.lastTrouble;
        }
        s.Answer(result);
        return;
    }
    std::size_t published = 0;
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
        const Item& item = batch.items[i];
        const QByteArray topic = TopicOf(item, s.prefix).toUtf8();
        int mid = 0;
        // The lock keeps the acknowledgement of this message from coming before its id is
        // known.
        const std::lock_guard lock(s.mutex);
        const int rc = mosquitto_publish(s.mosq, &mid, topic.constData(),
                                         static_cast<int>(item.json.size()), item.json.constData(), 1,
                                         item.kind == site::FeedKind::Reader);
        if (rc == MOSQ_ERR_SUCCESS) {
            s.waiting[mid] = i;
            ++published;
        } else if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET ||
                   rc == MOSQ_ERR_MALFORMED_UTF8) {
            // This item the broker can never take: a dead letter; the rest goes on.
            s.refused.push_back(i);
            s.refusal = QStringLiteral("%1 cannot take %2: %3").arg(s.shown, item.id, ErrorText(rc));
        } else {
            s.waiting.clear();
            break;
        }
    }
    if (published + s.refused.size() < batch.items.size()) {
        s.Lost(MOSQ_ERR_CONN_LOST, QStringLiteral("publishing failed"));
        return;
    }
    if (published == 0) {
        SendResult result;
        result.kind = SendResult::Kind::Delivered;
        result.reason = FailureReason::Broker;
        {
            const std::lock_guard lock(s.mutex);
            result.refused = s.refused;
            result.answer = s.refusal;
        }
        result.error = result.answer;
        s.Answer(result);
        return;
    }
    // A broker that takes the messages but never acknowledges them.
    const quint64 number = s.batch;
    QTimer::singleShot(s.timeoutMs, &context_, [this, number] {
        State& state = *state_;
        {
            const std::lock_guard lock(state.mutex);
            if (number != state.batch || !state.done) return;
        }
        SendResult result;
        result.kind = SendResult::Kind::Retry;
        result.reason = FailureReason::Timeout;
        result.error = QStringLiteral("%1: no acknowledgement in %2 s")
                           .arg(state.shown)
                           .arg(state.timeoutMs / 1000.0);
        state.Answer(result);
    });
}

void Mqtt::Abort() {
    const std::lock_guard lock(state_->mutex);
    ++state_->batch;
    state_->waiting.clear();
    state_->done = nullptr;
}

void Mqtt::Stop(std::function<void()> stopped) {
    State& s = *state_;
    Abort();
    if (s.connected) {
        const QByteArray topic = (s.prefix + QStringLiteral("/feed")).toUtf8();
        std::unique_lock lock(s.mutex);
        int mid = 0;
        if (mosquitto_publish(s.mosq, &mid, topic.constData(), static_cast<int>(kOffline.size()),
                              kOffline.constData(), 1, true) == MOSQ_ERR_SUCCESS) {
            s.offlineMid = mid;
            s.wake.wait_for(lock, kOfflineWait, [&s] { return s.offlineAcked; });
        }
    }
    {
        const std::lock_guard lock(s.mutex);
        s.stopping = true;
        s.wake.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    stopped();
}

}  // namespace sitefeed
