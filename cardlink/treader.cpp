#include "treader.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <variant>

#include "commands.h"
#include "events.h"
#include "frame.h"

namespace cardlink {

namespace {
int MinuteOfHour(TDateTime t) {
    return DecodeDateTime(t).minute;
}
}  // namespace

TReader::TReader(QObject* owner) : QObject(owner), lastActivity_(Now()) {
    packetTimer_ = new QTimer(this);
    connect(packetTimer_, &QTimer::timeout, this, &TReader::OnPacketTimeout);
}

void TReader::SetClockFunction(ClockFunction clock) {
    clock_ = std::move(clock);
    lastActivity_ = Now();
}

void TReader::ShowErrorBox(const QString& text) const {
    if (errorBox_) {
        errorBox_(text);
        return;
    }
    PrintErrorBox(text);
}

TReader::~TReader() {
    // The timer is a child and goes with this object; stopping it first means no tick can be
    // queued for a handler whose object is half destroyed.
    packetTimer_->stop();
    Close();
}

void TReader::SetRemoteHost(const QString& host) {
    if (host != remoteHost_) Close();
    remoteHost_ = host;
}

void TReader::SetRemotePort(const QString& port) {
    remotePort_ = port;
}

void TReader::Close() {
    notifier_.reset();
    socket_.Close();
    // A new connection's input is waited for in full before its first request: its quiet
    // counts from here.
    lastReceived_ = std::chrono::steady_clock::now();
}

bool TReader::Reconnect(bool showError) {
    Close();
    socket_.Connect(remoteHost_.toStdString(), remotePort_.toStdString(),
                    TcpClient::kConnectTimeoutMs, cancelled_);
    enable_ = socket_.Connected();
    if (showError && !socket_.Connected()) {
        ShowErrorBox(QStringLiteral("Failed to connect reader (") + desc_ +
                     QStringLiteral("). Please retry later!"));
    }
    return socket_.Connected();
}

TcpClient::Step TReader::StartReconnect() {
    Close();
    const TcpClient::Step step =
        socket_.StartConnect(remoteHost_.toStdString(), remotePort_.toStdString());
    enable_ = step == TcpClient::Step::Connected;
    return step;
}

TcpClient::Step TReader::FinishReconnect() {
    const TcpClient::Step step = socket_.FinishConnect();
    enable_ = step == TcpClient::Step::Connected;
    // The new connection's quiet counts from when it was made.
    if (enable_) lastReceived_ = std::chrono::steady_clock::now();
    return step;
}

void TReader::AbandonReconnect() {
    socket_.AbandonConnect();
    enable_ = false;
}

QString TReader::ConnectFailure() const {
    switch (socket_.LastFailure()) {
        case TcpClient::Failure::None:
            return {};
        case TcpClient::Failure::NameNotFound:
            return QStringLiteral("name not found");
        case TcpClient::Failure::Refused:
            return QStringLiteral("connection refused");
        case TcpClient::Failure::NoAnswer:
            return QStringLiteral("no answer in %1 s").arg(TcpClient::kConnectTimeoutMs / 1000);
        case TcpClient::Failure::Cancelled:
            return QStringLiteral("given up");
        case TcpClient::Failure::Other:
            break;
    }
    return QString::fromLocal8Bit(std::strerror(socket_.LastErrno())).toLower();
}

bool TReader::HeartBeat() {
    const TDateTime now = Now();
    if (MinuteOfHour(now) == MinuteOfHour(lastActivity_)) return false;
    lastActivity_ = now;
    return true;
}

void TReader::Poll() {
    if (!enable_) return;
    if (!socket_.Connected()) {
        backout_ = true;
        return;
    }
    if (socket_.WaitForData(0)) {
        const long count = socket_.Receive(readBuffer_.data(), readBuffer_.size());
        if (count > 0) lastReceived_ = std::chrono::steady_clock::now();
        FeedReceiver(readBuffer_.data(), count);
        lastActivity_ = Now();
        return;
    }
    // The heartbeat is an idle-link frame: while a reply is awaited the reader's echo would be
    // taken for that reply, so it waits until the exchange is over.
    if (!pktMode_ && HeartBeat()) SendHeartbeat();
}

void TReader::SendHeartbeat() {
    SendRaw(HeartbeatFrame());
}

void TReader::SendRaw(const ByteString& frame) {
    Poll();
    socket_.Send(frame.data(), frame.size());
    Poll();
}

void TReader::DrainInput() {
    // A reader that never stops talking must not hold the run forever: give up after
    // kDrainLimitMs and send all the same.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainLimitMs);
    std::array<std::uint8_t, kFrameBufferSize> scratch;
    for (;;) {
        const auto now = Clock::now();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) return;
        // The input has to be quiet for kDrainWaitMs: the time since the last byte read counts,
        // so the work done on a reply (storing a page) is not waited for a second time.
        const auto quietFor =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - lastReceived_).count();
        const long long quietLeft = std::max<long long>(0, kDrainWaitMs - quietFor);
        const int wait = static_cast<int>(std::min<long long>(quietLeft, left));
        if (!socket_.WaitForData(wait)) return;
        if (socket_.Receive(scratch.data(), scratch.size()) > 0) lastReceived_ = Clock::now();
    }
}

