// The link core with no socket: bytes and clock ticks in, bytes out, exchanges and events.
// Each script is a row of steps at fixed times after the connection; after each step the bytes
// the core gives to write, the reader's events and the exchange's state are checked.

#include "cardlink/linkcore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "cardlink/logrecord.h"
#include "cardlink/tests/calendar.h"
#include "cardlink/tests/hex.h"

using namespace cardlink;
using testhex::Bytes;
using testhex::Hex;

namespace {

// An hour away from the clock's zero point, so a deadline wrongly counted from a default LinkTime
// would be long past and fail the checks.
const LinkTime kConnectedAt = LinkTime{} + std::chrono::hours(1);

// Script times and expected deadlines are both milliseconds after the connection, so they can be
// compared directly.
LinkTime At(int ms) {
    return kConnectedAt + std::chrono::milliseconds(ms);
}

// Frames of the reader's side.
constexpr const char* kAck = "E6 05 00 00 00 FB EB";
constexpr const char* kCapacityReply = "E6 0A 00 03 00 34 12 21 03 00 89 EB";
constexpr const char* kClockRequest = "E6 02 43 BD EB";  // "C"
constexpr const char* kPowerup = "E6 02 52 AE EB";       // "R"
constexpr const char* kBypassOn = "E6 02 70 90 EB";      // "p"
constexpr const char* kCard11 = "E6 0B 83 34 54 9A FA 00 00 01 E2 40 3E EB";
constexpr const char* kCard13 = "E6 0C 00 0D 03 34 54 9A FA 00 00 01 E2 40 B1 EB";
constexpr const char* kCard6 = "E6 06 00 00 01 E2 40 DD EB";
constexpr const char* kEcho = "E6 04 00 0C F0 EB";
constexpr const char* kClockAck = "E6 05 00 02 00 F9 EB";
constexpr const char* kOptionsAck = "E6 05 00 08 00 F3 EB";
// A log page: a long frame of 270 body bytes.
const std::string kPageReply = Hex(BuildLongFrame(ByteString(kLongPayloadSize, 0x11)));

// Frames of the link's side.
constexpr const char* kLock = "E6 07 00 00 01 10 27 C1 EB";
constexpr const char* kUnlock = "E6 07 00 00 00 10 27 C2 EB";
constexpr const char* kCapacityRequest = "E6 05 00 03 00 F8 EB";
constexpr const char* kOptionsRequest = "E6 06 00 08 04 80 6E EB";
constexpr const char* kPageRequest = "E6 07 00 0A 00 00 00 EF EB";
constexpr const char* kHeartbeat = "E6 04 00 0C F0 EB";
// The clock payload at the fixed local time below, Friday 2024-05-17 13:45:30.
constexpr const char* kClock = "E6 0B 00 02 30 45 13 06 17 05 24 25 EB";

// Flattens an event to one line, so that a whole list of events can be compared, and shown on a
// mismatch, as strings. The last case uses std::get, which throws if the event is not a power-up,
// so a new kind of event would need its own branch above it.
std::string EventText(const LinkEvent& event) {
    if (const auto* card = std::get_if<CardCodeEvent>(&event)) {
        return "card " + std::to_string(card->code) + " port " + std::to_string(card->port) +
               " mode " + std::to_string(card->cmode) + (card->offline ? " offline" : "") +
               " at " + ToText(DecodeDateTime(card->stamp));
    }
    if (const auto* bypass = std::get_if<BypassEvent>(&event)) {
        return "bypass " + std::to_string(bypass->state) + " port " + std::to_string(bypass->port);
    }
    return "powerup port " + std::to_string(std::get<PowerupEvent>(event).port);
}

enum class Op { Send, SendClock, Receive, Tick };
// Any is no state of the core: it tells the script runner to skip the check. A request that still
// waits for quiet counts as Idle, because nothing has been written yet.
enum class Exchange { Any, Idle, Awaiting, Good, TimedOut };

// The fields of a step are filled by position in the scripts, so their order here must not change.
// A Send gives a bare payload and the core adds the framing; a Receive gives raw bytes, which may
// be half a frame or several frames. A Tick ignores the bytes.
struct Step {
    int atMs;
    Op op;
    std::string bytes;       // Send: the payload; Receive: what the reader sent
    std::string written;     // what the core gives to write after this step, "" for nothing
    std::vector<std::string> events = {};
    Exchange exchange = Exchange::Any;
    // Used by Send only. A value below 1 falls back to the default: with 0, a request written at
    // 300 still times out at 3300.
    int timeoutMs = kDefaultReplyTimeoutMs;
};

// With hearEverything the core works as in the watch, without it as in the batch. The name becomes
// part of the test's name, so it must be unique and made of letters and digits.
struct Script {
    const char* name;
    bool hearEverything;
    std::vector<Step> steps;
};

// GoogleTest finds this overload by the argument's namespace and prints the name in place of a
// dump of the object's bytes.
void PrintTo(const Script& script, std::ostream* os) {
    *os << script.name;
}

std::string Joined(std::initializer_list<const char*> frames) {
    std::string all;
    for (const char* f : frames) all += std::string(all.empty() ? "" : " ") + f;
    return all;
}

// PktMode is asked first, so a request under way is reported as Awaiting whatever the other two
// flags say. Idle is what remains when none of the three is set.
Exchange StateOf(const LinkCore& core) {
    if (core.PktMode()) return Exchange::Awaiting;
    if (core.PktGood()) return Exchange::Good;
    if (core.PktTimeout()) return Exchange::TimedOut;
    return Exchange::Idle;
}

class LinkCoreScript : public ::testing::TestWithParam<Script> {};

TEST_P(LinkCoreScript, WritesAndHearsAsTheRulesSay) {
    const Script& script = GetParam();
    LinkCore::Settings settings;
    settings.hearEverything = script.hearEverything;
    settings.id = 1;
    LinkCore core(settings);
    core.SetLocalClock([] { return testcal::At(2024, 5, 17, 13, 45, 30, 250); });
    core.Connected(kConnectedAt);
    int index = 0;
    for (const Step& step : script.steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + " at " + std::to_string(step.atMs) + " ms");
        switch (step.op) {
            case Op::Send:
                core.Send(LinkRequest::Packet(Bytes(step.bytes), step.timeoutMs), At(step.atMs));
                break;
            case Op::SendClock:
                core.Send(LinkRequest::SetClock(), At(step.atMs));
                break;
            case Op::Receive: {
                const ByteString bytes = Bytes(step.bytes);
                core.Receive(bytes.data(), bytes.size(), At(step.atMs));
                break;
            }
            case Op::Tick:
                core.Tick(At(step.atMs));
                break;
        }
        EXPECT_EQ(Hex(Bytes(step.written)), Hex(core.TakeOutput()));
        std::vector<std::string> events;
        for (const LinkEvent& event : core.TakeEvents()) events.push_back(EventText(event));
        EXPECT_EQ(step.events, events);
        if (step.exchange != Exchange::Any) {
            EXPECT_EQ(step.exchange, StateOf(core));
        }
    }
}

