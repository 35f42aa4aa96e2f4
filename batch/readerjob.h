#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "batch/visit.h"
#include "cardlink/bytes.h"
#include "cardlink/linkcore.h"
#include "cardlink/looplink.h"
#include "shell/task.h"
#include "shell/threadbound.h"
#include "site/readersrow.h"
#include "site/rowset.h"

namespace batch {

using site::ReaderAddress;

// How the lines of a run name a reader: its host, or with `withPort` its Key, "HOST:PORT" (the
// port as its row writes it), for a host that rows list at several ports.
QString ReaderNameOf(const ReaderAddress& address, bool withPort);

// What a job tells whoever shows it. Called on the run's loop, in the order things happen; the
// receiver passes it on to the windows or the console.
class JobListener {
  public:
    virtual ~JobListener() = default;
    // The reader's name (ReaderJob::ReaderName), read from its row, before anything is sent.
    virtual void Started(const QString& reader) = 0;
    virtual void StatusText(const QString& text) = 0;
    virtual void StatusShown(bool shown) = 0;
    virtual void ProgressBegin(const QString& caption, int maximum) = 0;
    // The progress of the transfer begun last; sent when the percentage it shows moves on.
    virtual void ProgressAt(int progress) = 0;
    virtual void ProgressEnd() = 0;
    // The reader link's connection-failure box; `confirmed` is called once it has been
    // confirmed, and the job waits until then.
    virtual void ErrorBox(const QString& text, std::function<void()> confirmed) = 0;
};

// Where a job's link to its reader comes from: a link on the run's loop, or a test's.
class LinkMaker {
  public:
    virtual ~LinkMaker() = default;
    virtual std::unique_ptr<cardlink::LinkDriver> MakeLink(
        const cardlink::LinkCore::Settings& settings) = 0;
};

// A request with its tries: how they went, and the reply, when one came.
struct Answer {
    enum class Tries { Replied, ReconnectFailed, Unanswered };

    Tries tries = Tries::Unanswered;
    cardlink::Reply reply = cardlink::Reply::TimedOut();

    bool Replied() const { return tries == Tries::Replied; }
    // The reply's stored bytes, as the frame buffer holds them.
    std::span<const std::uint8_t> Bytes() const { return reply.Bytes(); }
};

// The work on one row of `readers`: everything about that reader (its connection, its row
// values, its tries and its outcome) lives here, and nothing here knows a window. A program
// derives from it, reads its columns of the row in ReadReaderRow and does its work in
// ProcessConnectedReader through the retry operations (LockReader, Exchange, ...), which try
// each request three times with a reconnect after every unanswered try.
//
// The work is a coroutine on the run's one loop: it reads top to bottom, each request awaited
// with `co_await`, and owns no thread. Many jobs are at work side by side on the same loop, each
// with a link of its own.
class ReaderJob {
  public:
    ReaderJob(site::RowSet row, JobListener& listener);
    virtual ~ReaderJob();
    ReaderJob(const ReaderJob&) = delete;
    ReaderJob& operator=(const ReaderJob&) = delete;

    // Gives up waiting for a reply this long after Abort, so that a stopped run ends soon.
    static constexpr int kAbortedWaitMs = 2000;

    // The whole visit, once, with a link that `links` makes.
    shell::Task<JobOutcome> Run(LinkMaker& links);

    // The job's row of `readers`, counted from 1 in the order they are visited, for messages.
    void SetRowNumber(int number) { rowNumber_ = number; }
    // Progress told at each tenth only: with many readers at once nobody watches a reader's
    // gauge move by the percent.
    void SetCoarseProgress(bool coarse) { coarseProgress_ = coarse; }
    // The reader is named HOST:PORT in its lines: other rows list its host at other ports.
    void SetNamedWithPort(bool withPort) { namedWithPort_ = withPort; }

    // Asks the job to end after the request in flight: no clear, no further page or block;
    // the reader is unlocked when it still answers. A connect under way gives up at once.
    void Abort();
    bool Aborted() const { return aborted_; }

