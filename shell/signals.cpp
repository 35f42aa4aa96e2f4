/*
 * Carries signals from the handler to the event loop through a non-blocking pipe kept in a global,
 * where the handler can reach it. OnSignal writes the number as one byte, the notifier wakes
 * OnReadable, and that runs the action On stored for it, outside the handler, where ordinary code
 * may run.
 */
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <cerrno>
#include <utility>

namespace shell {

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int number) {
    // The write may change errno under the code the signal interrupted.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // Nothing to do if the pipe is full: the loop has signals enough to read already.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(QObject* parent) : QObject(parent) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalWatch::OnReadable);
    ok_ = true;
}

SignalWatch::~SignalWatch() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    // Default actions come back first, so that no handler writes to a closed pipe; the notifier
    // then goes before its descriptor.
    for (const auto& entry : actions_) sigaction(entry.first, &action, nullptr);
    notifier_.reset();
    for (int& fd : signalPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void SignalWatch::On(int number, std::function<void()> action, bool once) {
    if (!ok_) return;
    // Stored before the handler is installed, so the first signal already finds it.
    actions_[number] = std::move(action);
    struct sigaction handler {};
    handler.sa_handler = OnSignal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART | (once ? SA_RESETHAND : 0);
    sigaction(number, &handler, nullptr);
}

void SignalWatch::OnReadable() {
    unsigned char byte = 0;
    // Empties the pipe: the read does not block, so it fails once nothing is left.
    while (::read(signalPipe[0], &byte, 1) == 1) {
        const auto found = actions_.find(byte);
        if (found != actions_.end()) found->second();
    }
}

bool WatchStopSignals(QObject* owner, std::function<void()> stop) {
    auto* watch = new SignalWatch(owner);
    if (!watch->Ok()) return false;
    watch->On(SIGTERM, stop, true);
    watch->On(SIGINT, std::move(stop), true);
    return true;
}

}  // namespace shell