const std::string kCapacity = "00 03 00";
const std::string kOptions = "00 08 04 80";
const std::string kPage0 = "00 0A 00 00 00";
const std::string kLockPayload = "00 00 01 10 27";
// The mode bytes of the two longer card frames are 83 and 03. Both give mode 3, but only the first
// is told as offline.
const std::string kCard11Event = "card 123456 port 1 mode 3 offline at 2024-05-17 13:45:30.000";
const std::string kCard13Event = "card 123456 port 1 mode 3 at 2024-05-17 13:45:30.000";
// The frame has no time, so the stamp comes from the local clock, which reads 13:45:30.250: the
// fraction is dropped. A missing mode is told as -1.
const std::string kCard6Event = "card 123456 port 1 mode -1 at 2024-05-17 13:45:30.000";

const Script kScripts[] = {
    {"RequestWaitsForQuietSinceTheConnection",
     false,
     {{0, Op::Send, kCapacity, "", {}, Exchange::Idle},
      {199, Op::Tick, "", "", {}, Exchange::Idle},
      {200, Op::Tick, "", kCapacityRequest, {}, Exchange::Awaiting}}},
    {"ReplyCompletesTheExchange",
     false,
     {{300, Op::Send, kCapacity, kCapacityRequest, {}, Exchange::Awaiting},
      {310, Op::Receive, kCapacityReply, "", {}, Exchange::Good},
      {9000, Op::Tick, "", "", {}, Exchange::Good}}},
    {"SilenceTimesOutAfter3000Ms",
     false,
     {{300, Op::Send, kCapacity, kCapacityRequest},
      {3299, Op::Tick, "", "", {}, Exchange::Awaiting},
      {3300, Op::Tick, "", "", {}, Exchange::TimedOut},
      // A reply after the time-out is read as a message, and a reply has no message's form.
      {3400, Op::Receive, kCapacityReply, "", {}, Exchange::TimedOut}}},
    {"TimeOutBelowOneIsTheDefaultAndAClearWaits8000Ms",
     false,
     {{300, Op::Send, kCapacity, kCapacityRequest, {}, Exchange::Awaiting, 0},
      {3299, Op::Tick, "", "", {}, Exchange::Awaiting},
      {3300, Op::Tick, "", "", {}, Exchange::TimedOut},
      {3600, Op::Send, "00 05 00 00 01", "E6 07 00 05 00 00 01 F3 EB", {}, Exchange::Awaiting,
       kClearReplyTimeoutMs},
      {11599, Op::Tick, "", "", {}, Exchange::Awaiting},
      {11600, Op::Tick, "", "", {}, Exchange::TimedOut}}},
    {"QuietCountsFromTheLastByteRead",
     false,
     {{150, Op::Receive, "00 11 22", ""},
      {300, Op::Send, kCapacity, ""},
      {349, Op::Tick, "", ""},
      {350, Op::Tick, "", kCapacityRequest}}},
    {"AReaderThatNeverStopsTalkingHoldsARequestTwoSecondsAtMost",
     false,
     {{250, Op::Receive, "55 55", ""},
      {300, Op::Send, kCapacity, ""},
      {700, Op::Receive, "55 55", ""},
      {1400, Op::Receive, "55 55", ""},
      {2200, Op::Receive, "55 55", ""},
      {2299, Op::Tick, "", ""},
      {2300, Op::Tick, "", kCapacityRequest, {}, Exchange::Awaiting}}},
    {"InputOfAQuietWaitIsThrownAwayInTheBatch",
     false,
     {{100, Op::Send, kCapacity, ""},
      {150, Op::Receive, Joined({kCapacityReply, kCard11}), ""},
      {350, Op::Tick, "", kCapacityRequest, {}, Exchange::Awaiting},
      {360, Op::Receive, kCapacityReply, "", {}, Exchange::Good}}},
    {"InputOfAQuietWaitIsHeardForEventsInTheWatchAndStaleRepliesIgnored",
     true,
     {{100, Op::Send, kCapacity, ""},
      {150, Op::Receive, Joined({kCapacityReply, kCard11}), "", {kCard11Event}, Exchange::Idle},
      {350, Op::Tick, "", kCapacityRequest, {}, Exchange::Awaiting}}},
    {"ASendDropsAHalfReceivedFrame",
     false,
     {{300, Op::Send, kCapacity, kCapacityRequest},
      {310, Op::Receive, "E6 0A 00 03", ""},
      {3300, Op::Tick, "", "", {}, Exchange::TimedOut},
      {3600, Op::Send, kCapacity, kCapacityRequest},
      {3610, Op::Receive, "00 34 12 21 03 00 89 EB", "", {}, Exchange::Awaiting},
      {3620, Op::Receive, kCapacityReply, "", {}, Exchange::Good}}},
    {"TheBatchActsOnTheFirstFrameOfARead",
     false,
     {{10, Op::Receive, Joined({kCard11, kCard13, kBypassOn}), "", {kCard11Event}}}},
    {"TheWatchActsOnEveryFrameOfARead",
     true,
     {{10, Op::Receive, Joined({kCard11, kCard13, kBypassOn, kCard6}), "",
       {kCard11Event, kCard13Event, "bypass 1 port 0", kCard6Event}}}},
    {"AnEventDuringAReplyIsNotHeardInTheBatch",
     false,
     {{300, Op::Send, kCapacity, kCapacityRequest},
      {310, Op::Receive, Joined({kCard11, kCapacityReply}), "", {}, Exchange::Good}}},
    {"AnEventDuringAReplyIsHeardInTheWatch",
     true,
     {{300, Op::Send, kCapacity, kCapacityRequest},
      {310, Op::Receive, Joined({kCard11, kCapacityReply}), "", {kCard11Event}, Exchange::Good}}},
    {"ClockRequestQueuesLockClockAndUnlockAQuietTimeApart",
     false,
     {{1000, Op::Receive, kClockRequest, ""},
      {1199, Op::Tick, "", ""},
      {1200, Op::Tick, "", kLock, {}, Exchange::Awaiting},
      // No reply: the next request goes all the same; and the reply that comes while the
      // unlock waits for quiet is drained.
      {1400, Op::Tick, "", kClock, {}, Exchange::Awaiting},
      {1401, Op::Receive, kAck, "", {}, Exchange::Awaiting},
      {1600, Op::Tick, "", ""},
      {1601, Op::Tick, "", kUnlock, {}, Exchange::Awaiting},
      {1602, Op::Receive, kAck, "", {}, Exchange::Good},
      {9000, Op::Tick, "", ""}}},
    {"AClockRequestDuringADownloadIsNotAMessageOfTheBatch",
     false,
     {{300, Op::Send, kPage0, kPageRequest, {}, Exchange::Awaiting},
      {310, Op::Receive, kClockRequest, "", {}, Exchange::Awaiting},
      {320, Op::Receive, kPageReply, "", {}, Exchange::Good},
      {5000, Op::Tick, "", ""}}},
    {"AClockRequestDuringAnExchangeIsAnsweredByTheWatch",
     true,
     {{300, Op::Send, kPage0, kPageRequest},
      {310, Op::Receive, kClockRequest, "", {}, Exchange::Awaiting},
      {320, Op::Receive, kPageReply, "", {}, Exchange::Good},
      {520, Op::Tick, "", kLock}}},
    // The reader acknowledges the clock packet 250 ms late, after the options went out, and
    // so every reply after it: the clock's acknowledgement ends the options' exchange, whose
    // reply is not read, and the options' acknowledgement is no capacity reply.
    {"LateAcknowledgementsOfTheClockAndTheOptionsDoNotEndTheCapacityReading",
     false,
     {{300, Op::Send, kLockPayload, kLock, {}, Exchange::Awaiting},
      {550, Op::Receive, kAck, "", {}, Exchange::Good},
      {550, Op::SendClock, "", ""},
      {750, Op::Tick, "", kClock, {}, Exchange::Awaiting},
      {750, Op::Send, kOptions, ""},
      {950, Op::Tick, "", kOptionsRequest, {}, Exchange::Awaiting},
      {1000, Op::Receive, kClockAck, "", {}, Exchange::Good},
      {1000, Op::Send, kCapacity, ""},
      {1200, Op::Tick, "", kCapacityRequest, {}, Exchange::Awaiting},
      {1200, Op::Receive, kOptionsAck, "", {}, Exchange::Awaiting},
      {1450, Op::Receive, kCapacityReply, "", {}, Exchange::Good}}},
    {"ShortFramesDoNotEndAPageRequestWhoseTimeOutStillCountsFromTheRequest",
     false,
     {{300, Op::Send, kPage0, kPageRequest, {}, Exchange::Awaiting},
      {310, Op::Receive, kAck, "", {}, Exchange::Awaiting},
      {320, Op::Receive, kCapacityReply, "", {}, Exchange::Awaiting},
      {3299, Op::Tick, "", "", {}, Exchange::Awaiting},
      {3300, Op::Tick, "", "", {}, Exchange::TimedOut}}},
    {"APageIsNoCapacityReply",
     false,
     {{300, Op::Send, kCapacity, kCapacityRequest, {}, Exchange::Awaiting},
      {310, Op::Receive, kPageReply, "", {}, Exchange::Awaiting},
      {320, Op::Receive, kCapacityReply, "", {}, Exchange::Good}}},
    {"ALateAcknowledgementAheadOfTheReplyInOneReadLeavesTheReply",
     false,
     {{300, Op::Send, kCapacity, kCapacityRequest, {}, Exchange::Awaiting},
      {310, Op::Receive, Joined({kOptionsAck, kCapacityReply, kAck}), "", {}, Exchange::Good}}},
    {"ALateAcknowledgementIsNoReplyInTheWatchEither",
     true,
     {{300, Op::Send, kCapacity, kCapacityRequest, {}, Exchange::Awaiting},
      {310, Op::Receive, Joined({kOptionsAck, kCard11}), "", {kCard11Event}, Exchange::Awaiting},
      {320, Op::Receive, kCapacityReply, "", {}, Exchange::Good}}},
    {"PowerUpIsToldAtOnceAndTheClockSetAfter",
     true,
     {{1000, Op::Receive, Joined({kPowerup, kCard11}), "", {"powerup port 0", kCard11Event}},
      {1200, Op::Tick, "", kLock},
      {1201, Op::Receive, Joined({kAck, kCard13}), "", {kCard13Event}, Exchange::Good},
      {1401, Op::Tick, "", kClock},
      {1402, Op::Receive, kAck, "", {}, Exchange::Good},
      {1602, Op::Tick, "", kUnlock}}},
    {"HeartbeatEchoCompletesAnExchangeWhoseReplyIsNotRead",
     false,
     {{300, Op::Send, kOptions, kOptionsRequest},
      {310, Op::Receive, kEcho, "", {}, Exchange::Good}}},
    {"HeartbeatEchoIsNoCapacityReply",
     false,
     {{300, Op::Send, kCapacity, kCapacityRequest},
      {310, Op::Receive, kEcho, "", {}, Exchange::Awaiting},
      {320, Op::Receive, kCapacityReply, "", {}, Exchange::Good}}},
};

