#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "deadlines.h"
#include "frame.h"
#include "hostlookup.h"
#include "linkcore.h"
#include "reply.h"
#include "socketwatch.h"
#include "tcpclient.h"
#include "shell/threadbound.h"

namespace cardlink {

// What one thread's event loop needs to drive many links at once: one epoll descriptor for
// their sockets and one timer for their deadlines. It lives on that thread, and so does every
// link on it.
class LinkLoop {
  public:
    SocketWatch& Sockets() { return sockets_; }
    Deadlines& Timers() { return deadlines_; }

  private:
    SocketWatch sockets_;
    Deadlines deadlines_;
};

// What a host needs of one reader's link that runs without blocking: a connect, requests handed
// to the link core and their replies given back as values, a wait cut short. LoopLink drives one
// on an event loop; a test drives one with a clock and a peer of its own.
class LinkDriver {
  public:
    using ConnectDone = std::function<void(bool connected)>;
    using ReplyDone = std::function<void(Reply)>;

    virtual ~LinkDriver() = default;

    virtual LinkCore& Core() = 0;
    // The driver's clock, the one its deadlines follow.
    virtual LinkTime Now() const = 0;

    // Closes the link and connects to `host` and `port` (a number or a service name); `done`
    // tells how it went. Throws ConversionError for a port text that does not convert, before
    // anything changes.
    virtual void Connect(const QString& host, const QString& port, ConnectDone done) = 0;
    // A connect under way gives up at once.
    virtual void CancelConnect() = 0;
    virtual bool Connected() const = 0;
    // Why the last connect failed: "name not found", "connection refused", "no answer in 20 s".
    virtual QString ConnectFailure() const = 0;
    virtual void Close() = 0;

    // Hands a request to the core; it goes out once the reader's input has been quiet.
    virtual void Send(const LinkRequest& request) = 0;
    // The end of the exchange that the last request sent begins: its reply, its time-out, or a
    // lost connection when its time ran out after the reader had closed its side. Called once,
    // from the loop, never from inside the call that hands it over.
    virtual void AwaitReply(ReplyDone done) = 0;
    // The reply awaited now is given up by `at` at the latest, as a time-out.
    virtual void EndWaitBy(LinkTime at) = 0;
};

// One reader's link on a LinkLoop: a link core, its socket and its deadline. A connect looks
// the host up off the loop and waits for the socket without blocking; what the socket reads
// goes into the core, what the core has to send is written, and the core is ticked when its
// next deadline comes. Nothing here waits: every outcome comes back through a callback, called
// from the loop (or at once, when it is known at once).
class LoopLink : public LinkDriver {
  public:
    struct Settings {
        LinkCore::Settings core;
        // The watch listens to its readers all the time and keeps its heartbeats going. The
        // batch programs' link reads and keeps time only while a request waits for quiet or
        // its reply is awaited, as their readers have always seen it: what a reader says in
        // between is read during the next request's quiet wait, and thrown away.
        bool alwaysListening = false;
        int connectTimeoutMs = TcpClient::kConnectTimeoutMs;
    };
    LoopLink(LinkLoop& loop, Settings settings);
    ~LoopLink() override;
    LoopLink(const LoopLink&) = delete;
    LoopLink& operator=(const LoopLink&) = delete;

    LinkCore& Core() override { return core_; }
    const LinkCore& Core() const { return core_; }
    LinkTime Now() const override { return LinkClock::now(); }

    // --- the connection, within the connect time-out, the look-up of a name included
    void Connect(const QString& host, const QString& port, ConnectDone done) override;
    void CancelConnect() override;
    bool Connected() const override { return state_ == State::Up || state_ == State::PeerGone; }
    // Empty after a connect that succeeded.
    QString ConnectFailure() const override;
    void Close() override;

    // --- exchanges
    void Send(const LinkRequest& request) override;
    void AwaitReply(ReplyDone done) override;
    bool AwaitingReply() const { return static_cast<bool>(awaiting_); }
    void EndWaitBy(LinkTime at) override;

    // --- what the reader does of its own accord (the watch)
    void OnEvents(std::function<void(std::vector<LinkEvent>)> handler) {
        onEvents_ = std::move(handler);
    }
    // After what a read brought has gone into the core, before its events are handed on.
    void OnRead(std::function<void()> handler) { onRead_ = std::move(handler); }
    // The reader closed the connection, or it failed.
    void OnClosed(std::function<void()> handler) { onClosed_ = std::move(handler); }
    // The core's silence probe went unanswered.
    void OnSilent(std::function<void()> handler) { onSilent_ = std::move(handler); }
    // The core was told something from outside (a probe, a heartbeat): what it has to send
    // goes out, and its deadline is followed again.
    void CoreChanged();

  private:
    enum class State { Closed, LookingUp, Connecting, Up, PeerGone };

    void ConnectTo(const in_addr& address);
    void OnLookedUp(bool found, in_addr address);
    void OnConnectReady();
    void ConnectSucceeded();
    void ConnectFailed(TcpClient::Failure failure);
    void FinishConnect(bool connected);
    void OnReadable();
    void OnDue();
    // Writes what the core has to send, hands its events on and ends an awaited exchange.
    void Pump();
    void FinishWait(Reply reply);
    bool Listening() const;
    // Watches the socket and sets the deadline as the link's state asks.
    void Follow();

    shell::ThreadBound thread_;
    LinkLoop& loop_;
    Settings settings_;
    LinkCore core_;
    TcpClient socket_;
    State state_ = State::Closed;
    std::uint16_t port_ = 0;
    std::shared_ptr<HostLookup> lookup_;
    ConnectDone connectDone_;
    std::optional<LinkTime> connectBy_;
    int watched_ = -1;
    bool watchingRead_ = false;
    Deadlines::Deadline deadline_;
    ReplyDone awaiting_;
    std::optional<LinkTime> endWaitBy_;
    std::function<void(std::vector<LinkEvent>)> onEvents_;
    std::function<void()> onRead_;
    std::function<void()> onClosed_;
    std::function<void()> onSilent_;
    // Look-up answers come from another thread through it; it goes with the link, and takes
    // late answers with it.
    QObject context_;
    std::array<std::uint8_t, kFrameBufferSize> readBuffer_{};
};

}  // namespace cardlink
