/*
 * Carries a signal out of its handler, where few functions may be called, into the event loop.
 */
#include "stopsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <utility>

namespace batch {

namespace {

// Global because a signal handler is passed no context.
int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    // The write may change errno under the code that was interrupted.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool WatchStopSignals(QObject* owner, std::function<void()> stop) {
    // Non-blocking, so that a full pipe cannot hang the handler and the draining loop ends once
    // the pipe is empty.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [stop = std::move(stop)] {
        char bytes[16];
        // Bytes left unread would wake the notifier again.
        while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {
        }
        stop();
    });
    return true;
}

}  // namespace batch