// The table is one list for both ways of hearing; scripts with the same input and a different flag
// show where the batch and the watch part.
INSTANTIATE_TEST_SUITE_P(Scripts, LinkCoreScript, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) {
                             return std::string(info.param.name);
                         });

// A stream of every event form, cut in two at every position and run through a watch's core:
// the same events come out, in order, wherever the cut falls; and all at once in one read.
TEST(LinkCoreFraming, FramesSplitAndMergedAtEveryPositionGiveTheSameEvents) {
    const ByteString stream = Bytes(Joined({kCard11, kPowerup, kCard13, kBypassOn, kCard6}));
    const std::vector<std::string> expected = {kCard11Event, "powerup port 0", kCard13Event,
                                               "bypass 1 port 0", kCard6Event};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        LinkCore::Settings settings;
        settings.hearEverything = true;
        settings.id = 1;
        LinkCore core(settings);
        core.SetLocalClock([] { return testcal::At(2024, 5, 17, 13, 45, 30, 250); });
        core.Connected(At(0));
        core.Receive(stream.data(), cut, At(10));
        core.Receive(stream.data() + cut, stream.size() - cut, At(11));
        std::vector<std::string> events;
        // Events of both reads are taken together, so the check is on their order and number, not
        // on which read completed them.
        for (const LinkEvent& event : core.TakeEvents()) events.push_back(EventText(event));
        EXPECT_EQ(expected, events);
    }
}

