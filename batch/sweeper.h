#pragma once

#include <QString>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>

#include "batch/databasegate.h"
#include "batch/pgbar.h"
#include "batch/readerjob.h"
#include "batch/rowset.h"
#include "batch/runlock.h"
#include "batch/scheduler.h"
#include "batch/sitedatabase.h"

class QCloseEvent;
class QFrame;
class QLineEdit;
class QTimer;

namespace batch {

class ClaimGate;
class ProgressPrinter;

// How a run ended, as the process's exit status.
enum ExitStatus : int {
    kExitCompleted = 0,
    kExitDatabaseUnavailable = 1,
    kExitEscapedError = 2,
    // Another run of either program holds the site; this one contacted no reader.
    kExitSiteBusy = 3,
    // The run went through every row, but at least one reader was not served.
    kExitReadersStopped = 4,
    // SIGTERM or SIGINT stopped the run before its end.
    kExitInterrupted = 5,
};

// What the program's command line asked for.
struct RunSettings {
    // How many readers are served at the same time.
    int jobs = 1;
    // The site database: a file or a postgresql:// URL; empty: logs.mdb beside the program.
    QString database;
    // Without a screen, only the error, busy, summary and total lines (and the note that the
    // open-file limit lowered `jobs`).
    bool quiet = false;
};

// The status window shared by both programs. About 50 ms after it is created it opens the site
// database and hands the rows of `readers` to the program's per-reader jobs (RunScheduler);
// it closes itself when the run is over. It only shows what the jobs report: with one job at
// a time, the reader's steps in the status line and a progress window per long transfer, as
// the run goes; with several, how far the run is, in the status line and one progress window
// for the whole run. Without a screen the same reports go to stderr.
class TSweeper : public QWidget, public RunView {
    Q_OBJECT

  public:
    // `verb` names the run in the status line when several readers are at work ("Harvesting").
    TSweeper(const QString& caption, const QString& verb, const RunSettings& settings,
             QWidget* parent = nullptr);
    ~TSweeper() override;

    // kExitCompleted until the run has ended otherwise.
    int ExitStatus() const { return exitStatus_; }

    QFrame* TntPanel1 = nullptr;
    QLineEdit* eStatus = nullptr;
    QTimer* Timer1 = nullptr;

    void TntFormCreate();
    void Timer1Timer();

    // Ends the run early, as SIGTERM or SIGINT asks: no further reader is started, and the
    // readers at work end after their current request, without a clear, unlocked.
    void Interrupt();

    // Shows the windows even on the offscreen platform, where the run would otherwise report
    // to the console instead (for tests of the windows).
    void ShowOnScreen();

  protected:
    // --- what a program adds
    // Called once the site database is open, before any reader: the program's own tables.
    // Raising here counts as a site database that cannot be opened.
    virtual void DatabaseOpened() {}
    // Called before the site database closes: whatever DatabaseOpened made on it goes.
    virtual void DatabaseClosing() {}
    // The job for one row of `readers`.
    virtual std::unique_ptr<ReaderJob> MakeJob(RowSet row, JobListener& listener) = 0;
    // The names of the counts that the total line adds up over the readers, in its order.
    virtual QStringList TotalNames() const { return {}; }

    // --- the run
    void RunReaders();
    bool OpenDatabase();
    void FreeDatabase();

    std::unique_ptr<SiteDatabase> DbConnection;
    std::unique_ptr<RowSet> ReadersQuery;
    // How jobs on their own threads reach DbConnection.
    DatabaseGate& Database() { return gate_; }
    QString ExeDir;
    QString DbPath;

    void closeEvent(QCloseEvent* event) override;

    // --- RunView
    void JobStarted(int row, const QString& host) override;
    void JobStatus(int row, const QString& text) override;
    void JobStatusShown(int row, bool shown) override;
    void JobProgressBegin(int row, const QString& caption, int maximum) override;
    void JobProgress(int row, int progress) override;
    void JobProgressEnd(int row) override;
    void JobErrorBox(int row, const QString& text) override;
    void JobFinished(int row, const JobOutcome& outcome) override;

  private:
    // What the windows show of one job at work.
    struct JobView {
        QString host;
        std::unique_ptr<Tpbar> progress;           // one reader at a time
        std::unique_ptr<ProgressPrinter> printer;  // several at a time, without a screen
        int maximum = 0;
    };

    bool OneAtATime() const { return settings_.jobs == 1; }
    void SetStatus(const QString& text);
    void ShowRunProgress();
    void ShowRunStatus();
    // Widens the window so that the status line shows the run's longest text whole.
    void FitStatusToRun();
    void RunFinished();
    void ReportEscapedError(const QString& message);
    void ReportUnusableSite(const QString& why);
    void PrintTotals() const;
    bool Chatty() const { return console_ && !settings_.quiet; }
    bool LockSite();
    void ShareSite();

    QString verb_;
    RunSettings settings_;
    bool console_;
    DatabaseGate gate_{this};
    std::unique_ptr<RunScheduler> scheduler_;
    std::map<int, JobView> jobs_;
    std::unique_ptr<Tpbar> runProgress_;
    int busyCursors_ = 0;
    bool closeWanted_ = false;
    bool interrupted_ = false;
    // The run so far: readers done and stopped, and the sums of their counts.
    int served_ = 0;
    int stopped_ = 0;
    int skipped_ = 0;
    std::map<QString, long long> totals_;

    // Held from before the database is opened until the run's connections are closed.
    SiteRunLock runLock_;
    // This run's claims on its readers, which keep other runs (on a server) and a watch off
    // them.
    std::unique_ptr<ClaimGate> sharedSite_;

    int exitStatus_ = kExitCompleted;
};

}  // namespace batch
