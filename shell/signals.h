#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;

namespace shell {

// Turns process signals into calls on the event loop of the thread that owns this object: the
// handler only writes the signal's number into a pipe, which the loop watches. One watch per
// process; it gives the signals back their default action when it goes.
class SignalWatch : public QObject {
    Q_OBJECT

  public:
    explicit SignalWatch(QObject* parent = nullptr);
    ~SignalWatch() override;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // False when the pipe cannot be made; the signals then keep their default action.
    bool Ok() const { return ok_; }

    // Calls `action` for every `number` that arrives. With `once`, the signal takes its
    // default action again as soon as it has arrived, so that a second one ends a program whose
    // clean stop hangs, as Ctrl-C pressed twice should.
    void On(int number, std::function<void()> action, bool once = false);

  private:
    void OnReadable();

    bool ok_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::map<int, std::function<void()>> actions_;
};

// SIGTERM (systemd stopping a unit) and SIGINT (Ctrl-C) end a program cleanly: `stop` is
// called on `owner`'s thread; a second signal ends the process at once. False when the signals
// keep their default action.
bool WatchStopSignals(QObject* owner, std::function<void()> stop);

}  // namespace shell
