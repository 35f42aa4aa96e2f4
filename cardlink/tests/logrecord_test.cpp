#include "cardlink/logrecord.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "cardlink/commands.h"
#include "cardlink/devicetime.h"
#include "cardlink/receiver.h"
#include "cardlink/tests/calendar.h"
#include "cardlink/tests/hex.h"

using namespace cardlink;
using testcal::At;
using testcal::Show;
using testhex::Bytes;

namespace {

// No record kind maps to 42, so finding it after a decode proves that the mode was not written.
constexpr std::int8_t kUntouched = 42;

// One record with its expected decoding. An invalid time spoils only part of it: the card number
// is still expected, the time is 0 and the mode stays as it was.
struct RecordCase {
    std::string name;
    const char* bytes;
    bool valid;
    std::int8_t mode;  // kUntouched when an invalid time must leave it as it was
    std::int32_t cardNo;
    TDateTime recTime;
    friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
};

const TDateTime kExampleTime = At(2024, 5, 17, 13, 45, 30);

// How the first row reads: 45 is 01 0 00101 in binary, so the kind is 01 and the slot number 5.
// Bytes 01 E2 40 are the card number, high byte first, and FA 9A 54 34 is the time 0x34549AFA, low
// byte first. In the row with the negative time B4 is 34 with its top bit set, which turns the
// sign of the 32-bit value.
const RecordCase kRecords[] = {
    {"WorkedExample", "45 01 E2 40 FA 9A 54 34", true, 2, 123456, kExampleTime},
    {"Kind00IsMode1", "05 01 E2 40 FA 9A 54 34", true, 1, 123456, kExampleTime},
    {"Kind10IsMode0", "85 01 E2 40 FA 9A 54 34", true, 0, 123456, kExampleTime},
    {"Kind11IsMode0", "C5 01 E2 40 FA 9A 54 34", true, 0, 123456, kExampleTime},
    {"Bit5PlaysNoPart", "65 01 E2 40 FA 9A 54 34", true, 2, 123456, kExampleTime},
    {"LargestCardNumber", "00 FF FF FF 80 81 2B 00", true, 1, 16777215, At(2000, 1, 1)},
    {"CardNumberZeroIsStillValid", "00 00 00 00 80 81 2B 00", true, 1, 0, At(2000, 1, 1)},
    {"TimeZeroIsInvalid", "45 01 E2 40 00 00 00 00", false, kUntouched, 123456, 0},
    {"NonexistentDateIsInvalid", "45 01 E2 40 90 2C 3C 34", false, kUntouched, 123456, 0},
    {"NegativeTimeIsInvalid", "45 01 E2 40 FA 9A 54 B4", false, kUntouched, 123456, 0},
    {"ErasedRecord", "FF FF FF FF FF FF FF FF", false, kUntouched, 16777215, 0},
};

class LogRecordDecoding : public ::testing::TestWithParam<RecordCase> {};

TEST_P(LogRecordDecoding, GivesModeCardAndTime) {
    const auto& c = GetParam();
    TLogRecord rec;
    // Set before the decode, so that an untouched field can be told from a written one.
    rec.Mode = kUntouched;
    const ByteString bytes = Bytes(c.bytes);

    EXPECT_EQ(DecodeLogRecord(bytes.data(), rec), c.valid);
    EXPECT_EQ(rec.Mode, c.mode);
    EXPECT_EQ(rec.CardNo, c.cardNo);
    EXPECT_EQ(rec.RecTime, c.recTime) << Show(rec.RecTime);
}

INSTANTIATE_TEST_SUITE_P(Records, LogRecordDecoding, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return info.param.name; });

// The reverse of the first table row: kind 01 in the top two bits and slot 5 below give 0x40 +
// 0x05 = 45.
TEST(LogRecord, EncodesTheWorkedExample) {
    const auto record = EncodeLogRecord(0b01, 5, 123456, 0x34549AFA);
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("45 01 E2 40 FA 9A 54 34"),
                        ByteString(record.begin(), record.end()));
}

