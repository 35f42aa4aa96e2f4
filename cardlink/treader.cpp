#include "treader.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

#include "commands.h"

namespace cardlink {

namespace {

using std::chrono::milliseconds;

}  // namespace

TReader::TReader() {
    core_.SetIds(0, 0);
}

TReader::~TReader() {
    Close();
}

void TReader::SetClockFunction(ClockFunction clock) {
    // Copied here before the move below: BuildClockPayload reads clock_, while the core keeps its
    // own for what it builds.
    clock_ = clock;
    core_.SetLocalClock(std::move(clock));
}

// The core takes rule, offset and direction together, so each of the three setters passes on all
// of them.
void TReader::SetClockPayloadRule(ClockRule rule) {
    clockRule_ = rule;
    core_.SetClockRule(clockRule_, offset_, ahead_);
}

void TReader::SetOffset(TDateTime value) {
    offset_ = value;
    core_.SetClockRule(clockRule_, offset_, ahead_);
}

void TReader::SetAhead(bool value) {
    ahead_ = value;
    core_.SetClockRule(clockRule_, offset_, ahead_);
}

void TReader::ShowErrorBox(const QString& text) const {
    if (errorBox_) {
        errorBox_(text);
        return;
    }
    PrintErrorBox(text);
}

void TReader::SetRemoteHost(const QString& host) {
    // Setting the same host again keeps the link. A new port closes nothing and takes effect at
    // the next Reconnect.
    if (host != remoteHost_) Close();
    remoteHost_ = host;
}

void TReader::Close() {
    socket_.Close();
}

bool TReader::Reconnect(bool showError) {
    Close();
    // A port text that does not convert throws from here: the old link is already closed, and
    // enable_ keeps its earlier value.
    socket_.Connect(remoteHost_.toStdString(), remotePort_.toStdString(),
                    TcpClient::kConnectTimeoutMs, cancelled_);
    enable_ = socket_.Connected();
    if (socket_.Connected()) core_.Connected(LinkClock::now());
    if (showError && !socket_.Connected()) {
        ShowErrorBox(QStringLiteral("Failed to connect reader (") + desc_ +
                     QStringLiteral("). Please retry later!"));
    }
    return socket_.Connected();
}

QString TReader::ConnectFailure() const {
    return QString::fromStdString(socket_.FailureText(TcpClient::kConnectTimeoutMs));
}

void TReader::ReadWaitingInput() {
    // The zero wait keeps Receive from blocking. One call takes at most a buffer full; the rest
    // stays in the socket for the next call.
    if (!socket_.WaitForData(0)) return;
    const long count = socket_.Receive(readBuffer_.data(), readBuffer_.size());
    if (count > 0) core_.Receive(readBuffer_.data(), static_cast<std::size_t>(count), LinkClock::now());
}

void TReader::Poll() {
    if (!enable_) return;
    if (!socket_.Connected()) {
        core_.SetBackout(true);
        return;
    }
    // Input goes in before Tick, so a reply already waiting reaches the core before its time-out
    // is judged.
    ReadWaitingInput();
    core_.Tick(LinkClock::now());
    WriteOutput();
    // A clock request or power-up report is answered before anyone hears of it.
    SendQueued();
    DeliverEvents();
}

void TReader::WriteOutput() {
    if (!core_.HasOutput()) return;
    const ByteString bytes = core_.TakeOutput();
    // One send; a short or failed one shows as a reply that never comes.
    socket_.Send(bytes.data(), bytes.size());
}

void TReader::DeliverEvents() {
    for (const LinkEvent& event : core_.TakeEvents()) {
        std::visit(
            [this](const auto& e) {
                using Event = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<Event, CardCodeEvent>) {
                    if (onCardCode_) onCardCode_(e);
                } else if constexpr (std::is_same_v<Event, BypassEvent>) {
                    if (onBypass_) onBypass_(e);
                } else {
                    if (onPowerup_) onPowerup_(e);
                }
            },
            event);
    }
}

