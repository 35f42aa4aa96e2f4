#pragma once

#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "cardlink/treader.h"
#include "readerwatch/linkstate.h"
#include "readerwatch/watcher.h"

namespace readerwatch {

// One reader's link inside the watch: the TReader with the watch's handlers installed, the
// event loop's watch on its socket, and the pause and connect timer, run by a LinkState.
class ReaderLink {
  public:
    using Clock = std::chrono::steady_clock;

    ReaderLink(const ReaderAddress& address, const WatchSettings& settings,
               Watcher::EventSink sink);
    ~ReaderLink();
    ReaderLink(const ReaderLink&) = delete;
    ReaderLink& operator=(const ReaderLink&) = delete;

    const QString& Key() const { return key_; }
    LinkState::State State() const { return state_.Current(); }

    void Start() { Apply(state_.Start()); }
    void Stop(const QString& why) { Apply(state_.Stop(why)); }
    bool Release(const QString& why);
    bool Retake(const QString& why);
    // Looks for a silent link; `minuteChanged` lets the link send its own heartbeat.
    void Tick(Clock::time_point now, bool minuteChanged);

  private:
    enum class Waiting { Nothing, Pause, Connect };

    void Apply(const LinkState::Steps& steps);
    void Announce(EventKind kind, const QString& reason);
    void BeginConnect();
    void OnConnectDecided();
    void OnConnectTimedOut();
    void OnTimer();
    void OnReadable();
    void CloseLink();
    void Watch(QSocketNotifier::Type type);
    void Unwatch();

    QString key_;
    WatchSettings settings_;
    Watcher::EventSink sink_;
    cardlink::TReader reader_;
    LinkState state_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // The notifier given up last: it may be the one whose signal is running now, so it is
    // kept until the next one is given up, by when its signal is long over.
    std::unique_ptr<QSocketNotifier> retired_;
    QTimer timer_;
    Waiting waiting_ = Waiting::Nothing;
    Clock::time_point lastHeard_{};
    Clock::time_point probeSentAt_{};
    bool probing_ = false;
};

}  // namespace readerwatch
