/*
 * Alternates a check of the condition with Qt event handling until it holds or time runs out.
 */
#include "site/testing/event_loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace site::testing {

bool RunUntil(const std::function<bool()>& done, int maxMs) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds whatever maxMs
    // is.
    while (!done()) {
        if (timer.elapsed() > maxMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void RunFor(int ms) {
    RunUntil([] { return false; }, ms);
}

}  // namespace site::testing