void TReader::BeginExchange() {
    DrainInput();
    packetTimer_->stop();
    pktMode_ = true;
    pktTimeout_ = false;
    pktGood_ = false;
}

void TReader::SendPacket(const ByteString& payload) {
    SendPacket(payload, kDefaultReplyTimeoutMs);
}

void TReader::SendPacket(const ByteString& payload, int timeoutMs) {
    responsed_ = false;
    if (!socket_.Connected()) return;
    BeginExchange();
    const ByteString frame = BuildShortFrame(payload);
    ResetReceiver();
    packetTimer_->start(timeoutMs < 1 ? kDefaultReplyTimeoutMs : timeoutMs);
    SendRaw(frame);
}

void TReader::SendBlock(std::array<std::uint8_t, kFrameBufferSize> data, std::uint16_t length) {
    const ByteString frame = BuildLongFrame(data.data(), length);
    responsed_ = false;
    if (!socket_.Connected()) return;
    BeginExchange();
    Poll();
    ResetReceiver();
    packetTimer_->start(kCardBlockReplyTimeoutMs);
    socket_.Send(frame.data(), frame.size());
    Poll();
}

void TReader::SendLock(bool locked) {
    SendPacket(LockPayload(locked));
}

void TReader::FeedReceiver(const std::uint8_t* bytes, long count) {
    if (count <= 0) return;
    const auto result = receiver_.Feed(bytes, static_cast<std::size_t>(count), pktMode_);
    if (!result.completed) return;
    DispatchFrame();
    // Requests sent from inside the dispatch have polled meanwhile; whatever they left half
    // received goes, as does the rest of this read.
    ResetReceiver();
}

void TReader::DispatchFrame() {
    if (pktMode_) {
        packetTimer_->stop();
        pktGood_ = true;
        pktMode_ = false;
        return;
    }
    DispatchEvent();
}

void TReader::DispatchEvent() {
    const DeviceMessage message = DecodeDeviceMessage(FrameBuffer(), FrameLength());
    if (const auto* status = std::get_if<StatusMessage>(&message)) {
        switch (status->character) {
            case '0':
            case '1':
            case '2':
                responsed_ = true;
                replyValue_ = 1;
                modelName_ = ModelNameFor(status->character);
                break;
            case 'B':
                responsed_ = true;
                replyValue_ = 0;
                break;
            case 'G':
                responsed_ = true;
                replyValue_ = 1;
                break;
            case 'C':
                SetClock(true);
                break;
            case 'R':
                SetClock(true);
                if (onPowerup_) onPowerup_(reader_);
                break;
            case 'P':
                if (onBypass_) onBypass_(reader_, 0);
                break;
            case 'p':
                if (onBypass_) onBypass_(reader_, 1);
                break;
            default:
                break;
        }
    } else if (std::holds_alternative<HeartbeatEcho>(message)) {
        backout_ = false;
    } else if (const auto* card = std::get_if<CardCodeMessage>(&message)) {
        if (onCardCode_) {
            const TDateTime stamp = card->stampIsNow ? WholeSeconds(Now()) : card->stamp;
            onCardCode_(card->offline, id_, card->code, stamp, card->cmode);
        }
    }
}

void TReader::OnPacketTimeout() {
    packetTimer_->stop();
    pktTimeout_ = true;
    pktMode_ = false;
}

ByteString TReader::BuildClockPayload() const {
    return cardlink::BuildClockPayload(ClockTime(Now(), clockRule_, offset_, ahead_));
}

void TReader::SetClock(bool withLock) {
    if (withLock) SendLock(true);
    SendPacket(BuildClockPayload());
    if (withLock) SendLock(false);
}

void TReader::ReportError() {
    backout_ = true;
    ShowErrorBox(QStringLiteral("Error: ") + desc_);
}

void TReader::EnsureNotifier() {
    if (notifier_ && notifier_->socket() == socket_.Descriptor()) return;
    notifier_ = std::make_unique<QSocketNotifier>(socket_.Descriptor(), QSocketNotifier::Read);
    notifier_->setEnabled(false);
}

void TReader::WaitForReply(int maxMs) {
    // Close to the time-out the thread's event loop decides when it is due; before that a
    // plain wait on the socket does, at a fraction of the cost of a round of the event loop.
    constexpr int kNearTimeoutMs = 20;
    const int remaining = packetTimer_->isActive() ? packetTimer_->remainingTime() : maxMs;
    if (!enable_ || !socket_.Connected() || remaining < kNearTimeoutMs || socket_.PeerGone()) {
        WaitForActivity(maxMs);
        return;
    }
    socket_.WaitForData(std::min(maxMs, remaining - kNearTimeoutMs / 2));
    QCoreApplication::processEvents();
}

void TReader::WaitForActivity(int maxMs) {
    bool watchSocket = false;
    if (enable_ && socket_.Connected()) {
        if (socket_.WaitForData(0)) return;
        // A closed peer reads as readable forever; watching it would spin.
        watchSocket = !socket_.PeerGone();
    }
    if (watchSocket) {
        EnsureNotifier();
        notifier_->setEnabled(true);
    }
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(maxMs);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (watchSocket && notifier_) notifier_->setEnabled(false);
}

}  // namespace cardlink
