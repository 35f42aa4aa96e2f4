/*
 * Carries out what LinkState decides for one reader, using a socket, two timers and a host
 * look-up, all driven by the event loop. A try runs from BeginConnect through an optional look-up
 * to ConnectTo and OnConnectDecided; after that OnReadable and OnCoreDue feed the link core, and
 * Pump sends its output and passes its events to the sink. Each outcome goes into state_, and the
 * Steps it returns go through Apply. waiting_ tells what timer_ is running for, and CloseLink ends
 * whatever is under way.
 */
#include "readerlink.h"

#include <QDateTime>
#include <cerrno>
#include <climits>
#include <chrono>
#include <type_traits>
#include <variant>

#include "cardlink/porttext.h"
#include "site/siteschema.h"

namespace readerwatch {

namespace {

using cardlink::LinkClock;
using cardlink::TcpClient;

cardlink::LinkCore::Settings CoreSettings(const WatchSettings& settings) {
    cardlink::LinkCore::Settings core;
    core.hearEverything = true;
    core.silenceProbeMs = settings.heartbeatMs;
    // The numbers the batch programs give their link, so that events carry the same ports.
    core.id = 1;
    core.reader = 0;
    return core;
}

// Formats with three significant digits and no trailing zeros: 20000 gives "20" and 2500 gives
// "2.5".
QString Seconds(int ms) {
    return QString::number(ms / 1000.0, 'g', 3);
}

// Reads a reader's burst in a few gulps at most before the other links get their turn; the
// loop comes back while input is waiting.
constexpr int kReadsPerTurn = 8;

}  // namespace

ReaderLink::ReaderLink(const ReaderAddress& address, const WatchSettings& settings,
                       Watcher::EventSink sink, SocketWatch& sockets)
    : address_(address),
      key_(address.Key()),
      settings_(settings),
      sink_(std::move(sink)),
      sockets_(sockets),
      core_(CoreSettings(settings)) {
    timer_.setSingleShot(true);
    // context_ is the receiver of both timers and of look-up answers, so its destruction ends them
    // together.
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { OnTimer(); });
    coreTimer_.setSingleShot(true);
    coreTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&coreTimer_, &QTimer::timeout, &context_, [this] { OnCoreDue(); });
}

ReaderLink::~ReaderLink() {
    // Closes without asking state_, so no lost event is sent. An owner that wants one calls Stop
    // first.
    CloseLink();
}

// Returns whether this call let the reader go; false means it was released already and nothing was
// done.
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
    // elapsed counts in 64 bits; the cut to INT_MAX keeps a very long failure from overflowing the
    // int.
    return static_cast<int>(std::min<qint64>(failingSince_.elapsed(), INT_MAX));
}

// Runs after state_ has moved, so the switch sees the new state. failingSince_ starts at the first
// Waiting and is not restarted by later ones; Connecting and Hearing leave it running, so it spans
// all the tries of one outage. Only Up, Released and Idle end it.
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
    // Comes first because CloseLink stops timer_ and clears waiting_, which a connect or a pause
    // below sets anew.
    if (steps.close) CloseLink();
    if (steps.announce) Announce(*steps.announce, steps.reason);
    if (steps.probe) {
        core_.ProbeSilence(LinkClock::now());
        Pump();
    }
    // BeginConnect can fail at once and call Apply again from inside. The pause set by that inner
    // call stands, because Steps that ask for a connect carry no waitMs.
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
    try {
        port_ = cardlink::ResolvePort(address_.port.toStdString());
    } catch (const cardlink::ConversionError& error) {
        // timer_ has not been started for the connect yet, so the pause that Apply sets is not
        // disturbed.
        Apply(state_.ConnectFailed(QString::fromUtf8(error.what())));
        return;
    }
    // The look-up counts toward the connect's time.
    timer_.start(settings_.connectTimeoutMs);
    in_addr address{};
    const std::string host = address_.host.toStdString();
    if (cardlink::IsDottedAddress(host, address)) {
        ConnectTo(address);
        return;
    }
    waiting_ = Waiting::Lookup;
    // The answer is queued to context_ and not handled in the callback itself, so that OnLookedUp
    // runs from the event loop and touches the link's members only there.
    lookup_ = cardlink::HostLookup::Start(host, [this](bool found, in_addr looked) {
        QMetaObject::invokeMethod(
            &context_, [this, found, looked] { OnLookedUp(found, looked); },
            Qt::QueuedConnection);
    });
}