// A reply split at every position during an exchange: completed once, at its last byte, both
// ways of hearing.
TEST(LinkCoreFraming, AReplySplitAtEveryPositionCompletesAtItsEnd) {
    const ByteString reply = Bytes(kCapacityReply);
    for (const bool hearEverything : {false, true}) {
        // Cuts run from 1 to 11 of the 12 bytes. With the whole reply in the first read the
        // exchange would already be over, and the check for a reply still awaited would fail.
        for (std::size_t cut = 1; cut < reply.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + (hearEverything ? ", watch" : ""));
            LinkCore::Settings settings;
            settings.hearEverything = hearEverything;
            LinkCore core(settings);
            core.Connected(At(0));
            core.Send(LinkRequest::Packet(Bytes(kCapacity), 3000), At(300));
            core.Receive(reply.data(), cut, At(310));
            EXPECT_TRUE(core.PktMode());
            core.Receive(reply.data() + cut, reply.size() - cut, At(311));
            EXPECT_TRUE(core.PktGood());
            // The word is sent as 34 12. Offset 4 counts from the length byte, because the start
            // byte is not kept in the buffer: 0A 00 03 00, then 34.
            EXPECT_EQ(0x1234, ReplyWord(core.FrameBuffer(), 4));
        }
    }
}

