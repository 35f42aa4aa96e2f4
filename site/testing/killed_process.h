#pragma once

#include <QString>

namespace site::testing {

// A process of this host that ran, was killed with -9 and was reaped: its pid and the mark it
// would have written beside it (site/processmark.h).
struct KilledProcess {
    qlonglong pid = 0;
    QString mark;
};
KilledProcess KillAProcess();

}  // namespace site::testing
