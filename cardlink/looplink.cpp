#include "looplink.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "porttext.h"

namespace cardlink {

namespace {

// Reads a reader's burst in a few gulps at most before the other links get their turn; the
// loop comes back while input is waiting.
constexpr int kReadsPerTurn = 8;

}  // namespace

LoopLink::LoopLink(LinkLoop& loop, Settings settings)
    : loop_(loop),
      settings_(settings),
      core_(settings.core),
      deadline_(loop.Timers(), [this] { OnDue(); }) {}

LoopLink::~LoopLink() {
    Close();
}

void LoopLink::Connect(const QString& host, const QString& port, ConnectDone done) {
    thread_.Check("a reader link");
    const std::uint16_t number = ResolvePort(port.toStdString());
    Close();
    port_ = number;
    connectDone_ = std::move(done);
    connectBy_ = LinkClock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs);
    in_addr address{};
    const std::string name = host.toStdString();
    if (IsDottedAddress(name, address)) {
        ConnectTo(address);
        return;
    }
    state_ = State::LookingUp;
    Follow();
    lookup_ = HostLookup::Start(name, [this](bool found, in_addr looked) {
        QMetaObject::invokeMethod(
            &context_, [this, found, looked] { OnLookedUp(found, looked); },
            Qt::QueuedConnection);
    });
}

void LoopLink::OnLookedUp(bool found, in_addr address) {
    if (state_ != State::LookingUp) return;
    lookup_.reset();
    if (!found) return ConnectFailed(TcpClient::Failure::NameNotFound);
    ConnectTo(address);
}

void LoopLink::ConnectTo(const in_addr& address) {
    const TcpClient::Step step = socket_.StartConnectTo(address, port_);
    if (step == TcpClient::Step::Connected) return ConnectSucceeded();
    if (step == TcpClient::Step::Failed) return FinishConnect(false);
    state_ = State::Connecting;
    watched_ = socket_.Descriptor();
    watchingRead_ = false;
    loop_.Sockets().Watch(watched_, SocketWatch::Interest::Write, [this] { OnConnectReady(); });
    Follow();
}

void LoopLink::OnConnectReady() {
    const TcpClient::Step step = socket_.FinishConnect();
    if (step == TcpClient::Step::Pending) return;
    loop_.Sockets().Unwatch(watched_);
    watched_ = -1;
    if (step == TcpClient::Step::Failed) return FinishConnect(false);
    ConnectSucceeded();
}

void LoopLink::ConnectSucceeded() {
    state_ = State::Up;
    core_.Connected(LinkClock::now());
    FinishConnect(true);
}

void LoopLink::ConnectFailed(TcpClient::Failure failure) {
    if (watched_ >= 0) loop_.Sockets().Unwatch(watched_);
    watched_ = -1;
    if (lookup_) lookup_->Cancel();
    lookup_.reset();
    socket_.SetFailure(failure);
    FinishConnect(false);
}

void LoopLink::FinishConnect(bool connected) {
    if (!connected) state_ = State::Closed;
    connectBy_.reset();
    Follow();
    // The callback may close or connect the link again.
    if (ConnectDone done = std::move(connectDone_)) done(connected);
}

void LoopLink::CancelConnect() {
    thread_.Check("a reader link");
    if (state_ != State::LookingUp && state_ != State::Connecting) return;
    ConnectFailed(TcpClient::Failure::Cancelled);
}

QString LoopLink::ConnectFailure() const {
    return QString::fromStdString(socket_.FailureText(settings_.connectTimeoutMs));
}

void LoopLink::Close() {
    thread_.Check("a reader link");
    if (lookup_) lookup_->Cancel();
    lookup_.reset();
    if (watched_ >= 0) loop_.Sockets().Unwatch(watched_);
    watched_ = -1;
    watchingRead_ = false;
    socket_.Close();
    state_ = State::Closed;
    connectDone_ = nullptr;
    connectBy_.reset();
    awaiting_ = nullptr;
    endWaitBy_.reset();
    deadline_.Clear();
}

void LoopLink::Send(const LinkRequest& request) {
    thread_.Check("a reader link");
    if (!Connected()) {
        // As a request on a link that is not connected: nothing goes out.
        core_.ForgetStatusAnswer();
        return;
    }
    core_.Send(request, LinkClock::now());
    Pump();
    Follow();
}

void LoopLink::AwaitReply(ReplyDone done) {
    thread_.Check("a reader link");
    awaiting_ = std::move(done);
    endWaitBy_.reset();
    Pump();
    Follow();
}

