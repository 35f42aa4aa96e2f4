#pragma once

// A reader's work as it runs on the loop, with the time in the test's hand: each job's link is
// a real link core whose socket is a simulated reader device in the same process, and whose
// clock moves only when nothing but time can move the work on. A visit that waits 4 s three
// times takes no 12 s, and every wait ends exactly when its deadline says.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "batch/readerjob.h"
#include "cardlink/looplink.h"
#include "readersim/readerdevice.h"
#include "readersim/request.h"
#include "shell/task.h"
#include "shell/workthread.h"
#include "site/sitedatabase.h"

namespace batch::testing {

class ScriptedLink;

// The test's time and the callbacks that its links hand over "from the loop's next turn".
class FakeLoop {
  public:
    FakeLoop();

    cardlink::LinkTime Now() const { return now_; }
    // Milliseconds since the loop was made.
    long long Elapsed() const;
    // Runs `callback` on the loop's next turn.
    void Post(std::function<void()> callback) { posted_.push_back(std::move(callback)); }

    // Runs `task` to its end and gives its result: the callbacks posted, the Qt events that
    // other threads send back (a site database's results), and the clock moved on to the
    // earliest deadline of the links when neither has anything to do. Fails the test when the
    // task waits for something that never comes.
    template <typename T>
    T Run(shell::Task<T> task) {
        bool done = false;
        task.Start([&done] { done = true; });
        Turn([&done] { return done; });
        return task.Result();
    }

  private:
    friend class ScriptedLink;
    void Turn(const std::function<bool()>& done);
    bool RunPosted();
    bool MoveClockOn();

    cardlink::LinkTime start_;
    cardlink::LinkTime now_;
    std::deque<std::function<void()>> posted_;
    std::vector<ScriptedLink*> links_;
};

// What the reader does with one request it receives.
struct Serve {
    bool answer = true;
    // After how long the reply goes out.
    int delayMs = 5;
    // A frame that comes before the reply, as a late answer to an earlier request would.
    std::optional<cardlink::ByteString> strayFirst = std::nullopt;
    // The reader closes the connection after the request (and its reply, if any).
    bool close = false;

    static Serve Silent() { return {.answer = false}; }
};

// One simulated reader: its device (log, card memory, lock), how it serves each request, and
// what it heard.
class ScriptedReader {
  public:
    ScriptedReader();

    readersim::ReaderDevice& Device() { return device_; }
    // Appends `count` valid records a minute apart from 2024-05-17 08:00, cards from 100000 on.
    void AddRecords(int count);

    // How the n-th request (counted from 1 over every connection) is served; unset: answered
    // after 5 ms.
    std::function<Serve(const readersim::Request&, int number)> plan;
    // Called when a request arrives, before it is served (a test stops the run here).
    std::function<void(const readersim::Request&, int number)> onRequest;
    // The connects, counted from 1, that are refused, and the ones that are never answered.
    std::set<int> refusedConnects;
    std::set<int> unansweredConnects;

    // Leaves the requests numbered in `silent` unanswered and closes the connection after those
    // in `closing`, without answering them; answers the rest.
    void Script(std::set<int> silent, std::set<int> closing);
    // Stops `job` (Abort, as a signal does) when the `occurrence`-th request of `kind` arrives;
    // that request is answered or not.
    void StopAt(ReaderJob*& job, readersim::RequestKind kind, int occurrence, bool answered);

    // "lock", "set-options", ... as they came, each with "@N" for the connection it came on
    // when there has been more than one.
    QStringList Heard() const;
    int Connects() const { return connects_; }

  private:
    friend class ScriptedLink;
    struct HeardRequest {
        int connection = 0;
        QString name;
    };
    readersim::ReaderDevice device_;
    std::vector<HeardRequest> heard_;
    int connects_ = 0;
    int requests_ = 0;
};

// A link driver whose socket is a ScriptedReader and whose clock is a FakeLoop's.
class ScriptedLink : public cardlink::LinkDriver {
  public:
    ScriptedLink(FakeLoop& loop, ScriptedReader& reader, const cardlink::LinkCore::Settings& core);
    ~ScriptedLink() override;

