#pragma once

// Calendar times in test tables and failure messages.

#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>

#include "cardlink/datetime.h"

namespace cardlink {

inline std::string ToText(const CalendarTime& t) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return text;
}

// Found by GoogleTest through argument-dependent lookup.
inline void PrintTo(const CalendarTime& t, std::ostream* os) {
    *os << ToText(t);
}

}  // namespace cardlink

namespace testcal {

inline cardlink::TDateTime At(int year, int month, int day, int hour = 0, int minute = 0,
                              int second = 0, int millisecond = 0) {
    cardlink::TDateTime value = 0;
    if (!cardlink::TryEncodeDateTime({year, month, day, hour, minute, second, millisecond},
                                     value)) {
        throw std::invalid_argument("no such calendar time in a test table");
    }
    return value;
}

// "2024-05-17 13:45:30.000", or "invalid (0)" for the invalid marker.
inline std::string Show(cardlink::TDateTime value) {
    if (value == 0) return "invalid (0)";
    return cardlink::ToText(cardlink::DecodeDateTime(value));
}

}  // namespace testcal