// A late acknowledgement and the reply in one read: the reply is what the frame buffer holds,
// both ways of hearing.
TEST(LinkCoreFraming, TheReplyBehindALateFrameIsTheOneInTheFrameBuffer) {
    const ByteString read = Bytes(Joined({kOptionsAck, kCapacityReply}));
    for (const bool hearEverything : {false, true}) {
        SCOPED_TRACE(hearEverything ? "watch" : "batch");
        LinkCore::Settings settings;
        settings.hearEverything = hearEverything;
        LinkCore core(settings);
        core.Connected(At(0));
        core.Send(LinkRequest::Packet(Bytes(kCapacity), 3000), At(300));
        core.Receive(read.data(), read.size(), At(310));
        ASSERT_TRUE(core.PktGood());
        EXPECT_EQ(10, core.FrameLength());
        EXPECT_EQ(0x1234, ReplyWord(core.FrameBuffer(), 4));
    }
}

// The watch reads events apart from replies: an event in the same read behind a reply leaves
// the reply in the frame buffer.
TEST(LinkCoreFraming, AnEventBehindAReplyLeavesTheReplyInTheFrameBuffer) {
    LinkCore::Settings settings;
    settings.hearEverything = true;
    LinkCore core(settings);
    core.Connected(At(0));
    core.Send(LinkRequest::Packet(Bytes(kCapacity), 3000), At(300));
    // Both frames arrive in one read, so the card frame is handled before the caller has had a
    // chance to look at the reply.
    const ByteString read = Bytes(Joined({kCapacityReply, kCard11}));
    core.Receive(read.data(), read.size(), At(310));
    EXPECT_TRUE(core.PktGood());
    EXPECT_EQ(1u, core.TakeEvents().size());
    // 10 is the reply's length byte, 0A. The card frame behind it has 0B, so a buffer overwritten
    // by the event would show here.
    EXPECT_EQ(10, core.FrameLength());
    EXPECT_EQ(0x1234, ReplyWord(core.FrameBuffer(), 4));
}

