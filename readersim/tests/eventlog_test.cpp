/*
 * Tests the event log through its public calls: appending, the capacity reading, clearing up to a
 * mark, and the page layout. LogOf gives each record a card number and kind that follow from its
 * position, so a test can tell which records survived or which slot it reads. The recurring theme
 * is that the log numbers its records without limit, while the mark on the wire keeps only 16
 * bits.
 */
#include "readersim/eventlog.h"

#include <gtest/gtest.h>

#include "cardlink/frame.h"
#include "cardlink/logrecord.h"

using namespace readersim;

namespace {

// Record i gets kind i % 3, card 1000 + i and a device time that rises by one per record.
EventLog LogOf(std::size_t count) {
    EventLog log;
    for (std::size_t i = 0; i < count; ++i) {
        log.Append(static_cast<std::uint8_t>(i % 3), 1000 + static_cast<std::uint32_t>(i),
                   0x34549AFA + static_cast<std::int32_t>(i));
    }
    return log;
}

// The page as the computer's side stores it: the long frame's body from position 0.
ByteString StoredPage(const EventLog& log, std::uint16_t page) {
    ByteString body = log.PagePayload(page);
    body.push_back(cardlink::ChecksumFor(body.data(), body.size()));
    return body;
}

}  // namespace

// With 40 records, numbered from 0, the next number is 40, and it must stay so after clearing: the
// mark counts what was ever stored, the count what is held now.
TEST(EventLog, CapacityCountsRecordsAndMarksTheNextSequenceNumber) {
    EventLog log = LogOf(40);
    EXPECT_EQ(log.Capacity().count, 40);
    EXPECT_EQ(log.Capacity().mark, 40);
    log.ClearUpTo(40);
    EXPECT_EQ(log.Capacity().count, 0);
    EXPECT_EQ(log.Capacity().mark, 40) << "clearing does not move the mark";
}

// The two fields overflow differently: the count stops at 65535, while the mark wraps to 70000 -
// 65536 = 4464.
TEST(EventLog, CountIsCappedAt16Bits) {
    EventLog log = LogOf(70000);
    EXPECT_EQ(log.Capacity().count, 0xFFFF);
    EXPECT_EQ(log.Capacity().mark, 70000 % 65536);
}

// The mark is exclusive. Read at 40 records and lowered by 10 it is 30, so records 0 to 29 go and
// 10 stay.
TEST(EventLog, ClearRemovesTheRecordsBeforeTheMark) {
    struct Case {
        const char* name;
        std::size_t stored;
        std::size_t appendedAfterMark;
        int markShift;  // added to the mark read after `stored` records
        std::size_t left;
    };
    const Case cases[] = {
        {"the whole log", 40, 0, 0, 0},
        {"records stored after the mark survive", 40, 3, 0, 3},
        {"an older mark clears only its records", 40, 0, -10, 10},
        {"a mark past the newest record clears nothing", 40, 0, 5, 40},
        {"an empty log", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EventLog log = LogOf(c.stored);
        const auto mark = static_cast<std::uint16_t>(log.Capacity().mark + c.markShift);
        for (std::size_t i = 0; i < c.appendedAfterMark; ++i) log.Append(0, 77, 0x34549AFA);
        log.ClearUpTo(mark);
        EXPECT_EQ(log.Size(), c.left) << c.name;
        // The late records carry card 77, which shows that the survivors are the new ones and not
        // merely the right number of old ones.
        if (c.appendedAfterMark > 0) {
            EXPECT_EQ(log.Entries().front().cardNo, 77u) << c.name;
        }
    }
}

// After the clear the log holds only record 40. Clearing up to 40 again, or up to 20, must leave
// it alone; a mark behind the oldest record must not be taken for one a full wrap ahead.
TEST(EventLog, AStaleMarkClearsNothing) {
    EventLog log = LogOf(40);
    const std::uint16_t first = log.Capacity().mark;
    log.ClearUpTo(first);
    log.Append(0, 5, 0x34549AFA);
    log.ClearUpTo(first);
    EXPECT_EQ(log.Size(), 1u) << "the same mark again";
    log.ClearUpTo(static_cast<std::uint16_t>(first - 20));
    EXPECT_EQ(log.Size(), 1u) << "a mark from before the last clear";
}

TEST(EventLog, ClearWorksAcrossTheMarkWrapAndBeyond16BitsOfRecords) {
    EventLog log = LogOf(65530);
    log.ClearUpTo(log.Capacity().mark);
    // 65530 + 20 = 65550 records ever stored, so the mark reads 14. Four less is 10, which stands
    // for number 65546 and leaves 65546 to 65549.
    for (int i = 0; i < 20; ++i) log.Append(0, 9, 0x34549AFA);
    EXPECT_LT(log.Capacity().mark, 20) << "the mark wrapped";
    log.ClearUpTo(static_cast<std::uint16_t>(log.Capacity().mark - 4));
    EXPECT_EQ(log.Size(), 4u);

    EventLog big = LogOf(70000);
    const std::uint16_t mark = big.Capacity().mark;
    big.Append(0, 9, 0x34549AFA);
    // Mark 4464 fits both record 4464 and record 70000 in this log. The later one is meant, so
    // just the record appended after the reading remains.
    big.ClearUpTo(mark);
    EXPECT_EQ(big.Size(), 1u);
}

TEST(EventLog, PageCarriesRecordsInSlotsAndFillerThatFailsTheSlotCheck) {
    const EventLog log = LogOf(40);
    const ByteString page0 = StoredPage(log, 0);
    const ByteString page1 = StoredPage(log, 1);
    ASSERT_EQ(page0.size(), 270u);
    for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
        EXPECT_TRUE(cardlink::SlotValid(page0.data(), slot)) << "page 0 slot " << slot;
        cardlink::TLogRecord rec;
        ASSERT_TRUE(cardlink::DecodeSlot(page0.data(), slot, rec));
        EXPECT_EQ(rec.CardNo, 1000 + slot);
    }
    for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
        // Page 0 takes the first 33 records, so 40 records leave 7 for page 1; the slots behind
        // them must fail the check so that a receiver skips them.
        EXPECT_EQ(cardlink::SlotValid(page1.data(), slot), slot < 7) << "page 1 slot " << slot;
    }
    cardlink::TLogRecord rec;
    // Page 1 slot 4 is record 33 + 4 = 37, hence card 1037 and kind 37 % 3 = 1.
    ASSERT_TRUE(cardlink::DecodeSlot(page1.data(), 4, rec));
    EXPECT_EQ(rec.CardNo, 1037);
    EXPECT_EQ(rec.Mode, 2) << "record 37 has entry kind 01";

    // A page past the end of the log is still built in full, with filler in each slot.
    const ByteString beyond = StoredPage(LogOf(0), 3);
    for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
        EXPECT_FALSE(cardlink::SlotValid(beyond.data(), slot)) << "empty log slot " << slot;
    }
}
