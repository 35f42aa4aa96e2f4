#pragma once

#include <QString>
#include <QVariant>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cardlink/bytes.h"
#include "cardlink/treader.h"
#include "site/rowset.h"

namespace batch {

// The host and port text of one `readers` row.
struct ReaderAddress {
    QString host;
    QString port;
};

// How the lines of a run name a reader: its host, or with `withPort` "HOST:PORT" (the port as
// its row writes it), for a host that rows list at several ports.
QString ReaderNameOf(const QString& host, const QString& port, bool withPort);

// Why a request with retries failed, in the summary lines of both programs: "no reply to
// STEP" after three unanswered tries, or "no connection at STEP" when a reconnect between the
// tries failed.
QString FailedStepText(const QString& step, bool connectionLost);

// What a job tells whoever shows it. Called on the job's own thread, in the order things
// happen; the receiver passes it on to the windows or the console.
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
    // The reader link's connection-failure box; returns once it has been confirmed.
    virtual void ErrorBox(const QString& text) = 0;
};

// How the work on one reader ended.
struct JobOutcome {
    // The summary line of a run without a screen: "done" or "stopped", then "HOST: ...".
    // Empty when the row could not even be read.
    QString prefix;
    QString text;
    // The database's or the driver's own words about what the summary tells in ours, for a
    // line of their own after it; empty when there are none.
    QString detail;
    // An error that ends the whole run: a row that does not convert, a card list that cannot
    // be read, a failing duplicate look-up. The summary, when there is one, comes first.
    std::optional<QString> runError;
    // The runError is the row's own (a value that does not convert), met before the reader
    // was contacted: it tells nothing about the readers at work.
    bool rowFault = false;
    // The job's share of the run's totals, by name: "stored", "duplicates", "invalid"...
    std::vector<std::pair<QString, long long>> counts;
    // What the run history keeps of the visit beside those counts, by its column of
    // reader_visits: LogHarvest's "reported" (Null when the reader was not asked), "read"
    // and "cleared".
    std::vector<std::pair<QString, QVariant>> history;

    bool Served() const { return prefix == QLatin1String("done"); }
};

// The work on one row of `readers`: everything about that reader (its connection, its row
// values, its tries and its outcome) lives here, and nothing here knows a window. A program
// derives from it, reads its columns of the row in ReadReaderRow and does its work in
// ProcessConnectedReader through the retry operations (LockReader, Exchange, ...), which try
// each request three times with a reconnect after every unanswered try.
//
// Run is called once, on a thread of its own that runs no other job; the connection is made,
// used and closed on that thread.
class ReaderJob {
  public:
    ReaderJob(site::RowSet row, JobListener& listener);
    virtual ~ReaderJob();
    ReaderJob(const ReaderJob&) = delete;
    ReaderJob& operator=(const ReaderJob&) = delete;

    // Gives up waiting for a reply this long after Abort, so that a stopped run ends soon.
    static constexpr int kAbortedWaitMs = 2000;

    JobOutcome Run();

    // The job's row of `readers`, counted from 1 in the order they are visited, for messages.
    void SetRowNumber(int number) { rowNumber_ = number; }
    // Progress told at each tenth only: with many readers at once nobody watches a reader's
    // gauge move by the percent.
    void SetCoarseProgress(bool coarse) { coarseProgress_ = coarse; }
    // The reader is named HOST:PORT in its lines: other rows list its host at other ports.
    void SetNamedWithPort(bool withPort) { namedWithPort_ = withPort; }

    // Asks the job, from any thread, to end after the request in flight: no clear, no further
    // page or block; the reader is unlocked when it still answers.
    void Abort() { aborted_ = true; }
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
    virtual JobOutcome ProcessConnectedReader() = 0;
    // Called in its place when the connection could not be opened.
    virtual JobOutcome ReaderNotConnected(const ReaderAddress& address) = 0;

    // --- talking to the reader
    void ConnectReader(const QString& host, const QString& port);
    enum class TryOutcome { Replied, ReconnectFailed, Unanswered };
    // Sends with `send` and waits for the reply, up to three times, reconnecting after every
    // unanswered try. A failed reconnect (its box has been shown) ends the tries at once.
    TryOutcome TryThreeTimes(const std::function<void()>& send);
    bool WaitReply();
    void ShowNoResponse();
    bool LockReader();
    bool UnlockReader();
    bool Exchange(const cardlink::ByteString& payload);
    bool ExchangeTimed(const cardlink::ByteString& payload, int timeoutMs);
    // Why a request with retries failed: "no reply to STEP", or "no connection at STEP" when a
    // reconnect between the tries failed (that leaves the connection disabled).
    QString FailedStep(const QString& step) const;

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

    std::unique_ptr<cardlink::TReader> ReaderConn;

  private:
    // "readers row N (HOST): " in front of an error that the row itself caused.
    QString RowErrorPrefix() const;

    site::RowSet row_;
    int rowNumber_ = 0;
    bool coarseProgress_ = false;
    bool namedWithPort_ = false;
    QString readerName_;
    JobListener& listener_;
    std::atomic<bool> aborted_{false};
};

}  // namespace batch
