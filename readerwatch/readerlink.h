#pragma once

#include <QElapsedTimer>
#include <QString>
#include <optional>

#include "cardlink/deadlines.h"
#include "cardlink/looplink.h"
#include "readerwatch/linkstate.h"
#include "readerwatch/watcher.h"

namespace readerwatch {

// One reader's link inside the watch: a link on the watch's one event loop (cardlink's
// LoopLink, which connects, reads, writes and keeps the core's time), and the LinkState that
// decides when to connect, pause and give up, and what to tell.
class ReaderLink {
  public:
    ReaderLink(const ReaderAddress& address, const WatchSettings& settings, Watcher::EventSink sink,
               cardlink::LinkLoop& loop);
    ReaderLink(const ReaderLink&) = delete;
    ReaderLink& operator=(const ReaderLink&) = delete;

    const QString& Key() const { return key_; }
    LinkState::State State() const { return state_.Current(); }

    void Start() { Apply(state_.Start()); }
    void Stop(const QString& why) { Apply(state_.Stop(why)); }
    bool Release(const QString& why);
    bool Retake(const QString& why);
    // How long the link has been down while the watch tries it: since its first failed try
    // after a start or a retake, or since it was lost. Nullopt while up or released.
    std::optional<int> FailingMs() const;

  private:
    void Apply(const LinkState::Steps& steps);
    void Announce(EventKind kind, const QString& reason);
    void BeginConnect();
    void OnConnected(bool connected);
    void OnRead();
    void OnEvents(const std::vector<cardlink::LinkEvent>& events);
    void OnSilent();
    // The socket is connected to the reader: the link is up, or the reader is heard out.
    bool Connected() const;

    ReaderAddress address_;
    QString key_;
    WatchSettings settings_;
    Watcher::EventSink sink_;
    LinkState state_;
    cardlink::LoopLink link_;
    // The pause between tries.
    cardlink::Deadlines::Deadline pause_;
    QElapsedTimer failingSince_;
};

}  // namespace readerwatch
