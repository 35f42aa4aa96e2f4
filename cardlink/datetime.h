#pragma once

#include <QStringView>
#include <cstdint>

class QDateTime;

namespace cardlink {

// Days since 1899-12-30 00:00 local time; the fraction is the time of day. 0 marks an invalid
// decoded time.
using TDateTime = double;

struct CalendarTime {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;

    friend bool operator==(const CalendarTime&, const CalendarTime&) = default;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool IsValidDate(int year, int month, int day);

// False when a field is out of range or the date does not exist.
bool TryEncodeDateTime(const CalendarTime& parts, TDateTime& result);
// For callers that know their parts are valid; an invalid date gives 0.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int millisecond = 0);
// Splits a time into its calendar parts, rounded to the millisecond.
CalendarTime DecodeDateTime(TDateTime value);
// 1 = Sunday to 7 = Saturday.
int DayOfWeek(TDateTime value);

// A log record's time as text, as the records table stores RECTIME and the programs show and
// read it: local time, whole seconds ("2024-02-29 23:59:58"), which sorts as it reads. The site
// writes its other times the same way (the run history, the audit trail), so that they
// compare with the records' times.
inline constexpr QStringView kRecTimeFormat = u"yyyy-MM-dd HH:mm:ss";

// Conversions by the local calendar fields, so they do not depend on the time zone.
TDateTime FromQDateTime(const QDateTime& value);
QDateTime ToQDateTime(TDateTime value);

}  // namespace cardlink