void ReaderLink::OnLookedUp(bool found, in_addr address) {
    // Drops an answer that arrives when the link is no longer waiting for a look-up, for example
    // after Release.
    if (waiting_ != Waiting::Lookup) return;
    lookup_.reset();
    if (!found) {
        ConnectFailed(TcpClient::Failure::NameNotFound);
        return;
    }
    ConnectTo(address);
}

void ReaderLink::ConnectTo(const in_addr& address) {
    const TcpClient::Step step = socket_.StartConnectTo(address, port_);
    if (step == TcpClient::Step::Pending) {
        waiting_ = Waiting::Connect;
        // A pending connect makes the socket writable once it has succeeded or failed. timer_
        // keeps running from BeginConnect: with 20 s allowed, a look-up of 5 s leaves 15 s for
        // this.
        Watch(SocketWatch::Interest::Write);
        return;
    }
    // Decided without waiting; the same method handles success and failure as it does for a
    // pending connect.
    OnConnectDecided();
}

void ReaderLink::OnConnectDecided() {
    const TcpClient::Step step = socket_.FinishConnect();
    // Still undecided: the write watch and the time-out both stay in place.
    if (step == TcpClient::Step::Pending) return;
    Unwatch();
    timer_.stop();
    waiting_ = Waiting::Nothing;
    if (step == TcpClient::Step::Failed) {
        Apply(state_.ConnectFailed(QString::fromStdString(
            socket_.FailureText(settings_.connectTimeoutMs))));
        return;
    }
    // The core has to know of the connection before Apply, which may ask it for a probe at once.
    // ArmCore comes last, to see the deadlines that result.
    core_.Connected(LinkClock::now());
    Watch(SocketWatch::Interest::Read);
    Apply(state_.ConnectSucceeded());
    ArmCore();
}

// For failures the socket does not find itself, a name not found or a time-out. The cause is
// stored in socket_ so that FailureText words it like any other failure.
void ReaderLink::ConnectFailed(TcpClient::Failure failure) {
    timer_.stop();
    waiting_ = Waiting::Nothing;
    Unwatch();
    socket_.SetFailure(failure);
    Apply(state_.ConnectFailed(
        QString::fromStdString(socket_.FailureText(settings_.connectTimeoutMs))));
}

void ReaderLink::OnTimer() {
    const Waiting was = waiting_;
    // Cleared before the switch, as the handlers below may start a new wait and set it again.
    waiting_ = Waiting::Nothing;
    switch (was) {
        case Waiting::Pause:
            Apply(state_.PauseOver());
            break;
        case Waiting::Lookup:
            lookup_.reset();
            ConnectFailed(TcpClient::Failure::NoAnswer);
            break;
        case Waiting::Connect:
            ConnectFailed(TcpClient::Failure::NoAnswer);
            break;
        case Waiting::Nothing:
            break;
    }
}

bool ReaderLink::Connected() const {
    return state_.Current() == LinkState::State::Up ||
           state_.Current() == LinkState::State::Hearing;
}

