// The simulator against the reader link's own connection object, TReader, in one thread.

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "cardlink/clock.h"
#include "cardlink/commands.h"
#include "cardlink/devicetime.h"
#include "cardlink/tests/hex.h"
#include "cardlink/treader.h"
#include "readersim/deviceclock.h"
#include "readersim/messages.h"
#include "support.h"

using namespace readersim;
using namespace simtest;
using cardlink::TReader;

namespace {

// Friday 2024-05-17 13:45:30 as the computer's clock: fixed, so no idle heartbeat interferes.
const QDateTime kNow(QDate(2024, 5, 17), QTime(13, 45, 30));

// Keeps both ends of the connection in one thread. Neither side makes progress unless the event
// loop runs, so each step that needs the other side goes through RunUntil, AwaitExchange or
// Exchange.
class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        link_ = std::make_unique<TReader>();
        // Installed before any connection exists, so every time the link takes from its clock is
        // kNow and can be compared exactly.
        link_->SetClockFunction([] { return cardlink::FromQDateTime(kNow); });
    }

    // Starts one reader with `config` and connects a TReader to it.
    void Start(const ReaderConfig& config = {}) {
        // Not part of SetUp, because each test chooses its own configuration. Reader() and
        // Device() may be used only after this has run.
        sim_ = StartSimulator(OneReader(config));
        ASSERT_TRUE(ConnectTReader(*link_, sim_->Reader(0).Port()));
        // Messages go out only on an accepted connection.
        ASSERT_TRUE(RunUntil([&] { return Reader().Connected(); }));
    }
    SimReader& Reader() { return sim_->Reader(0); }
    ReaderDevice& Device() { return Reader().Device(); }
    // Names of the recorded requests in order of arrival, which lets a test check a whole sequence
    // in one comparison.
    std::vector<std::string> Commands() const {
        std::vector<std::string> names;
        for (const auto& r : sim_->Reader(0).Requests())
            names.push_back(RequestName(r.request.kind));
        return names;
    }

    // Members are destroyed in reverse order, so the link goes away before the simulator it is
    // connected to.
    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<TReader> link_;
};

}  // namespace

TEST_F(Session, WorkedRequestFramesArriveByteForByte) {
    Start(WithRecords(5));
    // The byte before EB brings the sum from the length byte onward to zero modulo 256. For the
    // lock frame, 07 + 01 + 10 + 27 = 3F, and 3F + C1 = 100. Words go low byte first: page 0x0123
    // is sent as 23 01.
    struct Case {
        const char* name;
        ByteString payload;
        const char* frame;
    };
    const Case cases[] = {
        {"lock", cardlink::LockPayload(true), "E6 07 00 00 01 10 27 C1 EB"},
        {"unlock", cardlink::LockPayload(false), "E6 07 00 00 00 10 27 C2 EB"},
        {"get capacity", cardlink::GetCapacityPayload(), "E6 05 00 03 00 F8 EB"},
        {"set options, harvest", cardlink::SetOptionsPayload(0x80), "E6 06 00 08 04 80 6E EB"},
        {"set options, loader", cardlink::SetOptionsPayload(0x00), "E6 06 00 08 04 00 EE EB"},
        {"read log page 0x0123", cardlink::ReadLogPagePayload(0x0123),
         "E6 07 00 0A 00 23 01 CB EB"},
        {"clear log, mark 0x0100", cardlink::ClearLogPayload(0x0100), "E6 07 00 05 00 00 01 F3 EB"},
    };
    // Each exchange ends before the next begins, so requests[i] below belongs to cases[i].
    for (const Case& c : cases) EXPECT_TRUE(Exchange(*link_, c.payload)) << c.name;
    // The link builds this request itself from its clock function, so it has no payload in the
    // table and adds one to the expected count.
    link_->SetClock(false);
    ASSERT_TRUE(AwaitExchange(*link_)) << "the reader acknowledges the clock";

    const auto& requests = Reader().Requests();
    ASSERT_EQ(requests.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, testhex::Bytes(cases[i].frame),
                            requests[i].request.frame)
            << cases[i].name;
    }
    // The time is sent as decimal digits, smallest unit first: 30 45 13 is 13:45:30, 06 is Friday
    // counted from Sunday as 1, and 17 05 24 is 17 May 2024.
    EXPECT_PRED_FORMAT2(testhex::BytesEqual,
                        testhex::Bytes("E6 0B 00 02 30 45 13 06 17 05 24 25 EB"),
                        requests.back().request.frame)
        << "set clock";
    EXPECT_EQ(Device().Clock().LastSet(), kNow);
}

TEST_F(Session, LockUnlockAndOptionsChangeTheReader) {
    Start();
    ASSERT_TRUE(Exchange(*link_, cardlink::LockPayload(true)));
    EXPECT_TRUE(Device().Locked());
    ASSERT_TRUE(Exchange(*link_, cardlink::SetOptionsPayload(0x80)));
    EXPECT_EQ(Device().Options(), 0x80);
    ASSERT_TRUE(Exchange(*link_, cardlink::LockPayload(false)));
    EXPECT_FALSE(Device().Locked());
    EXPECT_EQ(Commands(), (std::vector<std::string>{"lock", "set-options", "unlock"}));
    // All requests used the one connection that Start made, and numbering starts at 1.
    for (const auto& r : Reader().Requests()) EXPECT_EQ(r.connection, 1);
}

