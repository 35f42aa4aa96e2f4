#pragma once

#include <functional>

class QObject;

namespace batch {

// SIGTERM (systemd stopping a unit) and SIGINT (Ctrl-C) end a program cleanly: the handler only
// writes a byte to a pipe, whose reading end wakes the event loop of `owner`'s thread, which
// then calls `stop`. A second signal ends the process at once, as the default action would.
// False when the pipe cannot be made (the signals then keep their default action).
bool WatchStopSignals(QObject* owner, std::function<void()> stop);

}  // namespace batch