int TReader::MsUntilDue(int maxMs) const {
    const std::optional<LinkTime> due = core_.NextDeadline();
    if (!due) return maxMs;
    // Rounded up so that a wait does not end just short of the deadline: 0.4 ms left gives 1, not
    // 0. A deadline already past gives 0.
    const auto left = std::chrono::ceil<milliseconds>(*due - LinkClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, maxMs));
}

bool TReader::WaitForInput(int timeoutMs) {
    const auto start = LinkClock::now();
    if (socket_.WaitForData(timeoutMs)) return true;
    // A closed peer reads as readable at once and forever; the wait is slept instead.
    const auto left = milliseconds(timeoutMs) - (LinkClock::now() - start);
    // Without this, loops that wait and then check again would spin on a closed peer. If a 100 ms
    // wait ends after 2 ms, the other 98 are slept.
    if (left > milliseconds(0) && socket_.PeerGone()) std::this_thread::sleep_for(left);
    return false;
}

// Blocks the caller until the core has released every waiting request. Each pass waits for input
// or the next deadline, feeds the core, and lets Tick decide whether a request may go. The
// Connected test ends the loop when the link drops, as requests could otherwise wait forever.
void TReader::SendQueued() {
    WriteOutput();
    while (core_.RequestsWaiting() && socket_.Connected()) {
        // The bytes that come meanwhile move the quiet on; they are read as they come.
        if (WaitForInput(MsUntilDue(kQuietLimitMs))) ReadWaitingInput();
        core_.Tick(LinkClock::now());
        WriteOutput();
    }
}

void TReader::Queue(const LinkRequest& request) {
    core_.Send(request, LinkClock::now());
    SendQueued();
    // The reply may be in already; a host that waits for it finds it at once.
    ReadWaitingInput();
}

void TReader::SendPacket(const ByteString& payload) {
    SendPacket(payload, kDefaultReplyTimeoutMs);
}

void TReader::SendPacket(const ByteString& payload, int timeoutMs) {
    if (!socket_.Connected()) {
        // Clears the earlier answer even though nothing is sent, so a host does not take it for
        // the answer to this request.
        core_.ForgetStatusAnswer();
        return;
    }
    Queue(LinkRequest::Packet(payload, timeoutMs));
}

void TReader::SendBlock(const std::array<std::uint8_t, kFrameBufferSize>& data,
                        std::uint16_t length) {
    if (!socket_.Connected()) {
        core_.ForgetStatusAnswer();
        return;
    }
    Queue(LinkRequest::Block(data.data(), length));
}

void TReader::SendLock(bool locked) {
    SendPacket(LockPayload(locked));
}

// Skips the SendQueued loop, so unlike the other sends it does not wait for quiet input.
void TReader::SendHeartbeat() {
    core_.SendHeartbeat();
    WriteOutput();
}

void TReader::SetClock(bool withLock) {
    if (!socket_.Connected()) {
        core_.ForgetStatusAnswer();
        return;
    }
    const LinkTime now = LinkClock::now();
    // All three are queued before any is sent, so one SendQueued call carries them out in order.
    if (withLock) core_.Send(LinkRequest::Lock(true), now);
    core_.Send(LinkRequest::SetClock(), now);
    if (withLock) core_.Send(LinkRequest::Lock(false), now);
    SendQueued();
    ReadWaitingInput();
}

ByteString TReader::BuildClockPayload() const {
    // The qualifier is needed: the member of the same name hides the free function.
    return cardlink::BuildClockPayload(ClockTime(Now(), clockRule_, offset_, ahead_));
}

void TReader::WaitForActivity(int maxMs) {
    if (!enable_ || !socket_.Connected()) {
        // Sleeps even with no usable link, so a host loop of WaitForActivity and Poll does not
        // spin.
        std::this_thread::sleep_for(milliseconds(std::max(0, maxMs)));
        return;
    }
    // With maxMs 1000 and a reply time-out due in 300 ms, this returns after about 300, in time
    // for Poll to end the exchange.
    WaitForInput(MsUntilDue(maxMs));
}

void TReader::ReportError() {
    core_.SetBackout(true);
    ShowErrorBox(QStringLiteral("Error: ") + desc_);
}

}  // namespace cardlink
