/*
 * Passes signals from an asynchronous handler to the event loop through a pipe. The pipe ends are
 * file-wide because a signal handler gets no object pointer. Both are non-blocking, so the handler
 * cannot hang on a full pipe and the reading loop ends when it is empty.
 */
#include "signalwatch.h"

#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>

namespace readersim {

namespace {

int pipeFds[2] = {-1, -1};

extern "C" void OnSignal(int number) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // Nothing to do if the pipe is full: a stop is already pending.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(QObject* parent) : QObject(parent) {
    // On failure no handler is installed and Ok() stays false.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalWatch::OnReadable);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaction(number, &action, nullptr);
    ok_ = true;
}

SignalWatch::~SignalWatch() {
    // The default actions come back before the pipe closes, so no later signal writes to a closed
    // descriptor.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (const int number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaction(number, &action, nullptr);
    notifier_.reset();
    for (int& fd : pipeFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void SignalWatch::OnReadable() {
    unsigned char byte = 0;
    // One activation may stand for several signals; draining the pipe raises them in the order
    // they were written.
    while (::read(pipeFds[0], &byte, 1) == 1) {
        if (byte == SIGUSR1) {
            emit snapshotRequested();
        } else if (byte == SIGUSR2) {
            emit messagesRequested();
        } else {
            emit stopRequested();
        }
    }
}

}  // namespace readersim
