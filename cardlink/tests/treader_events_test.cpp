// The reader's own messages, sent by the peer while no reply is awaited, with the host's
// handlers installed and with none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardlink/tests/treader_peer.h"

using namespace cardlink;
using testhex::Bytes;

namespace {

// The lock and unlock frames differ in one payload byte, 01 against 00, and the checksum makes up
// for it with C1 against C2.
constexpr const char* kLockFrame = "E6 07 00 00 01 10 27 C1 EB";
// The fixed clock, Friday 2024-05-17 13:45:30.250, with the milliseconds dropped.
constexpr const char* kClockFrame = "E6 0B 00 02 30 45 13 06 17 05 24 25 EB";
constexpr const char* kUnlockFrame = "E6 07 00 00 00 10 27 C2 EB";
// The lengths of the lock, clock and unlock frames, 31 bytes together. The power-up case below has
// this total in its expected text.
constexpr std::size_t kClockSequenceSize = 9 + 13 + 9;

// The defaults describe a message that changes nothing, so a row names only what its message
// alters. Fields are filled by position, which is why some rows spell out defaults to reach a
// later one.
struct EventCase {
    std::string name;
    std::vector<const char*> reads;  // one peer write, and one Poll, each
    std::vector<std::string> calls;  // with handlers installed
    bool setsClock = false;          // the reader is sent lock, clock and unlock
    bool responsed = false;
    int replyValue = 0;
    const char* modelName = "";
    bool backout = true;  // every case starts with Backout set
    friend void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }
};

// The number is 01 E2 40 with the high byte first: 65536 + 57856 + 64 = 123456. Stamps from the
// computer's clock and from the device's time bytes both show this same second.
const std::string kCard123456 = "code=123456 stamp=2024-05-17 13:45:30.000";

// In the timed and long card codes one byte carries two values: the top bit is offline and the low
// seven bits are cmode. So 83 gives 1 and 3, 03 gives 0 and 3, and FF gives 1 and 127. The short
// code has no such byte and reports offline 0 and cmode -1. In the last row the second frame would
// set the value to 1 and the model to MX550, so the expected 0 and empty name show that it was
// dropped.
const EventCase kEvents[] = {
    {"ClockRequest", {"E6 02 43 BD EB"}, {}, true},
    {"PowerupSetsTheClockThenCallsOnPowerup",
     {"E6 02 52 AE EB"},
     {"Powerup(port=0) after 31 bytes at the peer"},
     true},
    {"BypassOff", {"E6 02 50 B0 EB"}, {"Bypass(port=0 state=0)"}},
    {"BypassOn", {"E6 02 70 90 EB"}, {"Bypass(port=0 state=1)"}},
    {"Model0", {"E6 02 30 D0 EB"}, {}, false, true, 1, "MX550"},
    {"Model1", {"E6 02 31 CF EB"}, {}, false, true, 1, "PV7A"},
    {"Model2", {"E6 02 32 CE EB"}, {}, false, true, 1, "PV7B"},
    {"Good", {"E6 02 47 B9 EB"}, {}, false, true, 1, ""},
    {"BadKeepsTheModelName", {"E6 02 31 CF EB", "E6 02 42 BE EB"}, {}, false, true, 0, "PV7A"},
    {"UnknownStatusChangesNothing", {"E6 02 41 BF EB"}, {}},
    {"HeartbeatEchoClearsBackout", {"E6 04 00 0C F0 EB"}, {}, false, false, 0, "", false},
    {"EchoWith0CInTheWrongPlaceChangesNothing", {"E6 04 0C 00 F0 EB"}, {}},
    {"ShortCardCodeIsStampedWithTheComputersWholeSecond",
     {"E6 06 00 00 01 E2 40 DD EB"},
     {"CardCode(offline=0 port=1 " + kCard123456 + " cmode=-1)"}},
    {"ShortCardCodeLargestNumber",
     {"E6 06 00 00 FF FF FF 03 EB"},
     {"CardCode(offline=0 port=1 code=16777215 stamp=2024-05-17 13:45:30.000 cmode=-1)"}},
    {"TimedCardCode",
     {"E6 0B 83 34 54 9A FA 00 00 01 E2 40 3E EB"},
     {"CardCode(offline=1 port=1 " + kCard123456 + " cmode=3)"}},
    {"TimedCardCodeModeByteAllSet",
     {"E6 0B FF 34 54 9A FA 00 00 01 E2 40 C2 EB"},
     {"CardCode(offline=1 port=1 " + kCard123456 + " cmode=127)"}},
    {"LongCardCode",
     {"E6 0C 00 0D 03 34 54 9A FA 00 00 01 E2 40 B1 EB"},
     {"CardCode(offline=0 port=1 " + kCard123456 + " cmode=3)"}},
    {"LongCardCodeWithout0DIsDropped", {"E6 0C 00 0E 03 34 54 9A FA 00 00 01 E2 40 B0 EB"}, {}},
    {"InvalidDeviceTimeIsDeliveredAsZero",
     {"E6 0B 03 00 00 00 00 00 00 01 E2 40 DA EB"},
     {"CardCode(offline=0 port=1 code=123456 stamp=invalid (0) cmode=3)"}},
    {"CardNumberZeroIsDropped", {"E6 06 00 00 00 00 00 00 EB"}, {}},
    {"FrameSplitOverTwoReads",
     {"E6 0B 83 34 54 9A", "FA 00 00 01 E2 40 3E EB"},
     {"CardCode(offline=1 port=1 " + kCard123456 + " cmode=3)"}},
    {"SecondFrameOfAReadIsDropped", {"E6 02 42 BE EB E6 02 30 D0 EB"}, {}, false, true, 0, ""},
};

