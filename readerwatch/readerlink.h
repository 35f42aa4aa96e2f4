#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "cardlink/frame.h"
#include "cardlink/hostlookup.h"
#include "cardlink/linkcore.h"
#include "cardlink/tcpclient.h"
#include "readerwatch/linkstate.h"
#include "cardlink/socketwatch.h"
#include "readerwatch/watcher.h"

namespace readerwatch {

// One reader's link inside the watch: a link core fed from the watch's one event loop. Its
// socket is watched through the watcher's epoll descriptor; a host name is looked up off the
// loop; a timer comes back when the core has something due (a request after quiet input, a
// reply's time-out, a heartbeat). A LinkState decides when to connect, pause and give up.
class ReaderLink {
  public:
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
    // How long the link has been down while the watch tries it: since its first failed try
    // after a start or a retake, or since it was lost. Nullopt while up or released.
    std::optional<int> FailingMs() const;

  private:
    enum class Waiting { Nothing, Pause, Lookup, Connect };

    void Apply(const LinkState::Steps& steps);
    void Announce(EventKind kind, const QString& reason);
    void BeginConnect();
    void OnLookedUp(bool found, in_addr address);
    void ConnectTo(const in_addr& address);
    void OnConnectDecided();
    void ConnectFailed(cardlink::TcpClient::Failure failure);
    void OnTimer();
    // The socket is connected to the reader: the link is up, or the reader is heard out.
    bool Connected() const;
    void OnReadable();
    void OnCoreDue();
    // Writes what the core has to send and hands its events on.
    void Pump();
    // Sets the core's timer for its next deadline, unless it is set for an earlier one.
    void ArmCore();
    void CloseLink();
    void Watch(SocketWatch::Interest interest);
    void Unwatch();

    ReaderAddress address_;
    QString key_;
    WatchSettings settings_;
    Watcher::EventSink sink_;
    LinkState state_;
    SocketWatch& sockets_;
    cardlink::LinkCore core_;
    cardlink::TcpClient socket_;
    std::uint16_t port_ = 0;
    std::shared_ptr<cardlink::HostLookup> lookup_;
    int watched_ = -1;  // the socket watched for this link, -1 for none
    // The pause between tries and the connect's time-out.
    QTimer timer_;
    Waiting waiting_ = Waiting::Nothing;
    QElapsedTimer failingSince_;
    QTimer coreTimer_;
    std::optional<cardlink::LinkTime> coreArmedFor_;
    // Answers of look-ups come through it; gone with the link, it takes late ones along.
    QObject context_;
    std::array<std::uint8_t, cardlink::kFrameBufferSize> readBuffer_{};
};

}  // namespace readerwatch
