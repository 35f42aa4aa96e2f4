#include "linkcore.h"

#include <algorithm>

#include "commands.h"
#include "events.h"
#include "frame.h"
#include "logrecord.h"

namespace cardlink {

namespace {

using std::chrono::milliseconds;

int MinuteOfHour(TDateTime t) {
    return DecodeDateTime(t).minute;
}

// From a local time to the start of its next minute, and a millisecond past it, so that the
// minute has changed when the driver comes back.
milliseconds ToNextMinute(TDateTime local) {
    const CalendarTime parts = DecodeDateTime(local);
    return milliseconds(60000 - (parts.second * 1000 + parts.millisecond) + 1);
}

}  // namespace

LinkRequest LinkRequest::Packet(const ByteString& payload, int timeoutMs) {
    return {Kind::Frame, BuildShortFrame(payload),
            timeoutMs < 1 ? kDefaultReplyTimeoutMs : timeoutMs, ReplyAwaitedBy(payload)};
}

LinkRequest LinkRequest::Block(const std::uint8_t* data, std::size_t length) {
    return {Kind::Frame, BuildLongFrame(data, length), kCardBlockReplyTimeoutMs,
            AwaitedReply::AnyFrame};
}

LinkRequest LinkRequest::Lock(bool locked) {
    return Packet(LockPayload(locked), kDefaultReplyTimeoutMs);
}

LinkRequest LinkRequest::SetClock() {
    return {Kind::Clock, {}, kDefaultReplyTimeoutMs, AwaitedReply::AnyFrame};
}

LinkCore::LinkCore() : LinkCore(Settings{}) {}

LinkCore::LinkCore(Settings settings) : settings_(settings) {
    lastActivity_ = LocalNow();
}

void LinkCore::SetLocalClock(ClockFunction clock) {
    localClock_ = std::move(clock);
    lastActivity_ = LocalNow();
}

void LinkCore::SetClockRule(ClockRule rule, TDateTime offset, bool ahead) {
    clockRule_ = rule;
    clockOffset_ = offset;
    clockAhead_ = ahead;
}

TDateTime LinkCore::LocalNow() const {
    return localClock_ ? localClock_() : Now();
}

void LinkCore::Write(const ByteString& bytes) {
    output_.insert(output_.end(), bytes.begin(), bytes.end());
}

ByteString LinkCore::TakeOutput() {
    ByteString taken;
    taken.swap(output_);
    return taken;
}

std::vector<LinkEvent> LinkCore::TakeEvents() {
    std::vector<LinkEvent> taken;
    taken.swap(events_);
    return taken;
}

std::optional<Reply> LinkCore::TakeReply() {
    std::optional<Reply> taken;
    taken.swap(reply_);
    return taken;
}

void LinkCore::Connected(LinkTime now) {
    queue_.clear();
    reply_.reset();
    receiver_.Reset();
    eventReceiver_.Reset();
    lastReceived_ = now;
    lastSent_ = now;
    probing_ = false;
    silent_ = false;
    heard_ = false;
    nextMinuteCheck_ = now + ToNextMinute(LocalNow());
}

void LinkCore::Send(const LinkRequest& request, LinkTime now) {
    statusAnswered_ = false;
    if (queue_.empty()) waitingSince_ = now;
    queue_.push_back(request);
    SendDueRequests(now);
}

void LinkCore::SendHeartbeat() {
    Write(HeartbeatFrame());
}

void LinkCore::ProbeSilence(LinkTime now) {
    backout_ = true;
    SendHeartbeat();
    probing_ = true;
    probeSentAt_ = now;
}

LinkTime LinkCore::QuietAt() const {
    // Quiet counts from the last byte read, so that the time spent on a reply (storing a page)
    // is not waited for a second time, and from the last request sent, so that requests queued
    // together still go out a quiet time apart.
    const LinkTime quiet = std::max(lastReceived_, lastSent_) + milliseconds(kQuietMs);
    return std::min(quiet, waitingSince_ + milliseconds(kQuietLimitMs));
}

void LinkCore::SendDueRequests(LinkTime now) {
    while (!queue_.empty() && now >= QuietAt()) {
        const LinkRequest request = queue_.front();
        queue_.pop_front();
        BeginExchange(request, now);
        waitingSince_ = now;
    }
}

void LinkCore::BeginExchange(const LinkRequest& request, LinkTime now) {
    pktMode_ = true;
    pktGood_ = false;
    pktTimeout_ = false;
    awaiting_ = request.awaits;
    reply_.reset();
    // A frame half read when the request goes out is dropped. A watch reads events with a
    // receiver of their own, which goes on with the event it was reading.
    receiver_.Reset();
    replyDeadline_ = now + milliseconds(request.replyTimeoutMs);
    lastSent_ = now;
    if (request.kind == LinkRequest::Kind::Clock) {
        Write(BuildShortFrame(BuildClockPayload(
            ClockTime(LocalNow(), clockRule_, clockOffset_, clockAhead_))));
        return;
    }
    Write(request.frame);
}

void LinkCore::Receive(const std::uint8_t* bytes, std::size_t count, LinkTime now) {
    if (count == 0) return;
    lastReceived_ = now;
    lastActivity_ = LocalNow();
    nextMinuteCheck_ = now + ToNextMinute(lastActivity_);
    // Anything the reader says shows it alive, whether or not it echoes the probe.
    probing_ = false;
    if (!settings_.hearEverything) {
        // Input that comes while a request waits for quiet is the tail of whatever the reader
        // was saying before; the request's exchange must not take it for its reply.
        if (!queue_.empty()) return;
        Feed(bytes, count, now);
        return;
    }
    FeedHearingEverything(bytes, count, now);
}

void LinkCore::Feed(const std::uint8_t* bytes, std::size_t count, LinkTime now) {
    std::size_t at = 0;
    while (at < count) {
        const FrameReceiver::FeedResult result = receiver_.Feed(bytes + at, count - at, pktMode_);
        at += result.consumed;
        if (!result.completed) return;
        if (!pktMode_) {
            DispatchEvent(receiver_.Buffer(), receiver_.Length(), now);
        } else if (IsAwaitedReply(awaiting_, receiver_.Length())) {
            CompleteExchange();
        } else {
            // Late input, not acted on: the reply may follow it in the same read.
            continue;
        }
        // One frame a read: what followed it in the same read is dropped unread.
        receiver_.Reset();
        return;
    }
}

void LinkCore::FeedHearingEverything(const std::uint8_t* bytes, std::size_t count,
                                     LinkTime now) {
    std::size_t at = 0;
    while (at < count) {
        // Events are read apart from replies, so that the last reply stays in the frame
        // buffer whatever follows it.
        if (!pktMode_) {
            const FrameReceiver::FeedResult result =
                eventReceiver_.Feed(bytes + at, count - at, false);
            at += result.consumed;
            if (result.completed) {
                DispatchEvent(eventReceiver_.Buffer(), eventReceiver_.Length(), now);
            }
            continue;
        }
        // Awaiting a reply, each byte is read both ways: as part of the reply and as part of
        // an event that the reader sent meanwhile. Whichever completes first takes the bytes.
        const std::uint8_t byte = bytes[at++];
        const bool event = eventReceiver_.Feed(&byte, 1, false).completed;
        const bool reply = receiver_.Feed(&byte, 1, true).completed;
        if (event) {
            receiver_.Reset();
            DispatchEvent(eventReceiver_.Buffer(), eventReceiver_.Length(), now);
        } else if (reply && IsAwaitedReply(awaiting_, receiver_.Length())) {
            eventReceiver_.Reset();
            CompleteExchange();
        }
    }
}

void LinkCore::CompleteExchange() {
    heard_ = true;
    pktGood_ = true;
    pktMode_ = false;
    reply_ = Reply::Frame(receiver_.Buffer(), receiver_.Length());
}

void LinkCore::QueueClockSetting(LinkTime now) {
    Send(LinkRequest::Lock(true), now);
    Send(LinkRequest::SetClock(), now);
    Send(LinkRequest::Lock(false), now);
}

void LinkCore::DispatchEvent(const std::uint8_t* frame, int length, LinkTime now) {
    heard_ = true;
    const DeviceMessage message = DecodeDeviceMessage(frame, length);
    if (const auto* status = std::get_if<StatusMessage>(&message)) {
        switch (status->character) {
            case '0':
            case '1':
            case '2':
                statusAnswered_ = true;
                statusValue_ = 1;
                modelName_ = ModelNameFor(status->character);
                break;
            case 'B':
                statusAnswered_ = true;
                statusValue_ = 0;
                break;
            case 'G':
                statusAnswered_ = true;
                statusValue_ = 1;
                break;
            case 'C':
                QueueClockSetting(now);
                break;
            case 'R':
                QueueClockSetting(now);
                events_.push_back(PowerupEvent{settings_.reader});
                break;
            case 'P':
                events_.push_back(BypassEvent{settings_.reader, 0});
                break;
            case 'p':
                events_.push_back(BypassEvent{settings_.reader, 1});
                break;
            default:
                break;
        }
    } else if (std::holds_alternative<HeartbeatEcho>(message)) {
        backout_ = false;
    } else if (const auto* card = std::get_if<CardCodeMessage>(&message)) {
        const TDateTime stamp = card->stampIsNow ? WholeSeconds(LocalNow()) : card->stamp;
        events_.push_back(
            CardCodeEvent{card->offline, settings_.id, card->code, stamp, card->cmode});
    }
}

void LinkCore::Tick(LinkTime now) {
    if (pktMode_ && now >= replyDeadline_) {
        pktTimeout_ = true;
        pktMode_ = false;
        reply_ = Reply::TimedOut();
    }
    SendDueRequests(now);
    TickHeartbeats(now);
}

void LinkCore::TickHeartbeats(LinkTime now) {
    // The minute heartbeat is an idle-link frame: while a reply is awaited the reader's echo
    // would be taken for that reply, and a request waiting for quiet goes first.
    if (!pktMode_ && queue_.empty()) {
        const TDateTime local = LocalNow();
        // It compares minute numbers, not elapsed time.
        if (MinuteOfHour(local) != MinuteOfHour(lastActivity_)) {
            lastActivity_ = local;
            SendHeartbeat();
        }
        nextMinuteCheck_ = now + ToNextMinute(local);
    }
    if (settings_.silenceProbeMs <= 0 || silent_) return;
    const milliseconds probe(settings_.silenceProbeMs);
    if (probing_) {
        // The echo clears Backout.
        if (!backout_) {
            probing_ = false;
        } else if (now - probeSentAt_ >= probe) {
            silent_ = true;
        }
        return;
    }
    if (now - lastReceived_ >= probe) ProbeSilence(now);
}

std::optional<LinkTime> LinkCore::NextDeadline() const {
    std::optional<LinkTime> next;
    const auto consider = [&next](LinkTime at) {
        if (!next || at < *next) next = at;
    };
    if (pktMode_) consider(replyDeadline_);
    if (!queue_.empty()) consider(QuietAt());
    if (!pktMode_ && queue_.empty() && nextMinuteCheck_ != LinkTime{}) consider(nextMinuteCheck_);
    if (settings_.silenceProbeMs > 0 && !silent_) {
        const milliseconds probe(settings_.silenceProbeMs);
        consider(probing_ ? probeSentAt_ + probe : lastReceived_ + probe);
    }
    return next;
}

}  // namespace cardlink
