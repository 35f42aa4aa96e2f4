#pragma once

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "cardlink/treader.h"
#include "readerwatch/linkstate.h"
#include "readerwatch/socketwatch.h"
#include "readerwatch/watcher.h"

namespace readerwatch {

// One reader's link inside the watch: the TReader with the watch's handlers installed, the
// watch on its socket, and the pause and connect timer, run by a LinkState.
class ReaderLink {
  public:
    using Clock = std::chrono::steady_clock;

    ReaderLink(const ReaderAddress& address, const WatchSettings& settings, Watcher::EventSink sink,
               SocketWatch& sockets);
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
    void Watch(SocketWatch::Interest interest);
    void Unwatch();

    QString key_;
    WatchSettings settings_;
    Watcher::EventSink sink_;
    cardlink::TReader reader_;
    LinkState state_;
    SocketWatch& sockets_;
    int watched_ = -1;  // the socket watched for this link, -1 for none
    QTimer timer_;
    Waiting waiting_ = Waiting::Nothing;
    Clock::time_point lastHeard_{};
    Clock::time_point probeSentAt_{};
    bool probing_ = false;
};

}  // namespace readerwatch
