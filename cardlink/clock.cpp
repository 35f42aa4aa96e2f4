/*
 * Turns Qt's current local time into a TDateTime, milliseconds included.
 */
#include "clock.h"

#include <QDateTime>

namespace cardlink {

TDateTime Now() {
    return FromQDateTime(QDateTime::currentDateTime());
}

}  // namespace cardlink