// Both directions of the entry mode: the host decodes records by it, the simulator stores
// records for a mode given as text.
TEST(EntryMode, KindAndModeMapBothWays) {
    const struct {
        std::uint8_t kind;
        std::int8_t mode;
        // False for kind 11 only: it reads as mode 0, but mode 0 is stored as kind 10, so the way
        // back does not lead to it.
        bool storedForMode;  // the kind a reader stores for that mode
    } rows[] = {{0b00, 1, true}, {0b01, 2, true}, {0b10, 0, true}, {0b11, 0, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        EXPECT_EQ(ModeOfKind(row.kind), row.mode);
        if (row.storedForMode) {
            EXPECT_EQ(KindOfMode(row.mode), row.kind);
        }
    }
    // Modes outside 0 to 2 have no kind, and the empty result says so instead of giving a wrong
    // one.
    EXPECT_EQ(KindOfMode(3), std::nullopt);
    EXPECT_EQ(KindOfMode(-1), std::nullopt);
}

// Slot 32 needs six bits, so its low five are 0 and it passes with the same first bytes as slot 0.
// The upper three bits are ignored: for slot 5 the bytes 05, 25 and C5 all pass, and 06 does not.
TEST(SlotValid, ComparesTheLowFiveBitsOfTheSlotsFirstByte) {
    const struct {
        int slot;
        std::uint8_t firstByte;
        bool valid;
    } rows[] = {
        {0, 0x00, true},  {0, 0xE0, true},  {0, 0x01, false}, {5, 0x05, true},   {5, 0x25, true},
        {5, 0xC5, true},  {5, 0x06, false}, {31, 0x1F, true}, {31, 0x00, false}, {32, 0x00, true},
        {32, 0x20, true}, {32, 0x40, true}, {32, 0x60, true}, {32, 0x01, false}, {32, 0x1F, false},
    };
    for (const auto& row : rows) {
        std::array<std::uint8_t, kFrameBufferSize> buffer{};
        buffer.fill(0xAA);  // 0x0A in the low bits: no slot here but slot 10 would pass
        // Only this one byte differs from the fill, so a wrong offset would read AA and fail the
        // rows that should be valid.
        buffer[SlotOffset(row.slot)] = row.firstByte;
        EXPECT_EQ(SlotValid(buffer.data(), row.slot), row.valid)
            << "slot " << row.slot << " first byte " << testhex::Hex(&row.firstByte, 1);
    }
}

TEST(ReplyWord, IsLowByteFirst) {
    std::array<std::uint8_t, kFrameBufferSize> buffer{};
    buffer[4] = 0x34;
    buffer[5] = 0x12;
    EXPECT_EQ(ReplyWord(buffer.data(), 4), 0x1234);
    // Starting one byte later, 12 becomes the low byte and the zero behind it the high one.
    EXPECT_EQ(ReplyWord(buffer.data(), 5), 0x0012);
}

// The readers against frames as the receiver stores them.
TEST(ReplyReaders, CapacityReplyGivesMarkAndCount) {
    // This reply has one byte more after the count than the one the simulator builds; mark and
    // count are found at the same offsets in both.
    const ByteString reply = BuildShortFrame(Bytes("00 03 00 34 12 21 03 00"));
    FrameReceiver receiver;
    ASSERT_TRUE(receiver.Feed(reply.data(), reply.size(), true).completed);
    EXPECT_EQ(ReplyWord(receiver.Buffer(), kCapacityMarkOffset), 0x1234);
    EXPECT_EQ(ReplyWord(receiver.Buffer(), kCapacityCountOffset), 0x0321);
}

// The reader's side builds the capacity reply that the host reads: the frame the simulator
// sends for mark 0x1234 and five records, byte for byte.
TEST(ReplyReaders, CapacityReplyIsBuiltAsItIsRead) {
    const CapacityReading reading{.count = 5, .mark = 0x1234};
    const ByteString reply = BuildShortFrame(CapacityReplyPayload(reading));
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes("E6 09 00 03 00 34 12 05 00 A9 EB"), reply);

    FrameReceiver receiver;
    ASSERT_TRUE(receiver.Feed(reply.data(), reply.size(), true).completed);
    // The length goes in with the buffer, because the buffer alone can't tell how much of it
    // belongs to the latest frame.
    EXPECT_EQ(ReadCapacity(receiver.Buffer(), receiver.Length()), reading);
    EXPECT_FALSE(HoldsLogPage(receiver.Length()));
}

// A frame too short for the two numbers (an acknowledgement that ended the exchange) gives no
// reading, whatever an older frame left in the buffer.
TEST(ReplyReaders, ShortFrameGivesNoCapacity) {
    const ByteString older = BuildShortFrame(CapacityReplyPayload({.count = 7, .mark = 9}));
    const ByteString ack = BuildShortFrame(AckPayload(Command::GetCapacity));
    FrameReceiver receiver;
    ASSERT_TRUE(receiver.Feed(older.data(), older.size(), true).completed);
    // The same receiver takes both frames, so the capacity numbers of the first may still lie
    // behind the short one; only the length rules them out.
    ASSERT_TRUE(receiver.Feed(ack.data(), ack.size(), true).completed);
    EXPECT_EQ(ReadCapacity(receiver.Buffer(), receiver.Length()), std::nullopt);
}

