#include "readerlink.h"

#include <poll.h>

#include "cardlink/porttext.h"

namespace readerwatch {

namespace {

QString Seconds(int ms) {
    return QString::number(ms / 1000.0, 'g', 3);
}

// Whether the socket has something to read (or has closed) that the event loop has not handed
// on yet: after the thread was held up (a clock setting waits for quiet input) the answer may be
// waiting behind this tick.
bool InputWaiting(int descriptor) {
    if (descriptor < 0) return false;
    pollfd p{descriptor, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

ReaderLink::ReaderLink(const ReaderAddress& address, const WatchSettings& settings,
                       Watcher::EventSink sink, SocketWatch& sockets)
    : key_(address.Key()), settings_(settings), sink_(std::move(sink)), sockets_(sockets) {
    reader_.SetRemoteHost(address.host);
    reader_.SetRemotePort(address.port);
    reader_.SetDesc(address.host);
    // The numbers the batch programs give their link, so that events carry the same ports.
    reader_.SetID(1);
    reader_.SetReader(0);
    reader_.SetOnCardCode([this](bool offline, std::int32_t port, std::int32_t code,
                                 cardlink::TDateTime stamp, std::int8_t cmode) {
        sink_(CardEvent(key_, QDateTime::currentDateTime(), offline, port, code, stamp, cmode));
    });
    reader_.SetOnBypass([this](std::int32_t port, std::int32_t state) {
        sink_(BypassEvent(key_, QDateTime::currentDateTime(), port, state));
    });
    reader_.SetOnPowerup([this](std::int32_t port) {
        sink_(PowerupEvent(key_, QDateTime::currentDateTime(), port));
    });
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &reader_, [this] { OnTimer(); });
}

ReaderLink::~ReaderLink() {
    timer_.stop();
    Unwatch();
}

bool ReaderLink::Release(const QString& why) {
    if (state_.Current() == LinkState::State::Released) return false;
    Apply(state_.Release(why));
    return true;
}

bool ReaderLink::Retake(const QString& why) {
    if (state_.Current() != LinkState::State::Released) return false;
    Apply(state_.Retake(why));
    return true;
}

void ReaderLink::Apply(const LinkState::Steps& steps) {
    if (steps.close) CloseLink();
    if (steps.announce) Announce(*steps.announce, steps.reason);
    if (steps.connect) BeginConnect();
    if (steps.waitMs) {
        waiting_ = Waiting::Pause;
        timer_.start(*steps.waitMs);
    }
}

void ReaderLink::Announce(EventKind kind, const QString& reason) {
    sink_(LinkEvent(kind, key_, QDateTime::currentDateTime(), reason));
}

void ReaderLink::BeginConnect() {
    cardlink::TcpClient::Step step;
    try {
        step = reader_.StartReconnect();
    } catch (const cardlink::ConversionError& error) {
        Apply(state_.ConnectFailed(QString::fromUtf8(error.what())));
        return;
    }
    if (step == cardlink::TcpClient::Step::Pending) {
        Watch(SocketWatch::Interest::Write);
        waiting_ = Waiting::Connect;
        timer_.start(settings_.connectTimeoutMs);
        return;
    }
    OnConnectDecided();
}

void ReaderLink::OnConnectDecided() {
    const cardlink::TcpClient::Step step = reader_.FinishReconnect();
    if (step == cardlink::TcpClient::Step::Pending) return;
    Unwatch();
    timer_.stop();
    waiting_ = Waiting::Nothing;
    if (step == cardlink::TcpClient::Step::Failed) {
        Apply(state_.ConnectFailed(reader_.ConnectFailure()));
        return;
    }
    lastHeard_ = Clock::now();
    probing_ = false;
    Watch(SocketWatch::Interest::Read);
    Apply(state_.ConnectSucceeded());
}

void ReaderLink::OnConnectTimedOut() {
    Unwatch();
    reader_.AbandonReconnect();
    Apply(state_.ConnectFailed(
        QStringLiteral("no answer in %1 s").arg(Seconds(settings_.connectTimeoutMs))));
}

void ReaderLink::OnTimer() {
    const Waiting was = waiting_;
    waiting_ = Waiting::Nothing;
    if (was == Waiting::Pause) Apply(state_.PauseOver());
    if (was == Waiting::Connect) OnConnectTimedOut();
}

void ReaderLink::OnReadable() {
    if (state_.Current() != LinkState::State::Up) return;
    // A closed connection reads as readable with nothing to read.
    if (reader_.PeerGone()) {
        Apply(state_.Lost(QStringLiteral("connection closed by the reader")));
        return;
    }
    lastHeard_ = Clock::now();
    reader_.Poll();
}

void ReaderLink::Tick(Clock::time_point now, bool minuteChanged) {
    if (state_.Current() != LinkState::State::Up) return;
    const auto heartbeat = std::chrono::milliseconds(settings_.heartbeatMs);
    if (probing_) {
        // The echo clears Backout; anything else the reader sends shows it alive as well.
        if (!reader_.Backout() || lastHeard_ > probeSentAt_) {
            probing_ = false;
        } else if (now - probeSentAt_ >= heartbeat) {
            if (InputWaiting(reader_.Descriptor())) {
                OnReadable();
                return;
            }
            Apply(state_.Lost(QStringLiteral("heartbeat unanswered for %1 s")
                                  .arg(Seconds(settings_.heartbeatMs))));
            return;
        }
    } else if (now - lastHeard_ >= heartbeat) {
        reader_.SetBackout(true);
        reader_.SendHeartbeat();
        probing_ = true;
        probeSentAt_ = now;
    }
    // The link's own heartbeat goes out from the first idle poll after the minute changes.
    if (minuteChanged) reader_.Poll();
}

void ReaderLink::CloseLink() {
    timer_.stop();
    waiting_ = Waiting::Nothing;
    Unwatch();
    reader_.Close();
    reader_.SetEnable(false);
    probing_ = false;
}

void ReaderLink::Watch(SocketWatch::Interest interest) {
    Unwatch();
    watched_ = reader_.Descriptor();
    if (interest == SocketWatch::Interest::Read) {
        sockets_.Watch(watched_, interest, [this] { OnReadable(); });
    } else {
        sockets_.Watch(watched_, interest, [this] { OnConnectDecided(); });
    }
}

void ReaderLink::Unwatch() {
    if (watched_ < 0) return;
    sockets_.Unwatch(watched_);
    watched_ = -1;
}

}  // namespace readerwatch
