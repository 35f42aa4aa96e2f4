#pragma once

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "bytes.h"
#include "clock.h"
#include "commands.h"
#include "datetime.h"
#include "devicetime.h"
#include "receiver.h"
#include "reply.h"

namespace cardlink {

using LinkClock = std::chrono::steady_clock;
using LinkTime = LinkClock::time_point;

// Before a request goes out, the reader's input has to have been quiet this long; a reader
// that never stops talking holds a request no longer than the limit.
inline constexpr int kQuietMs = 200;
inline constexpr int kQuietLimitMs = 2000;

// What the reader said of its own accord, as a host receives it.
struct CardCodeEvent {
    bool offline = false;
    std::int32_t port = 0;
    std::int32_t code = 0;
    TDateTime stamp = 0;
    std::int8_t cmode = -1;
};
struct BypassEvent {
    std::int32_t port = 0;
    std::int32_t state = 0;
};
struct PowerupEvent {
    std::int32_t port = 0;
};
using LinkEvent = std::variant<CardCodeEvent, BypassEvent, PowerupEvent>;

// One request as it goes on the wire, and how long its reply is awaited.
struct LinkRequest {
    enum class Kind { Frame, Clock };
    Kind kind = Kind::Frame;
    ByteString frame;  // empty for Clock: its payload carries the time at which it goes out
    int replyTimeoutMs = 0;
    // The frames that may end its exchange; others that come meanwhile are late input.
    AwaitedReply awaits = AwaitedReply::AnyFrame;

    static LinkRequest Packet(const ByteString& payload, int timeoutMs);
    static LinkRequest Block(const std::uint8_t* data, std::size_t length);
    static LinkRequest Lock(bool locked);
    static LinkRequest SetClock();
};

// The reader link with no I/O of its own: bytes and the time go in, bytes to write, completed
// exchanges and the reader's events come out. It never reads a socket, sleeps or owns a timer;
// its waits are data (the quiet time before a request, the reply time-out, the heartbeats), and
// NextDeadline() tells its driver when to call Tick again.
//
// Requests queue and go out one after the other, each once the reader's input has been quiet
// (kQuietMs, at most kQuietLimitMs), whether or not the one before was answered: the exchange
// that a request begins ends with its reply (PktGood) or its time-out (PktTimeout), or when the
// next request goes out. A frame that cannot be the reply the request awaits (IsAwaitedReply)
// does not end it: it is late input, dropped, and the wait goes on within the same time-out. A clock request or power-up report from the reader queues lock, clock
// and unlock like any other requests.
class LinkCore {
  public:
    struct Settings {
        // The watch hears everything a reader sends: every frame of a read, the input that
        // arrives while a request waits for quiet, and events that arrive while a reply is
        // awaited. The batch programs' link throws the input of a quiet wait away and drops
        // the rest of a read after a completed frame, as their readers have always seen it.
        bool hearEverything = false;
        // A link this long silent is sent a heartbeat; unanswered as long again, it counts as
        // silent (Silent()). 0: no such probe.
        int silenceProbeMs = 0;
        // The numbers events carry: `id` for card codes, `reader` for bypass and power-up.
        std::int32_t id = 0;
        std::int32_t reader = 0;
    };

    LinkCore();
    explicit LinkCore(Settings settings);

    const Settings& GetSettings() const { return settings_; }
    void SetIds(std::int32_t id, std::int32_t reader) {
        settings_.id = id;
        settings_.reader = reader;
    }
    // Where the core reads the local time (clock payloads, card times, the minute heartbeat);
    // empty: the computer's clock.
    void SetLocalClock(ClockFunction clock);
    // Which time a clock payload carries (devicetime.h).
    void SetClockRule(ClockRule rule, TDateTime offset, bool ahead);

    // --- inputs
    // A new connection to the reader: requests still queued go, a half-read frame goes, and
    // the quiet before the first request counts from now.
    void Connected(LinkTime now);
    void Send(const LinkRequest& request, LinkTime now);
    void Receive(const std::uint8_t* bytes, std::size_t count, LinkTime now);
    void Tick(LinkTime now);
    // The heartbeat frame at once, outside any exchange.
    void SendHeartbeat();
    // The silence probe at once, without the silence before it: a reader that has not been
    // heard since its last link was lost shows within one probe time whether it answers.
    void ProbeSilence(LinkTime now);
    // When Tick is due next; nothing when only input can move the link on.
    std::optional<LinkTime> NextDeadline() const;