// A core whose local clock the test can move. The two times are independent: link time drives
// quiet and time-outs, local time drives the minute heartbeat.
class LinkCoreHeartbeat : public ::testing::Test {
  protected:
    LinkCoreHeartbeat() {
        // The lambda reads local_ at each call, so a later change reaches the core. It is set
        // before Connected, so the core can see 13:45 from the connection on.
        core_.SetLocalClock([this] { return local_; });
        core_.Connected(At(0));
    }
    // Sets the local time before the tick, since the tick is what compares minutes, and returns
    // only the output since the last call.
    std::string TickAt(int ms, cardlink::TDateTime local) {
        local_ = local;
        core_.Tick(At(ms));
        return Hex(core_.TakeOutput());
    }

    cardlink::TDateTime local_ = testcal::At(2024, 5, 17, 13, 45, 30, 250);
    LinkCore core_;
};

TEST_F(LinkCoreHeartbeat, GoesOutOncePerChangeOfTheMinuteOfTheHour) {
    const std::string heartbeat = Hex(Bytes(kHeartbeat));
    EXPECT_EQ("", TickAt(1000, testcal::At(2024, 5, 17, 13, 45, 59, 999)));
    EXPECT_EQ(heartbeat, TickAt(2000, testcal::At(2024, 5, 17, 13, 46, 0)));
    EXPECT_EQ("", TickAt(3000, testcal::At(2024, 5, 17, 13, 46, 59)));
    // An hour later in the same minute of the hour: minute numbers are compared, not times.
    EXPECT_EQ("", TickAt(4000, testcal::At(2024, 5, 17, 14, 46, 10)));
    // From minute 46 to 48 one heartbeat goes out; the minute passed over is not made up for.
    EXPECT_EQ(heartbeat, TickAt(5000, testcal::At(2024, 5, 17, 14, 48, 5)));
}