void ReaderLink::OnReadable() {
    if (!Connected()) return;
    bool closed = false;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        const long count = socket_.ReceiveWaiting(readBuffer_.data(), readBuffer_.size());
        if (count > 0) {
            core_.Receive(readBuffer_.data(), static_cast<std::size_t>(count), LinkClock::now());
            // A read that does not fill the buffer has emptied the socket for now. A full one may
            // have left more, so it is read again, up to kReadsPerTurn times.
            if (static_cast<std::size_t>(count) < readBuffer_.size()) break;
            continue;
        }
        // Nothing to read on a readable socket: the reader has closed it, or it failed.
        closed = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    // Told connected before what it said.
    if (core_.Heard()) Apply(state_.Heard());
    // What came before the end is still the reader's.
    Pump();
    if (closed) {
        // Apply closes the link here and stops the core's timer, so ArmCore must not run after it.
        Apply(state_.Lost(QStringLiteral("connection closed by the reader")));
        return;
    }
    ArmCore();
}

void ReaderLink::OnCoreDue() {
    // The timer has fired, so the deadline it was set for no longer counts when ArmCore compares.
    coreArmedFor_.reset();
    if (!Connected()) return;
    core_.Tick(LinkClock::now());
    // Sends what Tick produced, such as a heartbeat, and hands on waiting events before the link
    // may be closed for silence.
    Pump();
    if (core_.Silent()) {
        Apply(state_.Unanswered(
            QStringLiteral("%1: heartbeat unanswered for %2 s")
                .arg(QLatin1String(site::kNotAnsweringReason), Seconds(settings_.heartbeatMs))));
        return;
    }
    ArmCore();
}

void ReaderLink::Pump() {
    if (core_.HasOutput()) {
        const cardlink::ByteString bytes = core_.TakeOutput();
        // A failed send shows as a reply that never comes, or as silence.
        socket_.Send(bytes.data(), bytes.size());
    }
    if (!core_.HasEvents()) return;
    // One time serves all events taken in this call, so cards from one burst carry the same
    // received time.
    const QDateTime received = QDateTime::currentDateTime();
    for (const cardlink::LinkEvent& event : core_.TakeEvents()) {
        std::visit(
            [&](const auto& e) {
                using Event = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<Event, cardlink::CardCodeEvent>) {
                    sink_(CardEvent(key_, received, e.offline, e.port, e.code, e.stamp, e.cmode));
                } else if constexpr (std::is_same_v<Event, cardlink::BypassEvent>) {
                    sink_(BypassEvent(key_, received, e.port, e.state));
                } else {
                    // Takes every event type not named above. A new type that has a port would be
                    // reported as a powerup without a compile error.
                    sink_(PowerupEvent(key_, received, e.port));
                }
            },
            event);
    }
}

void ReaderLink::ArmCore() {
    const std::optional<cardlink::LinkTime> due = core_.NextDeadline();
    if (!due) {
        coreTimer_.stop();
        coreArmedFor_.reset();
        return;
    }
    // A deadline that moved later (quiet input, the probe after a card) finds the timer set
    // for an earlier one, and is set again from there: most reads change no timer.
    if (coreArmedFor_ && *coreArmedFor_ <= *due && coreTimer_.isActive()) return;
    // Rounded up so that the timer does not aim before the deadline: 2.3 ms becomes 3. A deadline
    // already past gives 0, which fires on the next pass of the loop.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - LinkClock::now()).count();
    coreTimer_.start(static_cast<int>(std::max<long long>(0, ms)));
    coreArmedFor_ = *due;
}

// Works from any stage of a try and may be called again on a closed link: each part copes with
// there being nothing to end.
void ReaderLink::CloseLink() {
    timer_.stop();
    coreTimer_.stop();
    coreArmedFor_.reset();
    waiting_ = Waiting::Nothing;
    if (lookup_) lookup_->Cancel();
    lookup_.reset();
    // Has to precede Close: once closed, the descriptor's number can be given to another socket,
    // and the watch would be removed from the wrong one.
    Unwatch();
    socket_.Close();
}

void ReaderLink::Watch(SocketWatch::Interest interest) {
    Unwatch();
    // Kept apart from socket_ so that Unwatch removes exactly the descriptor that was registered.
    watched_ = socket_.Descriptor();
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
