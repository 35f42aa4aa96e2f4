/*
 * Converts between calendar fields, Qt date-times and a count of days from 1899-12-30. Encoding
 * validates the fields, turns the date into a day number with DaysFromCivil and adds the time as a
 * fraction; decoding splits the value and goes back through CivilFromDays. Both helpers count from
 * 1970, and kEpochOffset shifts between the two starting days.
 */
#include "datetime.h"

#include <QDateTime>
#include <cmath>

namespace cardlink {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years run from March here, so January and February belong to the year before and a leap day
    // falls at the year's end.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: with March as month 0, April gives (153 + 2) / 5 = 31 days before it.
    // Adding -3 wraps in unsigned arithmetic and still comes out right.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the sum is 584388 + 135080 = 719468, so
    // the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On an era's last day, 146096, this gives
    // 145999 / 365 = 399; without the final correction it would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// Constant-initialised, so that times built while other units' statics are initialised are
// right too.
constexpr std::int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);

}  // namespace

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the table is indexed; the 0 means that no day is valid in such a month.
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

bool TryEncodeDateTime(const CalendarTime& p, TDateTime& result) {
    // On failure result is left untouched.
    if (!IsValidDate(p.year, p.month, p.day)) return false;
    if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 ||
        p.second > 59 || p.millisecond < 0 || p.millisecond > 999)
        return false;
    const auto days = static_cast<double>(
        DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) -
        kEpochOffset);
    const double time =
        static_cast<double>(((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond) /
        static_cast<double>(kMsPerDay);
    // Before the epoch the time of day counts away from zero, as the fraction's magnitude.
    result = days < 0 ? days - time : days + time;
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
    TDateTime result = 0;
    // The 0 for invalid parts is also the value of 1899-12-30 00:00, so callers that must tell
    // them apart need TryEncodeDateTime.
    if (!TryEncodeDateTime({year, month, day, hour, minute, second, millisecond}, result)) return 0;
    return result;
}

CalendarTime DecodeDateTime(TDateTime value) {
    auto days = static_cast<std::int64_t>(std::trunc(value));
    auto ms = static_cast<std::int64_t>(
        std::llround(std::fabs(value - std::trunc(value)) * static_cast<double>(kMsPerDay)));
    // Rounding can reach a whole day: 44927.9999999999 becomes midnight of day 44928 and not hour
    // 24.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += value < 0 ? -1 : 1;
    }
    CalendarTime parts;
    CivilFromDays(days + kEpochOffset, parts.year, parts.month, parts.day);
    parts.hour = static_cast<int>(ms / 3'600'000);
    parts.minute = static_cast<int>(ms / 60'000 % 60);
    parts.second = static_cast<int>(ms / 1000 % 60);
    parts.millisecond = static_cast<int>(ms % 1000);
    return parts;
}

int DayOfWeek(TDateTime value) {
    // The day of the date that DecodeDateTime gives, which rounds to the millisecond: a time a
    // fraction of a millisecond before midnight already belongs to the next day.
    const CalendarTime date = DecodeDateTime(value);
    // Adding 7 after the first remainder keeps days before the epoch from going negative. Day
    // 44927, 2023-01-01, leaves 1, and (1 + 6) % 7 + 1 = 1, a Sunday.
    const std::int64_t days = DaysFromCivil(date.year, static_cast<unsigned>(date.month),
                                            static_cast<unsigned>(date.day)) -
                              kEpochOffset;
    // Day 0, 1899-12-30, was a Saturday.
    return static_cast<int>(((days % 7 + 7) % 7 + 6) % 7 + 1);
}

TDateTime FromQDateTime(const QDateTime& value) {
    const QDate d = value.date();
    const QTime t = value.time();
    // An invalid QDateTime has year 0, which fails validation and gives 0.
    return EncodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

QDateTime ToQDateTime(TDateTime value) {
    const CalendarTime p = DecodeDateTime(value);
    return QDateTime(QDate(p.year, p.month, p.day),
                     QTime(p.hour, p.minute, p.second, p.millisecond));
}

}  // namespace cardlink