// Fills a page with records that differ in each field, so a slot read from the wrong place can't
// pass. After the 5 header bytes slot n starts at 5 + 8n of the payload; the last of the 33, slot
// 32, starts at 261 and ends at 269, the full long payload.
TEST(ReplyReaders, PageReplySlotsLieAtFivePlusEightTimesTheSlot) {
    ByteString payload = Bytes("01 02 03 04 05");  // page header
    for (int slot = 0; slot < kSlotsPerPage; ++slot) {
        // The slot number serves as the seconds; it goes up to 32, so the time stays a valid one.
        const auto time = EncodeDeviceTime({2024, 5, 17, 13, 45, slot});
        const auto record = EncodeLogRecord(slot % 4, slot, 1000 + slot, time);
        payload.insert(payload.end(), record.begin(), record.end());
    }
    ASSERT_EQ(payload.size(), kLongPayloadSize);
    const ByteString reply = BuildLongFrame(payload);
    FrameReceiver receiver;
    ASSERT_TRUE(receiver.Feed(reply.data(), reply.size(), true).completed);
    ASSERT_EQ(receiver.Length(), kPageReplyLength);

    // The expected modes are written out here and not taken from ModeOfKind, so an error there
    // can't hide itself.
    static constexpr std::int8_t kModeOfKind[] = {1, 2, 0, 0};
    for (int slot = 0; slot < kSlotsPerPage; ++slot) {
        ASSERT_TRUE(SlotValid(receiver.Buffer(), slot)) << "slot " << slot;
        TLogRecord rec;
        ASSERT_TRUE(DecodeSlot(receiver.Buffer(), slot, rec)) << "slot " << slot;
        EXPECT_EQ(rec.CardNo, 1000 + slot);
        EXPECT_EQ(rec.Mode, kModeOfKind[slot % 4]);
        EXPECT_EQ(rec.RecTime, At(2024, 5, 17, 13, 45, slot)) << Show(rec.RecTime);
    }
}

// The decoders take a reply's bytes as the receiver stores them and give the value, or why
// the bytes do not give it.
ByteString Stored(const ByteString& frame) {
    FrameReceiver receiver;
    const FrameReceiver::FeedResult result = receiver.Feed(frame.data(), frame.size(), true);
    if (!result.completed) return {};
    return ByteString(receiver.Buffer(), receiver.Buffer() + receiver.Length());
}

// A page whose slots 0 to `validSlots` - 1 hold records (slot 2 with a time that names no
// date) and the rest nothing of the stored log.
ByteString PageFrame(int validSlots) {
    ByteString payload(kPageHeaderSize, 0x00);
    for (int slot = 0; slot < kSlotsPerPage; ++slot) {
        const auto time = slot == 2 ? 0 : EncodeDeviceTime({2024, 5, 17, 8, 0, slot});
        std::array<std::uint8_t, kLogRecordSize> record = EncodeLogRecord(0, slot, 500 + slot, time);
        if (slot >= validSlots) record[0] = static_cast<std::uint8_t>((slot + 1) & 0x1F);
        payload.insert(payload.end(), record.begin(), record.end());
    }
    payload.resize(kLongPayloadSize, 0x00);
    return BuildLongFrame(payload);
}

TEST(ReplyDecoders, CapacityFromAReplyOrWhyNot) {
    const Decoded<CapacityReading> reading =
        DecodeCapacity(Stored(BuildShortFrame(CapacityReplyPayload({.count = 5, .mark = 9}))));
    ASSERT_TRUE(reading);
    EXPECT_EQ(*reading, (CapacityReading{.count = 5, .mark = 9}));

    const Decoded<CapacityReading> ack =
        DecodeCapacity(Stored(BuildShortFrame(AckPayload(Command::GetCapacity))));
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.Fault(), ReplyFault::TooShort);
}

TEST(ReplyDecoders, APageGivesItsSlotsUpToTheEndOfTheLog) {
    const struct {
        int validSlots;
        std::size_t entries;
        bool logEnded;
    } rows[] = {{0, 0, true}, {5, 5, true}, {kSlotsPerPage, kSlotsPerPage, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE("valid slots " + std::to_string(row.validSlots));
        const Decoded<LogPage> page = DecodeLogPage(Stored(PageFrame(row.validSlots)));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->entries.size(), row.entries);
        EXPECT_EQ(page->logEnded, row.logEnded);
        for (const LogSlot& entry : page->entries) {
            EXPECT_EQ(entry.record.has_value(), entry.slot != 2) << "slot " << entry.slot;
            if (entry.record) {
                EXPECT_EQ(entry.record->CardNo, 500 + entry.slot);
            }
            EXPECT_EQ(entry.bytes[3], (500 + entry.slot) & 0xFF);
        }
    }
    const Decoded<LogPage> ack = DecodeLogPage(Stored(BuildShortFrame(AckPayload(Command::ReadLogPage))));
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.Fault(), ReplyFault::NotALogPage);
}

}  // namespace