// The request waits until 200 and then awaits its reply until 3200. Minute changes at 150 and 1000
// fall into those two spans and write nothing; the tick that ends the exchange also sends the
// heartbeat that was held back.
TEST_F(LinkCoreHeartbeat, NeverWhileAReplyIsAwaitedOrARequestWaits) {
    core_.Send(LinkRequest::Packet(Bytes(kCapacity), 3000), At(100));
    EXPECT_EQ("", TickAt(150, testcal::At(2024, 5, 17, 13, 46, 0)));
    EXPECT_EQ(Hex(Bytes(kCapacityRequest)), TickAt(200, testcal::At(2024, 5, 17, 13, 46, 0)));
    EXPECT_EQ("", TickAt(1000, testcal::At(2024, 5, 17, 13, 47, 0)));
    // Timed out: idle again, and the minute has changed since the last activity.
    EXPECT_EQ(Hex(Bytes(kHeartbeat)), TickAt(3200, testcal::At(2024, 5, 17, 13, 47, 1)));
}

TEST_F(LinkCoreHeartbeat, TheNextDeadlineIsTheNextMinute) {
    // 29.75 s to the next minute from 13:45:30.250, and a millisecond more.
    core_.Tick(At(0));
    // ASSERT, not EXPECT: the next line dereferences the optional.
    ASSERT_TRUE(core_.NextDeadline());
    EXPECT_EQ(At(29751), *core_.NextDeadline());
}

// The watch's probe of a silent link: a heartbeat after the silence, echoed or not.
TEST(LinkCoreSilence, AnUnansweredProbeMakesTheLinkSilent) {
    LinkCore::Settings settings;
    settings.hearEverything = true;
    settings.silenceProbeMs = 1000;
    for (const bool echoed : {false, true}) {
        SCOPED_TRACE(echoed ? "echoed" : "unanswered");
        LinkCore core(settings);
        core.SetLocalClock([] { return testcal::At(2024, 5, 17, 13, 45, 30, 250); });
        core.Connected(At(0));
        EXPECT_EQ(At(1000), core.NextDeadline());
        core.Tick(At(1000));
        EXPECT_EQ(Hex(Bytes(kHeartbeat)), Hex(core.TakeOutput()));
        EXPECT_TRUE(core.Backout());
        if (echoed) {
            const ByteString echo = Bytes(kEcho);
            core.Receive(echo.data(), echo.size(), At(1100));
            EXPECT_FALSE(core.Backout());
            EXPECT_EQ(At(2100), core.NextDeadline());
        }
        core.Tick(At(2000));
        EXPECT_EQ(!echoed, core.Silent());
    }
}