void LoopLink::EndWaitBy(LinkTime at) {
    thread_.Check("a reader link");
    if (!awaiting_) return;
    if (endWaitBy_ && *endWaitBy_ <= at) return;
    endWaitBy_ = at;
    Follow();
}

bool LoopLink::Listening() const {
    if (settings_.alwaysListening) return true;
    return core_.PktMode() || core_.RequestsWaiting() || static_cast<bool>(awaiting_);
}

void LoopLink::OnReadable() {
    bool closed = false;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        const long count = socket_.ReceiveWaiting(readBuffer_.data(), readBuffer_.size());
        if (count > 0) {
            core_.Receive(readBuffer_.data(), static_cast<std::size_t>(count), LinkClock::now());
            if (static_cast<std::size_t>(count) < readBuffer_.size()) break;
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Nothing to read on a readable socket: the reader has closed it, or it failed.
        closed = true;
        break;
    }
    if (onRead_) onRead_();
    // What came before the end is still the reader's.
    Pump();
    if (closed) {
        // A reply awaited now ends at its time-out, as a lost connection.
        state_ = State::PeerGone;
        Follow();
        if (onClosed_) onClosed_();
        return;
    }
    Follow();
}

void LoopLink::OnDue() {
    const LinkTime now = LinkClock::now();
    if (connectBy_ && now >= *connectBy_) {
        ConnectFailed(TcpClient::Failure::NoAnswer);
        return;
    }
    if (!Connected()) return;
    if (endWaitBy_ && now >= *endWaitBy_ && awaiting_) {
        FinishWait(Reply::TimedOut());
        Follow();
        return;
    }
    if (Listening()) core_.Tick(now);
    Pump();
    if (core_.Silent() && onSilent_) {
        onSilent_();
        return;
    }
    Follow();
}

void LoopLink::CoreChanged() {
    thread_.Check("a reader link");
    Pump();
    Follow();
}

void LoopLink::Pump() {
    if (core_.HasOutput() && state_ == State::Up) {
        const ByteString bytes = core_.TakeOutput();
        // One send; a short or failed one shows as a reply that never comes, or as silence.
        socket_.Send(bytes.data(), bytes.size());
    } else if (core_.HasOutput()) {
        core_.TakeOutput();
    }
    if (core_.HasEvents()) {
        std::vector<LinkEvent> events = core_.TakeEvents();
        if (onEvents_) onEvents_(std::move(events));
    }
    // A reply taken while a request still waits for quiet belongs to an earlier exchange.
    if (core_.RequestsWaiting()) return;
    std::optional<Reply> reply = core_.TakeReply();
    if (!reply || !awaiting_) return;
    if (reply->GetKind() == Reply::Kind::TimedOut && state_ == State::PeerGone) {
        reply = Reply::ConnectionLost();
    }
    FinishWait(std::move(*reply));
}

void LoopLink::FinishWait(Reply reply) {
    ReplyDone done = std::move(awaiting_);
    awaiting_ = nullptr;
    endWaitBy_.reset();
    if (!done) return;
    // From the loop's next turn, not from inside this link's own handling of its socket: the one
    // told may close the link or let it go.
    QMetaObject::invokeMethod(
        &context_,
        [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); },
        Qt::QueuedConnection);
}

void LoopLink::Follow() {
    // The socket: read while up and listening; a socket the reader closed reads nothing more.
    const bool read = state_ == State::Up && Listening();
    if (state_ == State::Up || state_ == State::PeerGone) {
        if (read && !watchingRead_) {
            watched_ = socket_.Descriptor();
            watchingRead_ = loop_.Sockets().Watch(watched_, SocketWatch::Interest::Read,
                                                  [this] { OnReadable(); });
        } else if (!read && watchingRead_) {
            loop_.Sockets().Unwatch(watched_);
            watched_ = -1;
            watchingRead_ = false;
        }
    }
    // The deadline: the connect's time-out, or the core's next one while listening, or the end
    // of a wait cut short, whichever comes first.
    std::optional<LinkTime> due = connectBy_;
    const auto consider = [&due](std::optional<LinkTime> at) {
        if (at && (!due || *at < *due)) due = at;
    };
    if (Connected() && Listening()) consider(core_.NextDeadline());
    if (awaiting_) consider(endWaitBy_);
    if (due) {
        deadline_.At(*due);
    } else {
        deadline_.Clear();
    }
}

}  // namespace cardlink
