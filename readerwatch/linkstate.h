#pragma once

#include <QString>
#include <optional>

#include "readerwatch/watchevent.h"

namespace readerwatch {

// The pauses between tries to reach a reader: 1 s, 2 s, 4 s ... up to 60 s, and 1 s again once
// a link has been up.
class ReconnectPause {
  public:
    static constexpr int kFirstMs = 1000;
    static constexpr int kLongestMs = 60000;

    // The pause due now; the one after it is twice as long, up to the longest.
    int Take();
    // What Take would give, without moving on.
    int Due() const { return dueMs_; }
    void Reset() { dueMs_ = kFirstMs; }

  private:
    int dueMs_ = kFirstMs;
};

// The life of one reader's link as the watch runs it, free of sockets and timers: each input
// gives the steps to take, which the caller carries out in order (close the link, announce an
// event, start a connect, probe, wait).
//
//   Connecting --up--> Up --lost--> Waiting --pause over--> Connecting
//   Connecting --failed--> Waiting
//   Connecting --up, the reader answered nothing when last lost--> Hearing --heard--> Up
//   Hearing --lost or unanswered--> Waiting
//   any --Release--> Released --Retake--> Connecting
//
// A `lost` is announced once for each time the link goes down, and once when the first try
// fails after the start, or after a retake of a reader that was up when it was let go, so that
// every reader shows in the output and tells why it is down; further failed tries are quiet,
// across hand-overs too.
//
// A reader that takes the connection but answers nothing would otherwise be told connected and
// lost over and over. Once its link is lost for that, each later try that connects is only
// heard out (Hearing): a try that hears nothing ends quietly and the pauses go on growing; the
// first frame the reader sends tells the link connected.
class LinkState {
  public:
    enum class State { Idle, Connecting, Hearing, Up, Waiting, Released };

    struct Steps {
        bool close = false;                 // close the link, or give up the connect
        std::optional<EventKind> announce;  // Connected or Lost, with `reason`
        QString reason;
        bool connect = false;       // start a connect now
        bool probe = false;         // the link is connected: ask the reader for an answer now
        std::optional<int> waitMs;  // wait this long, then PauseOver
    };

    State Current() const { return state_; }
    int PauseDueMs() const { return pause_.Due(); }

    Steps Start();
    Steps ConnectSucceeded();
    Steps ConnectFailed(const QString& why);
    // The reader sent a whole frame on the link.
    Steps Heard();
    // The link went down: the reader closed it, or the socket failed.
    Steps Lost(const QString& why);
    // The reader left the link's heartbeat unanswered.
    Steps Unanswered(const QString& why);
    Steps PauseOver();
    // Lets the reader go until Retake: the link is closed and no try is made meanwhile.
    Steps Release(const QString& why);
    Steps Retake(const QString& why);
    // The watch ends: the link is closed, and a link that was up is announced lost.
    Steps Stop(const QString& why);

  private:
    Steps Connect();
    Steps WaitAfterFailure();
    Steps Up();

    State state_ = State::Idle;
    ReconnectPause pause_;
    bool toldDown_ = false;        // why the link is down has been told since it was last up
    bool answersNothing_ = false;  // lost for its silence, and not heard since
    QString connectReason_;        // what the next connected event says
};

}  // namespace readerwatch
