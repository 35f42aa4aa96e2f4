/*
 * Converts between the reader's packed time and calendar values, and prepares the time and the BCD
 * payload that set its clock. Decoding reports failure as 0, whereas WholeSeconds falls back to
 * its input. The functions keep no state between calls.
 */
#include "devicetime.h"

#include <cmath>

namespace cardlink {

namespace {
constexpr std::int32_t kSecondsPerDay = 86400;
}

TDateTime DecodeDeviceTime(std::int32_t value) {
    if (value <= 0) return 0;
    CalendarTime parts;
    parts.second = value % 60;
    parts.minute = value / 60 % 60;
    parts.hour = value / 3600 % 24;
    // Day number 10161 gives day 17 (10161 % 32), month 5 (317 % 13) and year 2024 (10161 / 416 =
    // 24).
    const std::int32_t dayNumber = value / kSecondsPerDay;
    parts.day = dayNumber % 32;
    parts.month = dayNumber / 32 % 13;
    parts.year = dayNumber / 416 + 2000;
    TDateTime result = 0;
    // The divisions can yield slots such as month 0 or day 0, hence the failure check.
    if (!TryEncodeDateTime(parts, result)) return 0;
    return result;
}

std::int32_t EncodeDeviceTime(const CalendarTime& p) {
    // 64 bits are needed because the seconds for year 2060 already exceed the signed 32-bit range.
    const std::int64_t dayNumber = (static_cast<std::int64_t>(p.year - 2000) * 13 + p.month) * 32 +
                                   p.day;
    const std::int64_t value =
        dayNumber * kSecondsPerDay + p.hour * 3600 + p.minute * 60 + p.second;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

TDateTime WholeSeconds(TDateTime value) {
    CalendarTime parts = DecodeDateTime(value);
    parts.millisecond = 0;
    TDateTime result = 0;
    if (!TryEncodeDateTime(parts, result)) return value;
    return result;
}

std::uint8_t ToBcd(std::uint8_t value) {
    return static_cast<std::uint8_t>((value / 10) * 16 + value % 10);
}

int FromBcd(std::uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }

TDateTime ClockTime(TDateTime now, ClockRule rule, TDateTime offset, bool ahead) {
    if (rule == ClockRule::ComputerTime) return now;
    // An offset of -1.25 leaves -0.25, so `ahead` then moves the time six hours back.
    const TDateTime timeOfDay = offset - std::trunc(offset);
    return ahead ? now + timeOfDay : now - timeOfDay;
}

ByteString BuildClockPayload(TDateTime time) {
    const CalendarTime p = DecodeDateTime(time);
    return {0x00,
            0x02,
            ToBcd(static_cast<std::uint8_t>(p.second)),
            ToBcd(static_cast<std::uint8_t>(p.minute)),
            ToBcd(static_cast<std::uint8_t>(p.hour)),
            static_cast<std::uint8_t>(DayOfWeek(time)),
            ToBcd(static_cast<std::uint8_t>(p.day)),
            ToBcd(static_cast<std::uint8_t>(p.month)),
            ToBcd(static_cast<std::uint8_t>(p.year % 100))};
}

}  // namespace cardlink