class ReaderEvents : public testpeer::PeerTest,
                     public ::testing::WithParamInterface<std::tuple<EventCase, bool>> {
  protected:
    void InstallHandlers() {
        reader_->SetOnCardCode([this](const cardlink::CardCodeEvent& e) {
            calls_.push_back("CardCode(offline=" + std::to_string(e.offline) +
                             " port=" + std::to_string(e.port) + " code=" + std::to_string(e.code) +
                             " stamp=" + testcal::Show(e.stamp) +
                             " cmode=" + std::to_string(e.cmode) + ")");
        });
        reader_->SetOnBypass([this](const cardlink::BypassEvent& e) {
            calls_.push_back("Bypass(port=" + std::to_string(e.port) +
                             " state=" + std::to_string(e.state) + ")");
        });
        reader_->SetOnPowerup([this](const cardlink::PowerupEvent& e) {
            // What the peer holds by now tells whether the clock was set first.
            const std::size_t atPeer = PeerCollect(kClockSequenceSize, 1000).size();
            calls_.push_back("Powerup(port=" + std::to_string(e.port) + ") after " +
                             std::to_string(atPeer) + " bytes at the peer");
        });
    }

    // Holds the calls in the order they were made and stays empty when no handlers are installed.
    std::vector<std::string> calls_;
};

TEST_P(ReaderEvents, ActAsTheMessageSays) {
    const auto& [c, withHandlers] = GetParam();
    // The values both programs leave: card codes carry ID, bypass and power-up carry Reader.
    reader_->SetID(1);
    // With ID at 1 and Reader at 0, a call that took its port from the wrong one would show.
    reader_->SetReader(0);
    // Backout starts out set, so that the heartbeat echo can be seen to clear it.
    reader_->SetBackout(true);
    if (withHandlers) InstallHandlers();

    // A frame split over two reads must survive from one Poll to the next.
    for (const char* read : c.reads) PeerSendsAndReaderPolls(read);

    // Only the calls depend on the handlers. The values checked below must be the same without
    // them, including the clock being set on power-up.
    EXPECT_EQ(calls_, withHandlers ? c.calls : std::vector<std::string>{});
    EXPECT_EQ(reader_->StatusAnswered(), c.responsed);
    EXPECT_EQ(reader_->StatusValue(), c.replyValue);
    EXPECT_EQ(reader_->ModelName().toStdString(), c.modelName);
    EXPECT_EQ(reader_->Backout(), c.backout);
    // The clock requests leave the reader awaiting the reply to the unlock.
    EXPECT_EQ(reader_->PktMode(), c.setsClock);
    // A message never counts as the reply to a request, even when it leads to the clock being
    // sent.
    EXPECT_FALSE(reader_->PktGood());

    // Left empty for the other messages, so the comparison below also proves that the reader sent
    // nothing in answer to them.
    ByteString sent;
    if (c.setsClock) {
        for (const char* frame : {kLockFrame, kClockFrame, kUnlockFrame}) {
            const ByteString bytes = Bytes(frame);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
    }
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, sent, PeerReceivesAll());
}

INSTANTIATE_TEST_SUITE_P(Messages, ReaderEvents,
                         ::testing::Combine(::testing::ValuesIn(kEvents), ::testing::Bool()),
                         [](const auto& info) {
                             // Each case runs twice, and the suffix keeps the two names distinct.
                             // Case names may hold only letters, digits and underscores, as
                             // GoogleTest requires of parameter names.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "_Handlers" : "_NoHandlers");
                         });

class EventHandlers : public testpeer::PeerTest {};

TEST_F(EventHandlers, CanBeRemoved) {
    int calls = 0;
    reader_->SetOnBypass([&](const cardlink::BypassEvent&) { ++calls; });
    PeerSendsAndReaderPolls("E6 02 50 B0 EB");
    reader_->SetOnBypass({});
    PeerSendsAndReaderPolls("E6 02 70 90 EB");
    EXPECT_EQ(calls, 1);
}

}  // namespace
