#include "clock.h"

#include <QDateTime>

namespace cardlink {

namespace {
std::function<TDateTime()>& ClockOverride() {
    static std::function<TDateTime()> clock;
    return clock;
}
}  // namespace

TDateTime Now() {
    if (const auto& clock = ClockOverride()) return clock();
    return FromQDateTime(QDateTime::currentDateTime());
}

void SetClockFunction(std::function<TDateTime()> clock) { ClockOverride() = std::move(clock); }

}  // namespace cardlink