  protected:
    // --- what a program adds
    // Reads the program's columns of the row, in the program's order, and returns the
    // reader's address. A missing column or a value that does not convert raises, which ends
    // the run. This one reads ipaddr and ipport.
    virtual ReaderAddress ReadReaderRow();
    // Called once ReaderConn exists: the program's settings of the connection.
    virtual void ReaderConnCreated() {}
    // The work on a reader whose connection is up.
    virtual shell::Task<JobOutcome> ProcessConnectedReader() = 0;
    // Called in its place when the connection could not be opened.
    virtual JobOutcome ReaderNotConnected(const ReaderAddress& address) = 0;

    // --- talking to the reader
    shell::Task<void> ConnectReader(QString host, QString port);
    // Sends `request` and waits for its reply, up to three times, reconnecting after every
    // unanswered try. A failed reconnect (its box has been shown) ends the tries at once.
    shell::Task<Answer> TryThreeTimes(cardlink::LinkRequest request);
    void ShowNoResponse();
    shell::Task<bool> LockReader();
    shell::Task<bool> UnlockReader();
    shell::Task<Answer> Exchange(cardlink::ByteString payload);
    shell::Task<Answer> ExchangeTimed(cardlink::ByteString payload, int timeoutMs);
    // The clock packet, whose answer nobody waits for: it goes out after quiet input, and the
    // next request after it.
    void SendClock();
    // Whether the connection is up after the last connect: a reconnect that failed between
    // tries leaves it down.
    bool Enabled() const { return enabled_; }
    // The reader's host and port as its row writes them.
    const QString& RemoteHost() const { return host_; }
    // Why a request with retries failed at `step`: no reply, or no connection when a
    // reconnect between the tries failed (that leaves the connection disabled).
    StopReason FailedAt(Step step, int number = 0) const;

    // --- what the user sees
    void SetStatus(const QString& text);
    void ShowStatus();
    void HideStatus();
    // A long transfer's progress, shown by the run (a progress window, or progress lines) from
    // StartProgress until it ends; stepped once per item.
    class Progress {
      public:
        Progress(JobListener& listener, const QString& caption, int maximum, int stepPercent);
        ~Progress();
        Progress(const Progress&) = delete;
        Progress& operator=(const Progress&) = delete;
        // One step further, never past the maximum. The percentage goes out when it moves.
        void StepIt();
        void Hide();

      private:
        int Percent() const;

        JobListener& listener_;
        int maximum_;
        int stepPercent_;
        int progress_ = 0;
        int sentPercent_ = 0;
        bool shown_ = true;
    };
    std::unique_ptr<Progress> StartProgress(const QString& caption, int maximum);

    // How the reader's summary, status and progress lines name it: its host, or HOST:PORT where
    // the host is listed at several ports. Known once its row has been read.
    const QString& ReaderName() const { return readerName_; }

    const site::RowSet& Row() const { return row_; }
    // The readers row's columns that LogHarvest reads, or with `cardLoader` CardLoader
    // (site::kReaderColumns), read in their order and kept by name: a value that does not
    // convert raises ConversionError naming its column.
    QVariantHash ReadRowColumns(bool cardLoader) const;
    // A column of the row read strictly; a value that does not convert raises an error that
    // names the column.
    QString RowText(const char* column) const;
    bool RowBool(const char* column) const;
    JobListener& Listener() { return listener_; }

    std::unique_ptr<cardlink::LinkDriver> ReaderConn;

  private:
    // "readers row N (HOST): " in front of an error that the row itself caused.
    QString RowErrorPrefix() const;
    // Closes the link and connects again; with `showError` a failed connect shows the
    // connection-failure box and returns once it is confirmed.
    shell::Task<bool> Reconnect(bool showError);
    // One try: the request out, its reply (or its end) back.
    shell::Task<cardlink::Reply> SendAndWait(cardlink::LinkRequest request);
    // A stopped run waits a little for the request in flight, not its whole time-out.
    void CutWaitShort();

    // Made, run and stopped on the run's loop.
    shell::ThreadBound thread_;
    site::RowSet row_;
    int rowNumber_ = 0;
    bool coarseProgress_ = false;
    bool namedWithPort_ = false;
    QString readerName_;
    QString host_;
    QString port_;
    bool enabled_ = false;
    JobListener& listener_;
    bool aborted_ = false;
};

}  // namespace batch
