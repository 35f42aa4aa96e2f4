#include "simreader.h"

#include <QTcpSocket>

#include "cardlink/frame.h"
#include "handlers/handlers.h"

namespace readersim {

namespace {

constexpr int kListenRetryMs = 100;

// An acknowledgement of a lock, as a late reply to an earlier request would arrive.
ByteString StrayFrame() {
    return AckFrame(cardlink::Command::Lock);
}

// Works on a copy, so only the reply is off by one and the log keeps its values: mark 7 and count
// 12 become 8 and 13 with Both, 8 and 12 with Mark.
CapacityReading Shifted(CapacityReading reading, FaultSet::CapacityChange change) {
    using Change = FaultSet::CapacityChange;
    if (change == Change::Mark || change == Change::Both) ++reading.mark;
    if (change == Change::Count || change == Change::Both) ++reading.count;
    return reading;
}

}  // namespace

SimReader::SimReader(int index, const ReaderConfig& config, std::vector<StoredEvent> initialLog,
                     QObject* parent)
    : QObject(parent),
      index_(index),
      config_(config),
      plan_(config.faults),
      liveEvents_(config.seed) {
    for (const StoredEvent& e : initialLog)
        device_.Log().Append(e.kindBits, e.cardNo, e.deviceTime);
    connect(&server_, &QTcpServer::newConnection, this, &SimReader::OnNewConnection);
    if (config_.appendEveryMs > 0) {
        connect(&appendTimer_, &QTimer::timeout, this, &SimReader::AppendLiveRecord);
        appendTimer_.start(config_.appendEveryMs);
    }
    restartTimer_.setSingleShot(true);
    connect(&restartTimer_, &QTimer::timeout, this, &SimReader::Restart);
    for (const ScheduledMessage& message : config_.messages) {
        // Messages without a period are sent by OnNewConnection or SendSignalMessages. The timers
        // started below run without a connection too; SendMessage then does nothing.
        if (message.periodMs <= 0) continue;
        auto timer = std::make_unique<QTimer>();
        connect(timer.get(), &QTimer::timeout, this,
                [this, spec = message.spec] { SendMessage(spec); });
        timer->start(message.periodMs);
        messageTimers_.push_back(std::move(timer));
    }
}

SimReader::~SimReader() {
    DropConnection();
}

bool SimReader::Listen(const QHostAddress& address, quint16 port, QString* error) {
    // A reader that refuses at times holds its port before it listens: the listener can bind
    // beside the holder, the holder not beside a listener.
    if (config_.faults.Refuses()) {
        if (!hold_.Bind(address, port, error)) return false;
        port = hold_.Port();
    }
    const bool listening = server_.listen(address, port);
    if (hold_.Bound()) hold_.Share(false);
    if (!listening) {
        if (error) *error = server_.errorString();
        return false;
    }
    address_ = address;
    port_ = server_.serverPort();
    if (config_.faults.refuseMs > 0) StopListening(config_.faults.refuseMs);
    return true;
}

bool SimReader::Connected() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void SimReader::StopListening(int forMs) {
    // The port stays held meanwhile: connects are refused, and nothing else can take it.
    server_.close();
    QTimer::singleShot(forMs, this, &SimReader::ListenAgain);
}

void SimReader::ListenAgain() {
    hold_.Share(true);
    const bool listening = server_.listen(address_, port_);
    hold_.Share(false);
    // The port is this reader's address for its peers; keep trying until it can listen again.
    if (!listening) QTimer::singleShot(kListenRetryMs, this, &SimReader::ListenAgain);
}

void SimReader::OnNewConnection() {
    while (server_.hasPendingConnections()) {
        QTcpSocket* socket = server_.nextPendingConnection();
        // The newest connection wins: if several are pending, each displaces the one before it.
        DropConnection();
        socket_ = socket;
        ++connections_;
        // Otherwise half a frame from the old connection would run into the first bytes of the new
        // one.
        receiver_.Reset();
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The connection number is added to the seed, so noise differs between connections but
        // repeats from run to run: with seed 1 the first connection uses 2.
        outbox_ = std::make_unique<Outbox>(socket, config_.faults.byteGapMs, config_.faults.stream,
                                           config_.seed + static_cast<std::uint32_t>(connections_));
        // Queued: both are raised from inside the outbox's own writing.
        connect(outbox_.get(), &Outbox::restartDue, this, &SimReader::Restart,
                Qt::QueuedConnection);
        connect(
            socket, &QTcpSocket::disconnected, this,
            [this, socket] {
                // By the time this queued call runs, the socket may have been dropped or replaced;
                // the state of a newer connection must not be cleared.
                if (socket != socket_) return;
                restartTimer_.stop();
                outbox_.reset();
                socket_->deleteLater();
                socket_ = nullptr;
                emit connectionChanged();
            },
            Qt::QueuedConnection);
        connect(socket, &QTcpSocket::readyRead, this, &SimReader::OnReadyRead);
        for (const ScheduledMessage& message : config_.messages) {
            if (message.periodMs <= 0 && !message.onSignal) SendMessage(message.spec);
        }
        if (config_.faults.restartEveryMs > 0) restartTimer_.start(config_.faults.restartEveryMs);
    }
    emit connectionChanged();
}

// Does not emit connectionChanged; Restart and OnNewConnection do that themselves. Signals to this
// object are cut before abort, so that the abort does not call back into it, and deleteLater lets
// a socket that is still in a call finish.
void SimReader::DropConnection() {
    restartTimer_.stop();
    if (!socket_) return;
    outbox_.reset();
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
}

void SimReader::Restart() {
    DropConnection();
    emit connectionChanged();
    StopListening(config_.faults.restartDownMs);
}

void SimReader::OnReadyRead() {
    if (!socket_) return;
    const QByteArray data = socket_->readAll();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
    std::size_t left = static_cast<std::size_t>(data.size());
    // Unlike the computer's side, a reader acts on every frame of a read.
    while (left > 0) {
        // Feed can stop short of the end of the data when a frame completes. OnFrame has to run
        // before the next Feed, because it reads the frame from the receiver's own buffer.
        const auto result = receiver_.Feed(bytes, left, true);
        bytes += result.consumed;
        left -= result.consumed;
        if (result.completed) OnFrame();
    }
}

void SimReader::OnFrame() {
    const Request request = DecodeRequest(receiver_.Buffer(), receiver_.Length());
    const RequestPlan plan = plan_.Next(request);
    requests_.push_back({connections_, QDateTime::currentDateTime(), request, plan.serve});
    // Comes before the reply is built, so a reply drawn from the log already includes the new
    // record.
    if (plan.appendFirst) AppendLiveRecord();
    // An ignored request never reaches the device. Any other outcome carries it out, but only
    // Answer sends the reply.
    if (plan.serve != RequestPlan::Serve::Ignore) {
        ByteString reply =
            plan.shiftCapacity
                ? CapacityReply(Shifted(device_.Log().Capacity(), config_.faults.capacityChange))
                : device_.Handle(request);
        if (plan.serve == RequestPlan::Serve::Answer && !reply.empty())
            Reply(std::move(reply), plan);
    }
    if (plan.restartAfter) {
        if (outbox_) {
            // An empty piece behind the reply: as the queue keeps its order, the restart comes
            // only after the reply has been written, even byte by byte.
            outbox_->Send({}, config_.faults.delayMs, Outbox::After::Restart);
        } else {
            QMetaObject::invokeMethod(this, &SimReader::Restart, Qt::QueuedConnection);
        }
    }
}

void SimReader::Reply(ByteString frame, const RequestPlan& plan) {
    if (!outbox_) return;
    // Any change to the check byte makes the frame's sum miss 0.
    if (plan.corruptChecksum) frame[frame.size() - 2] ^= 0xFF;
    ByteString bytes;
    if (config_.faults.noiseBytes > 0) bytes = outbox_->Noise(config_.faults.noiseBytes);
    if (plan.strayFirst) {
        const ByteString stray = StrayFrame();
        bytes.insert(bytes.end(), stray.begin(), stray.end());
    }
    // Only the reply is cut, not the noise or stray frame ahead of it: 3 noise bytes and a 9-byte
    // reply keep 3 + 4 = 7 bytes, after which the connection closes.
    const std::size_t keep = bytes.size() + (plan.cutMidway ? frame.size() / 2 : frame.size());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    bytes.resize(keep);
    outbox_->Send(std::move(bytes), config_.faults.delayMs,
                  plan.cutMidway ? Outbox::After::Close : Outbox::After::Nothing);
}

bool SimReader::SendMessage(const ByteString& frame) {
    if (!outbox_) return false;
    // Recorded when queued, so the time is that of the call, even if earlier pieces still hold the
    // frame back.
    messages_.push_back({connections_, QDateTime::currentDateTime(), frame});
    outbox_->Send(frame, 0);
    return true;
}

int SimReader::SendSignalMessages() {
    int sent = 0;
    for (const ScheduledMessage& message : config_.messages) {
        if (message.onSignal && SendMessage(message.spec)) ++sent;
    }
    return sent;
}

bool SimReader::SendMessage(const MessageSpec& spec) {
    // The frame is built anew on each call, so a repeated message gets the device time of that
    // sending.
    return SendMessage(BuildMessage(spec, device_.Clock().NowDeviceTime()));
}

void SimReader::AppendLiveRecord() {
    // The append timer and the fault plan both come here and draw from one generator, so a record
    // added for a request shifts what the timer adds next.
    device_.Log().Append(liveEvents_.NextKind(), liveEvents_.NextCard(),
                         device_.Clock().NowDeviceTime());
}

}  // namespace readersim
