#include "readerlink.h"

#include <QDateTime>
#include <chrono>
#include <climits>

#include "cardlink/porttext.h"
#include "site/siteschema.h"

namespace readerwatch {

namespace {

using cardlink::LinkClock;

cardlink::LoopLink::Settings LinkSettings(const WatchSettings& settings) {
    cardlink::LoopLink::Settings link;
    link.alwaysListening = true;
    link.connectTimeoutMs = settings.connectTimeoutMs;
    link.core.hearEverything = true;
    link.core.silenceProbeMs = settings.heartbeatMs;
    // The numbers the batch programs give their link, so that events carry the same ports.
    link.core.id = 1;
    link.core.reader = 0;
    return link;
}

QString Seconds(int ms) {
    return QString::number(ms / 1000.0, 'g', 3);
}

}  // namespace

ReaderLink::ReaderLink(const ReaderAddress& address, const WatchSettings& settings,
                       Watcher::EventSink sink, cardlink::LinkLoop& loop)
    : address_(address),
      key_(address.Key()),
      settings_(settings),
      sink_(std::move(sink)),
      link_(loop, LinkSettings(settings)),
      pause_(loop.Timers(), [this] { Apply(state_.PauseOver()); }) {
    link_.OnRead([this] { OnRead(); });
    link_.OnEvents([this](std::vector<cardlink::LinkEvent> events) { OnEvents(events); });
    link_.OnClosed([this] { Apply(state_.Lost(QStringLiteral("connection closed by the reader"))); });
    link_.OnSilent([this] { OnSilent(); });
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

std::optional<int> ReaderLink::FailingMs() const {
    if (!failingSince_.isValid()) return std::nullopt;
    return static_cast<int>(std::min<qint64>(failingSince_.elapsed(), INT_MAX));
}

bool ReaderLink::Connected() const {
    return state_.Current() == LinkState::State::Up ||
           state_.Current() == LinkState::State::Hearing;
}

void ReaderLink::Apply(const LinkState::Steps& steps) {
    switch (state_.Current()) {
        case LinkState::State::Waiting:
            if (!failingSince_.isValid()) failingSince_.start();
            break;
        case LinkState::State::Up:
        case LinkState::State::Released:
        case LinkState::State::Idle:
            failingSince_.invalidate();
            break;
        case LinkState::State::Connecting:
        case LinkState::State::Hearing:
            break;
    }
    if (steps.close) {
        pause_.Clear();
        link_.Close();
    }
    if (steps.announce) Announce(*steps.announce, steps.reason);
    if (steps.probe) {
        link_.Core().ProbeSilence(LinkClock::now());
        link_.CoreChanged();
    }
    if (steps.connect) BeginConnect();
    if (steps.waitMs) pause_.At(LinkClock::now() + std::chrono::milliseconds(*steps.waitMs));
}

void ReaderLink::Announce(EventKind kind, const QString& reason) {
    sink_(Changed(key_, QDateTime::currentDateTime(), kind == EventKind::Connected, reason));
}

void ReaderLink::BeginConnect() {
    try {
        link_.Connect(address_.host, address_.port, [this](bool connected) { OnConnected(connected); });
    } catch (const cardlink::ConversionError& error) {
        Apply(state_.ConnectFailed(QString::fromUtf8(error.what())));
    }
}

void ReaderLink::OnConnected(bool connected) {
    if (!connected) {
        Apply(state_.ConnectFailed(link_.ConnectFailure()));
        return;
    }
    Apply(state_.ConnectSucceeded());
}

void ReaderLink::OnRead() {
    // Told connected before what it said.
    if (Connected() && link_.Core().Heard()) Apply(state_.Heard());
}

void ReaderLink::OnEvents(const std::vector<cardlink::LinkEvent>& events) {
    if (!Connected()) return;
    const QDateTime received = QDateTime::currentDateTime();
    for (const cardlink::LinkEvent& event : events) sink_(Heard(key_, received, event));
}

void ReaderLink::OnSilent() {
    if (!Connected()) return;
    Apply(state_.Unanswered(
        QStringLiteral("%1: heartbeat unanswered for %2 s")
            .arg(QLatin1String(site::kNotAnsweringReason), Seconds(settings_.heartbeatMs))));
}

}  // namespace readerwatch