TEST_F(Session, CapacityReplyCarriesMarkAndCount) {
    Start(WithRecords(40));
    // Clears on the device directly, without a request. Ten of the 40 records go, so the count
    // becomes 30 while the mark stays at 40. The two differ, so swapped reply offsets would show.
    Device().Log().ClearUpTo(10);
    ASSERT_TRUE(Exchange(*link_, cardlink::GetCapacityPayload()));
    // Checks that the reply is long enough before words are read from it.
    EXPECT_GE(link_->FrameLength(), cardlink::kCapacityReplyMinLength);
    EXPECT_EQ(link_->ReplyWord(cardlink::kCapacityCountOffset), 30);
    EXPECT_EQ(link_->ReplyWord(cardlink::kCapacityMarkOffset), 40);
}

TEST_F(Session, PagesCarryTheLogUntilTheSlotCheckFails) {
    ReaderConfig config = WithRecords(40);
    // A quarter of the 40 records, that is 10, must fail to decode on the link's side.
    config.log.invalidShare = 0.25;
    config.log.end = kNow;
    Start(config);
    const auto& entries = Device().Log().Entries();

    int valid = 0;
    int invalid = 0;
    int slotsSeen = 0;
    for (std::uint16_t page = 0; page < 2; ++page) {
        ASSERT_TRUE(Exchange(*link_, cardlink::ReadLogPagePayload(page)));
        ASSERT_EQ(link_->FrameLength(), cardlink::kPageReplyLength);
        // Ends at the first slot that fails its check, which is how the end of the log shows
        // within a page. On page 1 that is slot 7.
        for (int slot = 0; slot < cardlink::kSlotsPerPage && link_->SlotValid(slot); ++slot) {
            // The index advances for undecodable slots too. Otherwise every record after the first
            // invalid one would be compared with the wrong entry.
            const LogEntry& e = entries[static_cast<std::size_t>(slotsSeen++)];
            cardlink::TLogRecord rec;
            if (!link_->DecodeSlot(slot, rec)) {
                ++invalid;
                continue;
            }
            ++valid;
            EXPECT_EQ(rec.CardNo, static_cast<std::int32_t>(e.cardNo));
            // The entry holds a raw device time, so it is decoded the same way before the
            // comparison.
            EXPECT_EQ(rec.RecTime, cardlink::DecodeDeviceTime(e.deviceTime));
        }
    }
    EXPECT_EQ(slotsSeen, 40) << "33 slots of page 0, 7 of page 1";
    EXPECT_EQ(valid, 30);
    EXPECT_EQ(invalid, 10);
}

TEST_F(Session, ClearUpToTheMarkKeepsRecordsStoredSince) {
    Start(WithRecords(40));
    ASSERT_TRUE(Exchange(*link_, cardlink::GetCapacityPayload()));
    const std::uint16_t mark = link_->ReplyWord(cardlink::kCapacityMarkOffset);
    // Stands for cards read between the capacity reply and the clear request. The mark was fetched
    // at 40, so these three lie beyond it and must survive.
    for (int i = 0; i < 3; ++i) Device().Log().Append(0, 4242, DeviceTimeOf(kNow));

    ASSERT_TRUE(Exchange(*link_, cardlink::ClearLogPayload(mark)));
    ASSERT_EQ(Device().Log().Size(), 3u);
    EXPECT_EQ(Device().Log().Entries().front().cardNo, 4242u);
    EXPECT_EQ(Reader().Requests().back().request.word, mark);

    ASSERT_TRUE(Exchange(*link_, cardlink::GetCapacityPayload()));
    EXPECT_EQ(link_->ReplyWord(cardlink::kCapacityCountOffset), 3);
    // Clearing does not reset the mark: 40 plus the three new records gives 43.
    EXPECT_EQ(link_->ReplyWord(cardlink::kCapacityMarkOffset), mark + 3);
}

TEST_F(Session, CardBlocksLandInCardMemory) {
    Start();
    std::array<std::uint8_t, cardlink::kFrameBufferSize> data{};
    // Block 256 needs the high byte of the block number, so a header that carried only the low
    // byte would make both blocks land at 0.
    for (const std::uint16_t block : {std::uint16_t{0}, std::uint16_t{256}}) {
        const ByteString header = cardlink::CardBlockHeader(block);
        std::copy(header.begin(), header.end(), data.begin());
        for (std::size_t i = 0; i < cardlink::kCardBlockSize; ++i) {
            // Shifts the pattern by one for the second block, so its first byte is 1 and not 0.
            // Mixed-up blocks would show in the checks below.
            data[header.size() + i] = static_cast<std::uint8_t>(i + block / 256);
        }
        link_->SendBlock(data, 269);
        ASSERT_TRUE(AwaitExchange(*link_)) << "block " << block;
    }
    const auto& memory = Device().CardMemory();
    ASSERT_EQ(memory.size(), 2u);
    EXPECT_EQ(memory.at(0)[0], 0);
    EXPECT_EQ(memory.at(0)[263], 263 % 256);
    EXPECT_EQ(memory.at(256)[0], 1);
    EXPECT_EQ(Reader().Requests().back().request.word, 256);
    // The 269 bytes handed over plus four of framing, the same overhead as in the short frames.
    EXPECT_EQ(Reader().Requests().back().request.frame.size(), 273u);
}