    // --- outputs
    // The bytes to write to the reader, in order; taking them empties the store.
    ByteString TakeOutput();
    bool HasOutput() const { return !output_.empty(); }
    // The reader's events, in the order they came.
    std::vector<LinkEvent> TakeEvents();
    bool HasEvents() const { return !events_.empty(); }
    // Requests that wait for quiet input.
    bool RequestsWaiting() const { return !queue_.empty(); }

    // How the exchange that the last request began ended, once it has: its reply or its
    // time-out. Taking it empties the store; a request that goes out drops one not taken.
    std::optional<Reply> TakeReply();

    bool PktMode() const { return pktMode_; }
    bool PktGood() const { return pktGood_; }
    bool PktTimeout() const { return pktTimeout_; }
    // The last completed frame, or the bytes of the frame arriving now; a watch's events do
    // not land here, so it holds the last reply.
    const std::uint8_t* FrameBuffer() const { return receiver_.Buffer(); }
    int FrameLength() const { return receiver_.Length(); }

    // Set by a silence probe, cleared by the reader's heartbeat echo.
    bool Backout() const { return backout_; }
    void SetBackout(bool value) { backout_ = value; }
    // A silence probe went unanswered: the link is as good as gone.
    bool Silent() const { return silent_; }
    // A whole frame has come from the reader since the connection was made: a reply, an echo,
    // an event. Bytes that make no frame do not count.
    bool Heard() const { return heard_; }

    // The reader's status and identification answers: answered since the last request, the
    // value ("G" and identification 1, "B" 0) and the model an identification named.
    bool StatusAnswered() const { return statusAnswered_; }
    // What a request does to the answer when it cannot even go out.
    void ForgetStatusAnswer() { statusAnswered_ = false; }
    std::uint8_t StatusValue() const { return statusValue_; }
    const QByteArray& ModelName() const { return modelName_; }

  private:
    void Feed(const std::uint8_t* bytes, std::size_t count, LinkTime now);
    void FeedHearingEverything(const std::uint8_t* bytes, std::size_t count, LinkTime now);
    void CompleteExchange();
    void DispatchEvent(const std::uint8_t* frame, int length, LinkTime now);
    void QueueClockSetting(LinkTime now);
    void SendDueRequests(LinkTime now);
    void BeginExchange(const LinkRequest& request, LinkTime now);
    void TickHeartbeats(LinkTime now);
    LinkTime QuietAt() const;
    TDateTime LocalNow() const;
    void Write(const ByteString& bytes);

    Settings settings_;
    ClockFunction localClock_;
    ClockRule clockRule_ = ClockRule::ComputerTime;
    TDateTime clockOffset_ = 0;
    bool clockAhead_ = false;

    FrameReceiver receiver_;
    // A watch reads events here, and while a reply is awaited reads the same bytes for both.
    FrameReceiver eventReceiver_;
    std::deque<LinkRequest> queue_;
    LinkTime waitingSince_{};  // when the first queued request began to wait for quiet

    bool pktMode_ = false;
    bool pktGood_ = false;
    bool pktTimeout_ = false;
    AwaitedReply awaiting_ = AwaitedReply::AnyFrame;
    std::optional<Reply> reply_;
    LinkTime replyDeadline_{};

    LinkTime lastReceived_{};
    LinkTime lastSent_{};
    TDateTime lastActivity_ = 0;  // local time of the last read or minute heartbeat
    LinkTime nextMinuteCheck_{};  // the epoch until the first connection
    bool probing_ = false;
    LinkTime probeSentAt_{};
    bool backout_ = false;
    bool silent_ = false;
    bool heard_ = false;

    bool statusAnswered_ = false;
    std::uint8_t statusValue_ = 0;
    QByteArray modelName_;

    ByteString output_;
    std::vector<LinkEvent> events_;
};

}  // namespace cardlink
