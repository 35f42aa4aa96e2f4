#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "batch/pgbar.h"
#include "batch/recordstable.h"
#include "batch/rowset.h"
#include "batch/runlock.h"
#include "batch/sitedatabase.h"
#include "cardlink/bytes.h"
#include "cardlink/treader.h"

class QFrame;
class QLineEdit;
class QTimer;

namespace batch {

// How a run ended, as the process's exit status.
enum ExitStatus : int {
    kExitCompleted = 0,
    kExitDatabaseUnavailable = 1,
    kExitEscapedError = 2,
    // Another run of either program holds the site; this one contacted no reader.
    kExitSiteBusy = 3,
};

// The host and port text of one `readers` row.
struct ReaderAddress {
    QString host;
    QString port;
};

// The status window shared by both programs. About 50 ms after it is created it runs once
// through every row of the site database's `readers` table: for each row it connects to the
// reader and, when the connection is up, hands over to the program's own work on it. The
// window closes itself when the run is over.
//
// A program derives from it, reads its columns of the row in ReadReaderRow and does its work
// in ProcessConnectedReader, through the retry operations (LockReader, Exchange, ...) that try
// each request three times with a reconnect after every unanswered try.
class TSweeper : public QWidget {
    Q_OBJECT

  public:
    explicit TSweeper(const QString& caption, QWidget* parent = nullptr);
    ~TSweeper() override;

    // kExitCompleted until the run has ended otherwise.
    int ExitStatus() const { return exitStatus_; }

    QFrame* TntPanel1 = nullptr;
    QLineEdit* eStatus = nullptr;
    QTimer* Timer1 = nullptr;

    void TntFormCreate();
    void Timer1Timer();

  protected:
    // --- what a program adds
    // Reads the program's columns of ReadersQuery's current row, in the program's order, into
    // the row flags and returns the reader's address. A missing column or a value that does not
    // convert raises, which ends the run. This one reads ipaddr, ipport, setclk, download and
    // clrafter.
    virtual ReaderAddress ReadReaderRow();
    // Called once ReaderConn exists, before the first row: the program's settings of the
    // connection (the clock rule, for example).
    virtual void ReaderConnCreated() {}
    // The work on one reader whose connection is up.
    virtual void ProcessConnectedReader() = 0;
    // Called in its place when the connection could not be opened; the run goes on.
    virtual void ReaderNotConnected(const ReaderAddress& /*address*/) {}

    // --- the run
    void RunReaders();
    bool OpenDatabase();
    void FreeDatabase();
    void ProcessReader();
    void ConnectReader(const QString& host, const QString& port);

    // --- talking to the reader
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

    // --- what the user sees
    void SetStatus(const QString& text);
    void ShowStatus();
    void HideStatus();
    std::unique_ptr<Tpbar> CreateProgressWindow(const QString& caption, int maximum);

    // Freed in reverse order: the queries go before the connection they run on.
    std::unique_ptr<cardlink::TReader> ReaderConn;
    std::unique_ptr<SiteDatabase> DbConnection;
    std::unique_ptr<RowSet> ReadersQuery;
    std::unique_ptr<RecordsTable> RecordsQuery;
    bool ClrAfter = false;
    bool SetClk = false;
    bool DoDownload = false;
    QString ExeDir;
    QString DbPath;

  private:
    void ReportEscapedError(const QString& message);
    bool LockSite();

    // Held from before the database is opened until the run's connections are closed.
    SiteRunLock runLock_;

    int exitStatus_ = kExitCompleted;
};

}  // namespace batch
