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

// One reader's link on a LinkLoop: a link core, its socket and its deadline. A connect looks
// the host up off the loop and waits for the socket without blocking; what the socket reads
// goes into the core, what the core has to send is written, and the core is ticked when its
// next deadline comes. Nothing here waits: every outcome comes back through a callback, called
// from the loop (or at once, when it is known at once).
class LoopLink {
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
    using ConnectDone = std::function<void(bool connected)>;
    using ReplyDone = std::function<void(Reply)>;

    LoopLink(LinkLoop& loop, Settings settings);
    ~LoopLink();
    LoopLink(const LoopLink&) = delete;
    LoopLink& operator=(const LoopLink&) = delete;

    LinkCore& Core() { return core_; }
    const LinkCore& Core() const { return core_; }

    // --- the connection
    // Closes the link and connects to `host` and `port` (a number or a service name), within
    // the connect time-out, the look-up of a name included. `done` tells how it went. Throws
    // ConversionError for a port text that does not convert, before anything changes.
    void Connect(const QString& host, const QString& port, ConnectDone done);
    // A connect under way gives up at once.
    void CancelConnect();
    bool Connected() const { return state_ == State::Up || state_ == State::PeerGone; }
    // Why the last connect failed: "name not found", "connection refused", "no answer in 20 s";
    // empty after one that succeeded.
    QString ConnectFailure() const;
    void Close();

    // --- exchanges
    // Hands a request to the core; it goes out once the reader's input has been quiet.
    void Send(const LinkRequest& request);
    // The end of the exchange that the last request sent begins: its reply, its time-out, or a
    // lost connection when its time ran out after the reader had closed its side. Called once.
    void AwaitReply(ReplyDone done);
    bool AwaitingReply() const { return static_cast<bool>(awaiting_); }
    // The reply awaited now is given up by `at` at the latest, as a time-out.
    void EndWaitBy(LinkTime at);

    // --- what the reader does of its own accord (the watch)
    void OnEvents(std::function<void(std::vector<LinkEvent>)> handler) {
        onEvents_ = std::move(handler);
    }
    // The reader closed the connection, or it failed.
    void OnClosed(std::function<void()> handler) { onClosed_ = std::move(handler); }
    // The core's silence probe went unanswered.
    void OnSilent(std::function<void()> handler) { onSilent_ = std::move(handler); }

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
    std::function<void()> onClosed_;
    std::function<void()> onSilent_;
    // Look-up answers come from another thread through it; it goes with the link, and takes
    // late answers with it.
    QObject context_;
    std::array<std::uint8_t, kFrameBufferSize> readBuffer_{};
};

}  // namespace cardlink