// The reply as a value: the frame's stored bytes, a time-out, and nothing for an exchange that
// the next request ended before it was answered.
TEST(LinkCoreReply, IsTheFrameOrTheTimeOutOfTheLastRequest) {
    LinkCore core;
    core.Connected(At(0));
    core.Send(LinkRequest::Packet(Bytes(kCapacity), 3000), At(300));
    EXPECT_FALSE(core.TakeReply());
    const ByteString reply = Bytes(kCapacityReply);
    core.Receive(reply.data(), reply.size(), At(310));
    std::optional<Reply> taken = core.TakeReply();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(taken->Answered());
    EXPECT_EQ(Hex(Bytes("0A 00 03 00 34 12 21 03 00 89")),
              Hex(ByteString(taken->Bytes().begin(), taken->Bytes().end())));
    EXPECT_FALSE(core.TakeReply());

    core.Send(LinkRequest::Packet(Bytes(kCapacity), 3000), At(600));
    core.Tick(At(3600));
    taken = core.TakeReply();
    ASSERT_TRUE(taken);
    EXPECT_EQ(Reply::Kind::TimedOut, taken->GetKind());

    // The clock packet's reply, which nobody waits for, goes when the next request goes out.
    const ByteString ack = Bytes(kAck);
    core.Send(LinkRequest::SetClock(), At(4000));
    core.Receive(ack.data(), ack.size(), At(4100));
    core.Send(LinkRequest::Packet(Bytes(kOptions), 3000), At(4100));
    core.TakeOutput();
    core.Tick(At(4300));
    EXPECT_EQ(Hex(Bytes(kOptionsRequest)), Hex(core.TakeOutput()));
    EXPECT_FALSE(core.TakeReply());
    core.Receive(ack.data(), ack.size(), At(4310));
    taken = core.TakeReply();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->Answered());
}

// A link whose reader was lost for its silence is probed at once when it connects again, and
// counts as heard at its first whole frame: bytes that make no frame are no answer.
TEST(LinkCoreSilence, AProbeAtOnceIsAnsweredOnlyByAWholeFrame) {
    LinkCore::Settings settings;
    settings.hearEverything = true;
    settings.silenceProbeMs = 1000;
    LinkCore core(settings);
    core.SetLocalClock([] { return testcal::At(2024, 5, 17, 13, 45, 30, 250); });
    core.Connected(At(0));
    core.ProbeSilence(At(0));
    EXPECT_EQ(Hex(Bytes(kHeartbeat)), Hex(core.TakeOutput()));
    EXPECT_EQ(At(1000), core.NextDeadline());
    const ByteString noise = Bytes("01 02 03");
    core.Receive(noise.data(), noise.size(), At(100));
    EXPECT_FALSE(core.Heard());
    const ByteString card = Bytes(kCard6);
    core.Receive(card.data(), card.size(), At(200));
    EXPECT_TRUE(core.Heard());
    // A new connection has not been heard yet, and an unanswered probe makes it silent.
    core.Connected(At(2000));
    EXPECT_FALSE(core.Heard());
    core.ProbeSilence(At(2000));
    core.Tick(At(3000));
    EXPECT_TRUE(core.Silent());
    EXPECT_FALSE(core.Heard());
}

// The quiet time counts from the connection, giving 200 and not 250 for a request made at 50. The
// reply time-out then counts from the write, giving 3200 and not 3050.
TEST(LinkCoreDeadline, IsTheQuietTimeThenTheReplyTimeOut) {
    LinkCore core;
    core.Connected(At(0));
    core.Send(LinkRequest::Packet(Bytes(kCapacity), 3000), At(50));
    EXPECT_EQ(At(200), core.NextDeadline());
    core.Tick(At(200));
    EXPECT_EQ(At(3200), core.NextDeadline());
}

}  // namespace
