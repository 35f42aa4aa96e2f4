#pragma once

#include <cstdint>

#include "bytes.h"
#include "datetime.h"

namespace cardlink {

// The reader's time stamp: seconds over a packed calendar in which a year spans 13 month slots
// of 32 day slots, counted from 2000. Only values of 1 and above can be valid.
TDateTime DecodeDeviceTime(std::int32_t value);
// The packed value for a calendar time; the reader's side of the encoding, used by whatever
// plays a reader. Years past 2059 do not fit and wrap like the device's own arithmetic.
std::int32_t EncodeDeviceTime(const CalendarTime& parts);

// The same date and time with the milliseconds set to 0.
TDateTime WholeSeconds(TDateTime value);

// (b div 10) * 16 + (b mod 10), kept to 8 bits.
std::uint8_t ToBcd(std::uint8_t value);
// The inverse for a well-formed BCD byte.
int FromBcd(std::uint8_t value);

// How the set-clock request derives the reader's time from the computer's clock.
enum class ClockRule {
    ComputerTime,            // the local time as it is
    ComputerTimeWithOffset,  // plus or minus the time-of-day part of an offset
};

// The time that a clock payload carries: `now`, moved by the fractional part of `offset`
// (sign kept, whole days ignored) forward when `ahead`, back otherwise, under the offset rule.
TDateTime ClockTime(TDateTime now, ClockRule rule, TDateTime offset, bool ahead);

// 00 02, second, minute, hour (BCD), day of week 1..7 (plain), day, month, year mod 100 (BCD).
ByteString BuildClockPayload(TDateTime time);

}  // namespace cardlink