    cardlink::LinkCore& Core() override { return core_; }
    cardlink::LinkTime Now() const override { return loop_.Now(); }
    void Connect(const QString& host, const QString& port, ConnectDone done) override;
    void CancelConnect() override;
    bool Connected() const override { return state_ == State::Up || state_ == State::PeerGone; }
    QString ConnectFailure() const override { return failure_; }
    void Close() override;
    void Send(const cardlink::LinkRequest& request) override;
    void AwaitReply(ReplyDone done) override;
    void EndWaitBy(cardlink::LinkTime at) override;

  private:
    friend class FakeLoop;
    enum class State { Closed, Connecting, Up, PeerGone };
    struct Delivery {
        cardlink::LinkTime at;
        cardlink::ByteString bytes;
        bool closeAfter = false;
    };

    bool Listening() const;
    std::optional<cardlink::LinkTime> NextDue() const;
    void OnTime();
    // What the core wrote goes to the reader; what the reader answers is on its way back; an
    // awaited exchange that has ended is handed over.
    void Pump();
    void Serve(const readersim::Request& request);
    void FinishConnect(bool connected, const QString& failure);
    void FinishWait(cardlink::Reply reply);

    FakeLoop& loop_;
    ScriptedReader& reader_;
    cardlink::LinkCore core_;
    State state_ = State::Closed;
    QString failure_;
    ConnectDone connectDone_;
    std::optional<cardlink::LinkTime> connectBy_;
    ReplyDone awaiting_;
    std::optional<cardlink::LinkTime> endWaitBy_;
    std::deque<Delivery> deliveries_;
    cardlink::FrameReceiver readerInput_;
    // Whatever a link hands over is dropped once it has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes every job's link a ScriptedLink to one reader.
class ScriptedLinks : public LinkMaker {
  public:
    ScriptedLinks(FakeLoop& loop, ScriptedReader& reader) : loop_(loop), reader_(reader) {}
    std::unique_ptr<cardlink::LinkDriver> MakeLink(
        const cardlink::LinkCore::Settings& settings) override {
        return std::make_unique<ScriptedLink>(loop_, reader_, settings);
    }

  private:
    FakeLoop& loop_;
    ScriptedReader& reader_;
};

// A new site file, its tables made, on a thread of its own as a run keeps it; `fill` runs on
// that thread after the tables are made.
class SiteFileOnThread {
  public:
    explicit SiteFileOnThread(std::function<void(site::SiteDatabase&)> fill = {});
    shell::Threaded<site::SiteDatabase>& Site() { return *site_; }
    // The connection, for what reaches it on its thread.
    site::SiteDatabase& Database();

  private:
    QTemporaryDir dir_;
    QObject back_;
    std::unique_ptr<shell::Threaded<site::SiteDatabase>> site_;
};

// A visit's summary as the console prints it: "done: HOST: MESSAGE".
QString SummaryLine(const JobOutcome& outcome);

// What a job told its listener, as lines: "status: TEXT", "box: TEXT" (confirmed on the loop's
// next turn), "progress: CAPTION".
class RecordingListener : public JobListener {
  public:
    explicit RecordingListener(FakeLoop& loop) : loop_(loop) {}
    void Started(const QString&) override {}
    void StatusText(const QString& text) override { lines << "status: " + text; }
    void StatusShown(bool) override {}
    void ProgressBegin(const QString& caption, int) override { lines << "progress: " + caption; }
    void ProgressAt(int) override {}
    void ProgressEnd() override {}
    void ErrorBox(const QString& text, std::function<void()> confirmed) override {
        lines << "box: " + text;
        loop_.Post(std::move(confirmed));
    }

    QStringList lines;

  private:
    FakeLoop& loop_;
};

}  // namespace batch::testing
