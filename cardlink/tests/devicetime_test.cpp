/*
 * Checks the conversions between packed 32-bit device times, TDateTime values and the clock
 * payload, along with the weekday, BCD and whole-second helpers. Two tables drive parameterized
 * suites that turn each row into a test of its own, while nested loops walk the day slots of the
 * packed form from 2000 to 2059. Expected times are built with At, which throws for a date that
 * does not exist, and a TDateTime of 0 stands for an invalid time.
 */
#include "cardlink/devicetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "cardlink/tests/calendar.h"
#include "cardlink/tests/hex.h"

using namespace cardlink;
using testcal::At;
using testcal::Show;
using testhex::Bytes;

namespace {

// A row without an expected time must decode to exactly 0. The name becomes part of the GoogleTest
// test name, so it must be unique and free of spaces and punctuation.
struct DeviceTimeCase {
    std::string name;
    std::uint32_t value;  // the 32 bits as they travel
    std::optional<CalendarTime> expected;
    friend void PrintTo(const DeviceTimeCase& c, std::ostream* os) { *os << c.name; }
};

// The values follow second of the day + 86400 * (day + 32 * (month + 13 * (year - 2000))), which
// leaves unused slots for month 0 and day 0. For 2024-05-17 13:45:30 that is 86400 * 10161 + 49530
// = 877959930, or 0x34549AFA. The last row is that same value with the top bit set, so its sign
// alone makes it invalid.
const DeviceTimeCase kDeviceTimes[] = {
    {"Earliest", 0x002B8180, CalendarTime{2000, 1, 1, 0, 0, 0}},
    {"OneSecondAfterEarliest", 0x002B8181, CalendarTime{2000, 1, 1, 0, 0, 1}},
    {"WorkedExample", 0x34549AFA, CalendarTime{2024, 5, 17, 13, 45, 30}},
    {"LastSecondOfAYear", 0x336A7FFF, CalendarTime{2023, 12, 31, 23, 59, 59}},
    {"LeapDay2024", 0x33E51B80, CalendarTime{2024, 2, 29}},
    {"LeapDay2000", 0x007A9B80, CalendarTime{2000, 2, 29}},
    {"Largest", 0x7FFFFFFF, CalendarTime{2059, 9, 23, 3, 14, 7}},
    {"Zero", 0x00000000, std::nullopt},
    {"OneIsMonthAndDaySlotZero", 0x00000001, std::nullopt},
    {"MonthSlotZero", 0x33711780, std::nullopt},
    {"DaySlotZero", 0x343D7000, std::nullopt},
    {"April31", 0x343C2C90, std::nullopt},
    {"NoLeapDay2023", 0x31C0AB80, std::nullopt},
    {"NegativeSmallest", 0x80000000, std::nullopt},
    {"NegativeOne", 0xFFFFFFFF, std::nullopt},
    {"NegativeWithValidLowBits", 0xB4549AFA, std::nullopt},
};

class DeviceTimeDecoding : public ::testing::TestWithParam<DeviceTimeCase> {};

TEST_P(DeviceTimeDecoding, GivesTheCalendarTimeOrZero) {
    const auto& c = GetParam();
    // The cast keeps the 32 bits, so 0x80000000 and above arrive as negative numbers.
    const TDateTime decoded = DecodeDeviceTime(static_cast<std::int32_t>(c.value));
    if (!c.expected) {
        EXPECT_EQ(decoded, 0.0) << Show(decoded);
        return;
    }
    EXPECT_EQ(DecodeDateTime(decoded), *c.expected);
    // Compared as raw values too, since a result that is off by a fraction of a millisecond could
    // still give the right calendar fields.
    EXPECT_EQ(decoded, At(c.expected->year, c.expected->month, c.expected->day, c.expected->hour,
                          c.expected->minute, c.expected->second));
}

INSTANTIATE_TEST_SUITE_P(Values, DeviceTimeDecoding, ::testing::ValuesIn(kDeviceTimes),
                         [](const auto& info) { return info.param.name; });

// Every day slot of every month slot up to the largest value: existing dates come back, the
// slots that no date fills decode to 0.
TEST(DeviceTime, EveryDaySlotRoundTripsOrIsInvalid) {
    for (int year = 2000; year <= 2059; ++year) {
        for (int month = 0; month <= 12; ++month) {
            for (int day = 0; day <= 31; ++day) {
                // The time of day varies with the date and stays in range: hours reach 23, minutes
                // 48 and seconds 59.
                const CalendarTime parts{year, month, day, day % 24, month * 4, year % 60};
                const std::int32_t value = EncodeDeviceTime(parts);
                // The smallest value met is 20, for month 0 and day 0 of 2000, so this skips just
                // the times that wrapped to negative.
                if (value <= 0) continue;  // past 2059-09-23 03:14:07
                const TDateTime decoded = DecodeDeviceTime(value);
                if (IsValidDate(year, month, day)) {
                    ASSERT_EQ(DecodeDateTime(decoded), parts) << std::hex << value;
                } else {
                    ASSERT_EQ(decoded, 0.0) << ToText(parts) << " gave " << Show(decoded);
                }
            }
        }
    }
}

TEST(DeviceTime, EncodingPastTheLargestValueTurnsNegativeAndInvalid) {
    const std::int32_t value = EncodeDeviceTime({2059, 9, 23, 3, 14, 8});
    EXPECT_EQ(value, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(DecodeDeviceTime(value), 0.0);
}

TEST(DeviceTime, WorkedExampleEncodes) {
    EXPECT_EQ(EncodeDeviceTime({2024, 5, 17, 13, 45, 30}), 0x34549AFA);
}

TEST(WholeSeconds, DropsTheMillisecondsWithoutRounding) {
    EXPECT_EQ(DecodeDateTime(WholeSeconds(At(2024, 5, 17, 13, 45, 30, 999))),
              (CalendarTime{2024, 5, 17, 13, 45, 30, 0}));
    EXPECT_EQ(WholeSeconds(At(2024, 5, 17, 13, 45, 30)), At(2024, 5, 17, 13, 45, 30));
    // Day 0 is 1899-12-30, so this value is negative, where cutting toward zero and rounding down
    // give different results.
    EXPECT_EQ(DecodeDateTime(WholeSeconds(At(1899, 12, 29, 6, 0, 0, 500))),
              (CalendarTime{1899, 12, 29, 6, 0, 0, 0}));
}

TEST(ToBcd, Table) {
    const struct {
        std::uint8_t value;
        std::uint8_t bcd;
    } rows[] = {
        {0, 0x00},  {7, 0x07},  {10, 0x10}, {24, 0x24},
        {59, 0x59}, {99, 0x99}, {255, 0x95}};  // out of the used range: 25 * 16 + 5 kept to 8 bits
    for (const auto& row : rows) {
        // Widened to int because a stream prints an 8-bit value as a character.
        EXPECT_EQ(ToBcd(row.value), row.bcd) << "ToBcd(" << int{row.value} << ")";
    }
}

TEST(DayOfWeek, SundayIsOneAndSaturdayIsSeven) {
    const struct {
        TDateTime day;
        int weekday;
        const char* what;
    } rows[] = {
        {At(1899, 12, 30), 7, "day 0, a Saturday"},
        {At(1899, 12, 29, 6), 6, "before day 0, a Friday"},
        {At(2000, 1, 1), 7, "Saturday"},
        {At(2000, 1, 2, 23, 59, 59, 999), 1, "Sunday"},
        {At(2024, 5, 17, 13, 45, 30), 6, "Friday"},
        {At(2099, 12, 31), 5, "Thursday"},
    };
    for (const auto& row : rows) EXPECT_EQ(DayOfWeek(row.day), row.weekday) << row.what;
}

TEST(DayOfWeek, AgreesWithTheDateATimeRoundsTo) {
    // 86 microseconds before midnight reads as the next day's 00:00:00.000.
    const TDateTime almostMidnight = At(2024, 5, 18) - 1e-9;
    ASSERT_EQ(DecodeDateTime(almostMidnight), (CalendarTime{2024, 5, 18}));
    // The whole-day part of the value still belongs to Friday 17 May, which would give 6.
    EXPECT_EQ(DayOfWeek(almostMidnight), 7);
}

struct ClockCase {
    std::string name;
    TDateTime now;
    ClockRule rule;
    // In days: 0.0625 is 1.5 hours. It is added when ahead is true and subtracted otherwise; whole
    // days are left out, so 1.5 moves the clock by twelve hours.
    TDateTime offset;
    bool ahead;
    const char* payload;
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

// Must stand above kClockCases: these objects are initialised in order of definition, and the rows
// copy this value.
const TDateTime kFriday = At(2024, 5, 17, 13, 45, 30);
constexpr auto kPlain = ClockRule::ComputerTime;
constexpr auto kOffset = ClockRule::ComputerTimeWithOffset;

// After 00 02 the payload holds second, minute, hour, weekday, day, month and two-digit year in
// BCD. With 1.5 days ahead, 13:45:30 on Friday the 17th becomes 01:45:30 on Saturday the 18th, so
// the weekday byte moves from 06 to 07 with the date.
const ClockCase kClockCases[] = {
    {"WorkedExample", kFriday, kPlain, 0, false, "00 02 30 45 13 06 17 05 24"},
    {"PlainRuleIgnoresOffset", kFriday, kPlain, 0.0625, true, "00 02 30 45 13 06 17 05 24"},
    {"OffsetRuleWithZeroOffset", kFriday, kOffset, 0, true, "00 02 30 45 13 06 17 05 24"},
    {"OffsetAhead", kFriday, kOffset, 0.0625, true, "00 02 30 15 15 06 17 05 24"},
    {"OffsetBehind", kFriday, kOffset, 0.0625, false, "00 02 30 15 12 06 17 05 24"},
    {"WholeDaysIgnoredAndDateMovesOn", kFriday, kOffset, 1.5, true, "00 02 30 45 01 07 18 05 24"},
    {"WholeDaysIgnoredBehind", kFriday, kOffset, 1.5, false, "00 02 30 45 01 06 17 05 24"},
    {"NegativeOffsetKeepsItsSign", kFriday, kOffset, -0.0625, true, "00 02 30 15 12 06 17 05 24"},
    {"MillisecondsDropped", At(2024, 5, 17, 13, 45, 30, 999), kPlain, 0, false,
     "00 02 30 45 13 06 17 05 24"},
    {"Year2000Saturday", At(2000, 1, 1), kPlain, 0, false, "00 02 00 00 00 07 01 01 00"},
    {"Year2099Sunday", At(2099, 1, 4, 23, 59, 59), kPlain, 0, false, "00 02 59 59 23 01 04 01 99"},
    {"Year2099Thursday", At(2099, 12, 31, 9, 8, 7), kPlain, 0, false, "00 02 07 08 09 05 31 12 99"},
    {"AlmostMidnightReadsAsTheNextDayThroughout", At(2024, 5, 18) - 1e-9, kPlain, 0, false,
     "00 02 00 00 00 07 18 05 24"},
};

class ClockPayload : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockPayload, CarriesTheClockTime) {
    const auto& c = GetParam();
    // ClockTime applies the rule and offset before BuildClockPayload lays out the bytes, so date
    // and weekday come from the shifted time.
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, Bytes(c.payload),
                        BuildClockPayload(ClockTime(c.now, c.rule, c.offset, c.ahead)));
}

INSTANTIATE_TEST_SUITE_P(Times, ClockPayload, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