TEST_F(Session, HeartbeatIsEchoedAndClearsBackout) {
    Start();
    // Set by hand first, so that only the returned heartbeat can account for the flag being
    // cleared.
    link_->SetBackout(true);
    link_->SendHeartbeat();
    // Poll has to be called inside the wait: the event loop brings the bytes in, and Poll lets the
    // link act on them.
    EXPECT_TRUE(RunUntil([&] {
        link_->Poll();
        return !link_->Backout();
    }));
    EXPECT_EQ(Commands(), std::vector<std::string>{"heartbeat"});
    EXPECT_EQ(testhex::Hex(Reader().Requests()[0].request.frame), "E6 04 00 0C F0 EB");
}

TEST_F(Session, CardCodesReachTheHandler) {
    Start();
    std::vector<std::tuple<bool, std::int32_t, std::int32_t, QDateTime, int>> events;
    link_->SetID(1);
    link_->SetOnCardCode([&](const cardlink::CardCodeEvent& e) {
        events.emplace_back(e.offline, e.port, e.code, cardlink::ToQDateTime(e.stamp), e.cmode);
    });
    // An hour before the link's clock, so a time taken from the message can be told from one the
    // link supplied.
    const QDateTime stamped = kNow.addSecs(-3600);
    Reader().SendMessage(CardCode6Frame(123456));
    ASSERT_TRUE(RunUntil([&] {
        link_->Poll();
        // Each message is awaited before the next is sent, so every frame is handled on its own.
        return events.size() == 1;
    }));
    Reader().SendMessage(CardCode11Frame(654321, DeviceTimeOf(stamped), 3, true));
    ASSERT_TRUE(RunUntil([&] {
        link_->Poll();
        return events.size() == 2;
    }));
    Reader().SendMessage(CardCode13Frame(777, DeviceTimeOf(stamped), 5, false));
    ASSERT_TRUE(RunUntil([&] {
        link_->Poll();
        return events.size() == 3;
    }));
    // The six-byte form brings neither time nor mode, so the event has the link's clock and -1.
    // The port is the ID set above.
    EXPECT_EQ(events[0], std::make_tuple(false, 1, 123456, kNow, -1));
    EXPECT_EQ(events[1], std::make_tuple(true, 1, 654321, stamped, 3));
    EXPECT_EQ(events[2], std::make_tuple(false, 1, 777, stamped, 5));
}

TEST_F(Session, StatusMessagesReachTheLink) {
    Start();
    std::vector<int> bypass;
    int powerups = 0;
    link_->SetOnBypass([&](const cardlink::BypassEvent& e) { bypass.push_back(e.state); });
    link_->SetOnPowerup([&](const cardlink::PowerupEvent&) { ++powerups; });
    // Returns nothing because ASSERT_TRUE can only be used in a function returning void.
    const auto deliver = [&](MessageSpec::Form form, char status) {
        MessageSpec spec;
        spec.form = form;
        spec.status = status;
        ASSERT_TRUE(Reader().SendMessage(spec));
    };

    // One at a time: the link acts only on the first frame of a read.
    deliver(MessageSpec::Form::Status, 'P');
    ASSERT_TRUE(RunUntil([&] {
        link_->Poll();
        return bypass.size() == 1;
    }));
    deliver(MessageSpec::Form::Status, 'p');
    ASSERT_TRUE(RunUntil([&] {
        link_->Poll();
        return bypass.size() == 2;
    }));
    // Upper-case P reports state 0 and lower-case p state 1, in the order in which they were sent.
    EXPECT_EQ(bypass, (std::vector<int>{0, 1}));

    deliver(MessageSpec::Form::Status, '1');
    ASSERT_TRUE(RunUntil([&] {
        link_->Poll();
        return link_->StatusAnswered();
    }));
    EXPECT_EQ(link_->ModelName(), QByteArray("PV7A"));

    // Power-up: the link sets the reader's clock (lock, clock, unlock) before the handler runs.
    deliver(MessageSpec::Form::Status, 'R');
    ASSERT_TRUE(RunUntil([&] {
        link_->Poll();
        return powerups == 1;
    }));
    ASSERT_TRUE(AwaitExchange(*link_));
    // The handler may run before the reader has recorded the last of the three requests, so the
    // count is awaited before the sequence is compared.
    ASSERT_TRUE(RunUntil([&] { return Reader().Requests().size() == 3; }));
    EXPECT_EQ(Commands(), (std::vector<std::string>{"lock", "set-clock", "unlock"}));
    EXPECT_EQ(Device().Clock().LastSet(), kNow);
    // The closing unlock must have taken effect, or the reader would stay locked after every
    // power-up.
    EXPECT_FALSE(Device().Locked());
}
