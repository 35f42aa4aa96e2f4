#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace readersim {

// Turns SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 into Qt signals on the thread that owns this
// object: the handler only writes the signal number into a pipe, which the event loop watches.
// One at a time per process.
class SignalWatch : public QObject {
    Q_OBJECT

  public:
    explicit SignalWatch(QObject* parent = nullptr);
    ~SignalWatch() override;

    bool Ok() const { return ok_; }

  signals:
    void stopRequested();      // SIGINT or SIGTERM
    void snapshotRequested();  // SIGUSR1
    void messagesRequested();  // SIGUSR2

  private:
    void OnReadable();

    bool ok_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace readersim
