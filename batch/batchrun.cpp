#include "batchrun.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <exception>
#include <stdexcept>
#include <utility>

#include "batch/claimgate.h"
#include "batch/commandline.h"
#include "batch/rundisplay.h"
#include "shell/options.h"
#include "site/siteengine.h"
#include "site/sitemove.h"

namespace batch {

namespace {

constexpr int kStartDelayMs = 50;

// Raised while the site database is opened, with the reason in the words of the error line.
class UnusableSite : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The program's command name, "logharvest": whose claims and served readers they are.
QString ProgramName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

}  // namespace

site::VisitEnd VisitEndOf(const JobOutcome& outcome) {
    site::VisitEnd end;
    if (outcome.prefix.isEmpty()) {
        // The row itself stopped it, before its reader was contacted.
        end.outcome = QStringLiteral("stopped");
        end.message = outcome.runError.value_or(QString());
        return end;
    }
    end.outcome = outcome.prefix;
    const qsizetype hostEnd = outcome.text.indexOf(QLatin1String(": "));
    end.message = hostEnd < 0 ? outcome.text : outcome.text.mid(hostEnd + 2);
    if (end.outcome == QLatin1String("stopped") &&
        end.message.startsWith(QLatin1String("interrupted"))) {
        end.outcome = QStringLiteral("interrupted");
    }
    for (const auto& [name, count] : outcome.counts) end.counts.emplace_back(name, count);
    end.counts.insert(end.counts.end(), outcome.history.begin(), outcome.history.end());
    return end;
}

QString RunStatusText(const QString& verb, const QString& done, const QString& readers,
                      const QString& atWork) {
    return QStringLiteral("%1: %2 of %3 readers done, %4 at work").arg(verb, done, readers, atWork);
}

BatchRun::BatchRun(const QString& caption, const QString& verb, const RunSettings& settings)
    : caption_(caption),
      verb_(verb),
      settings_(settings),
      databaseHome_(new QObject),
      gate_(databaseHome_) {
    databaseThread_.setObjectName(QStringLiteral("site database"));
    databaseHome_->moveToThread(&databaseThread_);
    databaseThread_.start();
    startTimer_.setSingleShot(true);
    startTimer_.setInterval(kStartDelayMs);
    connect(&startTimer_, &QTimer::timeout, this, &BatchRun::StartRun);
}

BatchRun::~BatchRun() {
    // Jobs report to the run: the scheduler, which waits for them, goes first.
    scheduler_.reset();
    FreeDatabase();
    databaseThread_.quit();
    databaseThread_.wait();
    delete databaseHome_;
}

void BatchRun::Start() {
    startTimer_.start();
}

void BatchRun::StartRun() {
    startedAt_ = QDateTime::currentDateTime();
    // Nothing may leave a handler that the event loop called: an error that escapes the start
    // of the run is reported here, where the platform would have reported it.
    try {
        RunReaders();
    } catch (const std::exception& error) {
        exitStatus_ = kExitEscapedError;
        EndHistory();
        FreeDatabase();
        runLock_.Release();
        const QString message = QString::fromUtf8(error.what());
        display_->StartFailed(message);
        EndAtOnce(kExitEscapedError, &message);
    }
}

void BatchRun::RunReaders() {
    if (!OpenSite()) return;
    scheduler_ = std::make_unique<RunScheduler>(
        *readers_, settings_.jobs,
        [this](site::RowSet row, JobListener& listener) {
            return MakeJob(std::move(row), listener);
        },
        *this);
    connect(scheduler_.get(), &RunScheduler::finished, this, &BatchRun::RunFinished,
            Qt::QueuedConnection);
    if (claims_) scheduler_->SetReaderGate(claims_.get());
    if (!OneAtATime()) {
        display_->RunBegins(readers_->Count());
        if (readers_->Count() > 0) ShowProgress();
    }
    scheduler_->Start();
}

void BatchRun::RunFinished() {
    const std::optional<QString>& error = scheduler_->RunError();
    if (error) {
        exitStatus_ = kExitEscapedError;
    } else if (interrupted_) {
        exitStatus_ = kExitInterrupted;
    } else if (stopped_ > 0) {
        exitStatus_ = kExitReadersStopped;
    }
    EndHistory();
    WriteMetrics();
    FreeDatabase();
    runLock_.Release();
    display_->RunTotals(Totals());
    over_ = true;
    display_->RunEnded(error ? &*error : nullptr);
    emit ended();
}

void BatchRun::EndAtOnce(int status, const QString* error) {
    exitStatus_ = status;
    WriteMetrics();
    over_ = true;
    display_->RunEnded(error);
    emit ended();
}

QString BatchRun::Totals() const {
    QStringList parts;
    parts << QStringLiteral("%1 readers").arg(scheduler_->RowCount())
          << QStringLiteral("%1 done").arg(served_) << QStringLiteral("%1 stopped").arg(stopped_);
    if (skipped_ > 0) parts << QStringLiteral("%1 skipped").arg(skipped_);
    const int notReached = scheduler_->RowCount() - scheduler_->Done();
    if (notReached > 0) parts << QStringLiteral("%1 not reached").arg(notReached);
    for (const QString& name : TotalNames()) {
        const auto it = totals_.find(name);
        parts << QStringLiteral("%1 %2").arg(it == totals_.end() ? 0 : it->second).arg(name);
    }
    return parts.join(QStringLiteral(", "));
}

void BatchRun::Interrupt() {
    interrupted_ = true;
    startTimer_.stop();
    if (scheduler_ && !scheduler_->Finished()) {
        scheduler_->Stop();
        return;
    }
    // Not started yet, or over already: nothing to wait for.
    if (!scheduler_ && !over_) EndAtOnce(kExitInterrupted);
}

bool BatchRun::OpenSite() {
    programDir_ = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    site::SiteAddress address = site::SiteAddress::File(programDir_ + QStringLiteral("logs.mdb"));
    try {
        // The command line has read the text already; a fault here is told as the site's.
        if (!settings_.database.isEmpty()) address = site::SiteAddress::Parse(settings_.database);
    } catch (const std::exception& error) {
        sitePath_ = settings_.database;
        display_->SiteUnusable(sitePath_, QString::fromUtf8(error.what()));
        EndAtOnce(kExitDatabaseUnavailable);
        return false;
    }
    if (address.IsFile()) {
        address = site::SiteAddress::File(QFileInfo(address.path).absoluteFilePath());
    }
    sitePath_ = address.IsFile() ? address.path : address.Display();
    try {
        if (!QDir::setCurrent(programDir_)) {
            throw UnusableSite("the program's directory cannot be made the current one");
        }
        if (address.IsFile()) {
            // Checked before the lock, so that a folder without a site gets no lock file. A run
            // writes: a site it cannot write is refused before any reader is locked.
            site::CheckSiteFile(sitePath_, site::SitePurpose::Write);
            if (!LockSite()) return false;
        }
        std::optional<QString> unlisted;
        gate_.Call([&] {
            siteDatabase_ = site::OpenSite(address, site::SitePurpose::Write);
            for (const char* table : {"readers", "records"}) {
                if (!siteDatabase_->HasTable(QString::fromLatin1(table))) {
                    throw UnusableSite(std::string("table ") + table + " missing");
                }
            }
            // A site moved elsewhere is served there; here a run would clear readers' logs
            // into a database nobody reads any more.
            if (const std::optional<QString> moved = site::WhyMoved(*siteDatabase_)) {
                throw UnusableSite(moved->toStdString());
            }
            ShareSite();
            readers_ =
                std::make_unique<site::RowSet>(siteDatabase_->SelectAll(QStringLiteral("readers")));
            unlisted = ChooseReaders(*readers_, settings_.readers);
            if (!unlisted) DatabaseOpened();
        });
        if (unlisted) {
            // A reader asked for that the site does not list: the command line is wrong.
            FreeDatabase();
            runLock_.Release();
            shell::RefuseCommandLine(
                stderr, settings_.usage,
                QStringLiteral("--reader %1: no row of readers lists it").arg(*unlisted));
            // No run took place: the metrics of the last one stay.
            metricsWritten_ = true;
            EndAtOnce(shell::kExitUsage);
            return false;
        }
        BeginHistory();
        return true;
    } catch (const std::exception& error) {
        // The run contacts no reader and the program ends; without a screen one line says why,
        // with one the exit status alone tells it.
        FreeDatabase();
        runLock_.Release();
        display_->SiteUnusable(QDir::toNativeSeparators(sitePath_),
                               QString::fromUtf8(error.what()));
        EndAtOnce(kExitDatabaseUnavailable);
        return false;
    }
}

// Two runs on one site would fight over the same readers' locks, so a run that finds the site
// held ends before it opens the database or contacts any reader.
bool BatchRun::LockSite() {
    switch (runLock_.TryAcquire(sitePath_, site::SiteRunLock::DescribeThisRun(caption_))) {
        case site::SiteRunLock::Outcome::Acquired:
            return true;
        case site::SiteRunLock::Outcome::HeldElsewhere:
            // The file the other run holds, whatever name either run was given for it.
            display_->SiteBusy(QDir::toNativeSeparators(runLock_.LockedPath()), runLock_.HeldBy());
            EndAtOnce(kExitSiteBusy);
            return false;
        case site::SiteRunLock::Outcome::Unavailable:
            break;
    }
    throw UnusableSite(runLock_.HeldBy().toStdString());
}

// Each reader is claimed before it is served: where several runs share the site, so that
// each reader is served by one of them; and on a file too, where one run holds the whole
// site, so that a watch (readerwatch) lets go of the reader for the run.
void BatchRun::ShareSite() {
    const bool shared = siteDatabase_->Engine().SharedByRuns();
    try {
        // The claims are kept on the database's thread; what ends the run goes to the run's.
        claims_ = std::make_unique<ClaimGate>(*siteDatabase_, gate_, ProgramName(), !shared,
                                              [this](const QString& error) {
                                                  QMetaObject::invokeMethod(
                                                      this,
                                                      [this, error] {
                                                          if (scheduler_)
                                                              scheduler_->Abandon(error);
                                                      },
                                                      Qt::QueuedConnection);
                                              });
    } catch (const std::exception& error) {
        // A file that takes no claims (held by another process, say) is served without: only
        // a watch would have needed them.
        if (!shared) return;
        throw UnusableSite(std::string("cannot keep claims on readers: ") + error.what());
    }
}

void BatchRun::BeginHistory() {
    bool kept = true;
    gate_.Call([&] {
        kept = site::RunHistory::KeptBy(*siteDatabase_);
        for (int row = 0; row < readers_->Count(); ++row) {
            const site::RowSet reader = readers_->RowAt(row);
            std::pair<QVariant, QVariant> address;
            try {
                address = {reader.Field(QStringLiteral("ipaddr")),
                           reader.Field(QStringLiteral("ipport"))};
            } catch (const std::exception&) {
                // The row's job says what is wrong with it; the visit keeps what there is.
            }
            rowAddresses_.push_back(address);
        }
    });
    visitEnded_.assign(static_cast<std::size_t>(readers_->Count()), false);
    for (const auto& [ipaddr, ipport] : rowAddresses_) {
        ReaderMetrics reader;
        reader.reader = ipaddr.toString() + QLatin1Char(':') + ipport.toString();
        readerMetrics_.push_back(reader);
    }
    if (!kept) {
        display_->RunRemark("note", QStringLiteral("run history: not kept, the site database has "
                                                   "no tables runs and reader_visits (sitedb "
                                                   "upgrade adds them)"));
        return;
    }
    std::optional<QString> why;
    gate_.Call([&] {
        try {
            history_ =
                std::make_unique<site::RunHistory>(*siteDatabase_, caption_, readers_->Count());
        } catch (const std::exception& error) {
            why = QString::fromUtf8(error.what());
        }
    });
    if (why) WarnHistoryFailed(*why);
}

std::optional<QString> BatchRun::WriteHistory(const std::function<void(site::RunHistory&)>& write) {
    if (!history_) return std::nullopt;
    try {
        write(*history_);
        return std::nullopt;
    } catch (const std::exception& error) {
        history_.reset();
        return QString::fromUtf8(error.what());
    }
}

void BatchRun::PostHistory(std::function<void(site::RunHistory&)> write) {
    gate_.Post([this, write = std::move(write)] {
        if (const std::optional<QString> why = WriteHistory(write)) {
            historyFailure_ = why;
            // Told as it happens; EndHistory tells it if the run ends before this comes.
            QMetaObject::invokeMethod(
                this, [this, why] { WarnHistoryFailed(*why); }, Qt::QueuedConnection);
        }
    });
}

void BatchRun::WarnHistoryFailed(const QString& why) {
    if (historyWarned_) return;
    historyWarned_ = true;
    display_->RunRemark("warning", QStringLiteral("run history: ") + why);
}

void BatchRun::EndHistory() {
    if (!siteDatabase_) return;
    std::optional<QString> why;
    const int status = exitStatus_;
    const int done = served_;
    const int stopped = stopped_;
    const int skipped = skipped_;
    std::vector<int> notReached;
    for (std::size_t row = 0; row < visitEnded_.size(); ++row) {
        if (!visitEnded_[row]) notReached.push_back(static_cast<int>(row));
    }
    gate_.Call([&] {
        why = historyFailure_;
        if (!why)
            why = WriteHistory([&](site::RunHistory& history) {
                for (const int row : notReached) {
                    const auto& [ipaddr, ipport] = rowAddresses_[static_cast<std::size_t>(row)];
                    history.VisitEnded(row, ipaddr, ipport,
                                       {QStringLiteral("not reached"), {}, {}});
                }
                history.RunEnded(status, done, stopped, skipped);
            });
        history_.reset();
        if (settings_.metricsFile.isEmpty()) return;
        // When each reader was last served, this run included, as the history knows it.
        try {
            if (!site::RunHistory::KeptBy(*siteDatabase_)) return;
            const std::map<QString, double> served = site::LastServed(*siteDatabase_, caption_);
            for (std::size_t row = 0; row < readerMetrics_.size(); ++row) {
                const auto& [ipaddr, ipport] = rowAddresses_[row];
                const auto found =
                    served.find(ipaddr.toString() + QLatin1Char('\n') + ipport.toString());
                if (found != served.end()) readerMetrics_[row].lastSuccess = found->second;
            }
        } catch (const std::exception& error) {
            why = why.value_or(QString::fromUtf8(error.what()));
        }
    });
    if (why) WarnHistoryFailed(*why);
}

void BatchRun::WriteMetrics() {
    if (settings_.metricsFile.isEmpty() || metricsWritten_) return;
    metricsWritten_ = true;
    const QDateTime now = QDateTime::currentDateTime();
    RunMetrics metrics;
    metrics.prefix = caption_.toLower() + QLatin1Char('_');
    metrics.endTime = static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0;
    const QDateTime started = startedAt_.isValid() ? startedAt_ : now;
    metrics.duration = static_cast<double>(started.msecsTo(now)) / 1000.0;
    metrics.exitStatus = exitStatus_;
    metrics.readers = readerMetrics_;
    try {
        WriteMetricsFile(settings_.metricsFile, MetricsText(metrics));
    } catch (const std::exception& error) {
        display_->RunRemark("warning",
                            QStringLiteral("metrics file %1: %2")
                                .arg(settings_.metricsFile, QString::fromUtf8(error.what())));
    }
}

void BatchRun::FreeDatabase() {
    if (!siteDatabase_) return;
    gate_.Call([this] {
        DatabaseClosing();
        // Claims still held go before the connection they are kept on.
        claims_.reset();
        readers_.reset();
        siteDatabase_.reset();
    });
}

void BatchRun::ShowProgress() {
    display_->RunAdvanced(scheduler_->Done(), scheduler_->RowCount(), scheduler_->AtWork());
}

// --- what the jobs report

void BatchRun::JobStarted(int row, const QString& host) {
    PostHistory([this, row](site::RunHistory& history) {
        const auto& [ipaddr, ipport] = rowAddresses_[static_cast<std::size_t>(row)];
        history.VisitStarted(row, ipaddr, ipport);
    });
    display_->JobStarted(row, host);
    // With several readers at once the status tells how far the run is, which changes only
    // when a reader starts or ends.
    if (!OneAtATime()) ShowProgress();
    display_->JobStatus(row, host);
}

void BatchRun::JobStatus(int row, const QString& text) {
    display_->JobStatus(row, text);
}

void BatchRun::JobStatusShown(int row, bool shown) {
    display_->JobStatusShown(row, shown);
}

void BatchRun::JobProgressBegin(int row, const QString& caption, int maximum) {
    display_->JobProgressBegin(row, caption, maximum);
}

void BatchRun::JobProgress(int row, int progress) {
    display_->JobProgress(row, progress);
}

void BatchRun::JobProgressEnd(int row) {
    display_->JobProgressEnd(row);
}

void BatchRun::JobErrorBox(int row, const QString& text) {
    display_->JobErrorBox(row, text);
}

void BatchRun::JobFinished(int row, const JobOutcome& outcome) {
    if (outcome.Served()) {
        ++served_;
    } else if (outcome.prefix == QLatin1String("skipped")) {
        ++skipped_;
    } else {
        // A row whose error ended the run was reached and not served: stopped, as its visit
        // is kept, so that the total line's counts add up to its readers.
        ++stopped_;
    }
    for (const auto& [name, count] : outcome.counts) totals_[name] += count;
    if (static_cast<std::size_t>(row) < readerMetrics_.size()) {
        ReaderMetrics& metrics = readerMetrics_[static_cast<std::size_t>(row)];
        metrics.served = outcome.Served();
        // Without a history, this run's own success is all that is known.
        if (outcome.Served()) {
            metrics.lastSuccess = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        }
        metrics.gauges = ReaderGauges(outcome);
    }
    if (static_cast<std::size_t>(row) < visitEnded_.size()) {
        visitEnded_[static_cast<std::size_t>(row)] = true;
        PostHistory([this, row, end = VisitEndOf(outcome)](site::RunHistory& history) {
            const auto& [ipaddr, ipport] = rowAddresses_[static_cast<std::size_t>(row)];
            history.VisitEnded(row, ipaddr, ipport, end);
        });
    }
    display_->JobFinished(row, outcome);
    if (!OneAtATime()) ShowProgress();
}

}  // namespace batch
