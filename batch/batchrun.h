#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "batch/readerjob.h"
#include "batch/runmetrics.h"
#include "batch/scheduler.h"
#include "cardlink/looplink.h"
#include "shell/task.h"
#include "shell/workthread.h"
#include "site/rowset.h"
#include "site/runhistory.h"
#include "site/runlock.h"
#include "site/sitedatabase.h"

namespace batch {

class ClaimGate;
class RunDisplay;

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
    // Where the run's metrics go at its end, for a monitoring system; empty: nowhere.
    QString metricsFile;
    // The readers the run serves (--reader HOST[:PORT]); none: every row of readers.
    QStringList readers;
    // The program's usage line, for a reader chosen that no row lists.
    QString usage;
};

// One run of a batch program over the site's readers. Shortly after Start it opens the site
// (the run lock of a file first), hands the rows of `readers` to the program's per-reader
// jobs (RunScheduler), keeps the claims on them, adds up the outcomes and ends with the exit
// status. The site's connection and every statement of the run live on a thread of their own;
// the run itself, every job and every job's link live on one loop, the thread that made it,
// where its display is told what happens. Nothing on the loop waits for a statement.
class BatchRun : public QObject, public RunView, public LinkMaker {
    Q_OBJECT

  public:
    // `caption` names the program to other runs ("LogHarvest"); `verb` the run in its status
    // ("Harvesting").
    BatchRun(const QString& caption, const QString& verb, const RunSettings& settings);
    ~BatchRun() override;

    const QString& Caption() const { return caption_; }
    const QString& Verb() const { return verb_; }
    const RunSettings& Settings() const { return settings_; }

    // Where the run shows what happens; set before Start, it must outlive the run.
    void SetDisplay(RunDisplay* display) { display_ = display; }
    // Starts the run from the event loop, about 50 ms from now.
    void Start();
    // Ends the run early, as SIGTERM or SIGINT asks: no further reader is started, and the
    // readers at work end after their current request, without a clear, unlocked.
    void Interrupt();
    // kExitCompleted until the run has ended otherwise.
    int ExitStatus() const { return exitStatus_; }

  signals:
    // The run is over, its display told; ExitStatus holds.
    void ended();

  protected:
    // --- what a program adds, called on the site database's thread
    // Called once the site database is open, before any reader: the program's own tables.
    // Raising here counts as a site database that cannot be opened.
    virtual void DatabaseOpened() {}
    // Called before the site database closes: whatever DatabaseOpened made on it goes.
    virtual void DatabaseClosing() {}
    // The job for one row of `readers` (called on the run's thread).
    virtual std::unique_ptr<ReaderJob> MakeJob(site::RowSet row, JobListener& listener) = 0;
    // What the program does to each reader: what its total line adds up.
    virtual Work ProgramWork() const = 0;

    // The site's connection: used on the site database's thread only.
    site::SiteDatabase& Site() { return *siteDatabase_; }
    // How the run and its jobs reach Site(): work handed to the site database's thread, whose
    // outcome comes back to the loop.
    shell::WorkThread& Database() { return site_; }

    // --- RunView
    void JobStarted(int row, const QString& host) override;
    void JobStatus(int row, const QString& text) override;
    void JobStatusShown(int row, bool shown) override;
    void JobProgressBegin(int row, const QString& caption, int maximum) override;
    void JobProgress(int row, int progress) override;
    void JobProgressEnd(int row) override;
    void JobErrorBox(int row, const QString& text, std::function<void()> confirmed) override;
    void JobFinished(int row, const JobOutcome& outcome) override;

    // --- LinkMaker: a link on the run's loop
    std::unique_ptr<cardlink::LinkDriver> MakeLink(
        const cardlink::LinkCore::Settings& settings) override;

  private:
    bool OneAtATime() const { return settings_.jobs == 1; }
    void StartRun();
    shell::Task<void> Begin();
    void RunReaders();
    shell::Task<bool> OpenSite();
    bool LockSite();
    // Raises site::ProgramSiteError: the site cannot serve this run, for `why`.
    [[noreturn]] void Refuse(const QString& why) const;
    void ShareSite();
    // The connection and what works on it go, on the site database's thread.
    shell::Task<void> CloseSite();
    void FreeDatabase();
    void RunFinished();
    shell::Task<void> Finish();
    void ShowProgress();
    QString Totals() const;
    // --- the run's history in the site (its statements run on the site database's thread)
    shell::Task<void> BeginHistory();
    // Runs `write` on the history, unless there is none or it failed before: the first
    // failure ends the history with one warning, and the run goes on as without one.
    std::optional<QString> WriteHistory(const std::function<void(site::RunHistory&)>& write);
    void PostHistory(std::function<void(site::RunHistory&)> write);
    // The one warning of a history that failed.
    void WarnHistoryFailed(const QString& why);
    // The rows never reached, then the run's own row; and when each reader was last served.
    shell::Task<void> EndHistory();
    // The metrics file, once, at the run's end, however it ended.
    void WriteMetrics();
    // Ends the run before any reader: the display is told, `ended` follows.
    void EndAtOnce(int status, const QString* error = nullptr);

    QString caption_;
    QString verb_;
    RunSettings settings_;
    RunDisplay* display_ = nullptr;
    QTimer startTimer_;
    bool interrupted_ = false;
    bool over_ = false;

    // The site as the run reaches it: a file by its absolute path, or the server's URL.
    site::SiteAddress siteAddress_;

    // The site database's connection lives on this thread and every statement of the run runs
    // there, none on the run's loop.
    shell::WorkThread site_;
    std::unique_ptr<site::SiteDatabase> siteDatabase_;
    std::unique_ptr<site::RowSet> readers_;
    // Held from before the database is opened until the run's connections are closed.
    site::SiteRunLock runLock_;
    // This run's claims on its readers, which keep other runs (on a server) and a watch off
    // them.
    std::unique_ptr<ClaimGate> claims_;

    // The sockets and deadlines of every job's link.
    cardlink::LinkLoop loop_;
    std::unique_ptr<RunScheduler> scheduler_;
    shell::Task<void> beginning_;
    shell::Task<void> finishing_;
    // The run so far: readers done and stopped, and the sums of their counts.
    int served_ = 0;
    int stopped_ = 0;
    int skipped_ = 0;
    RunTotals totals_;

    int exitStatus_ = kExitCompleted;

    // On the site database's thread: the history, and each row's ipaddr and ipport as the
    // readers row holds them.
    std::unique_ptr<site::RunHistory> history_;
    std::vector<std::pair<QVariant, QVariant>> rowAddresses_;
    std::optional<QString> historyFailure_;  // what ended the history, once it failed
    bool historyWarned_ = false;             // on the run's thread
    // On the run's thread: the rows whose visit has ended.
    std::vector<bool> visitEnded_;

    QDateTime startedAt_;
    std::vector<ReaderMetrics> readerMetrics_;  // by readers row
    bool metricsWritten_ = false;
};

}  // namespace batch
