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
#include "site/programsite.h"
#include "site/siteengine.h"

namespace batch {

namespace {

constexpr int kStartDelayMs = 50;

// The program's command name, "logharvest": whose claims and served readers they are.
QString ProgramName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

}  // namespace

QString RunStatusText(const QString& verb, const QString& done, const QString& readers,
                      const QString& atWork) {
    return QStringLiteral("%1: %2 of %3 readers done, %4 at work").arg(verb, done, readers, atWork);
}

BatchRun::BatchRun(const QString& caption, const QString& verb, const RunSettings& settings)
    : caption_(caption),
      verb_(verb),
      settings_(settings),
      site_(QStringLiteral("site database"), this) {
    startTimer_.setSingleShot(true);
    startTimer_.setInterval(kStartDelayMs);
    connect(&startTimer_, &QTimer::timeout, this, &BatchRun::StartRun);
}

BatchRun::~BatchRun() {
    // The jobs and their links first; then what lives on the site database's thread, there.
    scheduler_.reset();
    FreeDatabase();
}

std::unique_ptr<cardlink::LinkDriver> BatchRun::MakeLink(
    const cardlink::LinkCore::Settings& settings) {
    cardlink::LoopLink::Settings link;
    link.core = settings;
    return std::make_unique<cardlink::LoopLink>(loop_, link);
}

void BatchRun::Start() {
    startTimer_.start();
}

void BatchRun::StartRun() {
    beginning_ = Begin();
    beginning_.Start([] {});
}

shell::Task<void> BatchRun::Begin() {
    startedAt_ = QDateTime::currentDateTime();
    // An error that escapes the start of the run is reported here, where the platform would
    // have reported it.
    std::optional<QString> escaped;
    try {
        const bool opened = co_await OpenSite();
        if (opened) RunReaders();
    } catch (const std::exception& error) {
        escaped = QString::fromUtf8(error.what());
    }
    if (!escaped) co_return;
    exitStatus_ = kExitEscapedError;
    co_await EndHistory();
    co_await CloseSite();
    runLock_.Release();
    display_->StartFailed(*escaped);
    EndAtOnce(kExitEscapedError, &*escaped);
}

void BatchRun::RunReaders() {
    scheduler_ = std::make_unique<RunScheduler>(
        *readers_, settings_.jobs,
        [this](site::RowSet row, JobListener& listener) {
            return MakeJob(std::move(row), listener);
        },
        *this, *this);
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
    finishing_ = Finish();
    finishing_.Start([] {});
}

shell::Task<void> BatchRun::Finish() {
    const std::optional<QString> error = scheduler_->RunError();
    if (error) {
        exitStatus_ = kExitEscapedError;
    } else if (interrupted_) {
        exitStatus_ = kExitInterrupted;
    } else if (stopped_ > 0) {
        exitStatus_ = kExitReadersStopped;
    }
    co_await EndHistory();
    WriteMetrics();
    co_await CloseSite();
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
    parts << TotalsText(ProgramWork(), totals_);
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

shell::Task<bool> BatchRun::OpenSite() {
    try {
        // The command line has read the text already; a fault here is told as the site's. A
        // file is named by its absolute path: the run works in the program's directory.
        siteAddress_ = site::ReadProgramSite(
            settings_.database.isEmpty() ? site::DefaultSitePath() : settings_.database,
            site::SiteFileNamed::Absolute);
    } catch (const site::ProgramSiteError& error) {
        display_->SiteUnusable(error.Shown(), error.Why());
        EndAtOnce(kExitDatabaseUnavailable);
        co_return false;
    }
    std::optional<site::ProgramSiteError> unusable;
    try {
        if (!QDir::setCurrent(QCoreApplication::applicationDirPath())) {
            Refuse(QStringLiteral("the program's directory cannot be made the current one"));
        }
        if (siteAddress_.IsFile()) {
            // Checked before the lock, so that a folder without a site gets no lock file. A run
            // writes: a site it cannot write is refused before any reader is locked.
            site::CheckSiteFile(siteAddress_.path, site::SitePurpose::Write);
            if (!LockSite()) co_return false;
        }
        auto open = [this]() -> std::optional<QString> {
            siteDatabase_ = site::OpenProgramSite(siteAddress_, site::SitePurpose::Write);
            for (const char* table : {"readers", "records"}) {
                if (!siteDatabase_->HasTable(QString::fromLatin1(table))) {
                    Refuse(QStringLiteral("table %1 missing").arg(QLatin1String(table)));
                }
            }
            ShareSite();
            readers_ =
                std::make_unique<site::RowSet>(siteDatabase_->SelectAll(QStringLiteral("readers")));
            std::optional<QString> unlisted = ChooseReaders(*readers_, settings_.readers);
            if (!unlisted) DatabaseOpened();
            return unlisted;
        };
        const std::optional<QString> unlisted = co_await site_.Run(std::move(open));
        if (unlisted) {
            // A reader asked for that the site does not list: the command line is wrong.
            co_await CloseSite();
            runLock_.Release();
            shell::RefuseCommandLine(
                stderr, settings_.usage,
                QStringLiteral("--reader %1: no row of readers lists it").arg(*unlisted));
            // No run took place: the metrics of the last one stay.
            metricsWritten_ = true;
            EndAtOnce(shell::kExitUsage);
            co_return false;
        }
        co_await BeginHistory();
        co_return true;
    } catch (const site::ProgramSiteError& error) {
        unusable = error;
    } catch (const std::exception& error) {
        unusable.emplace(site::ShownSite(siteAddress_), QString::fromUtf8(error.what()));
    }
    // The run contacts no reader and the program ends; without a screen one line says why,
    // with one the exit status alone tells it.
    co_await CloseSite();
    runLock_.Release();
    display_->SiteUnusable(unusable->Shown(), unusable->Why());
    EndAtOnce(kExitDatabaseUnavailable);
    co_return false;
}

void BatchRun::Refuse(const QString& why) const {
    throw site::ProgramSiteError(site::ShownSite(siteAddress_), why);
}

// Two runs on one site would fight over the same readers' locks, so a run that finds the site
// held ends before it opens the database or contacts any reader.
bool BatchRun::LockSite() {
    switch (runLock_.TryAcquire(siteAddress_.path, site::SiteRunLock::DescribeThisRun(caption_))) {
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
    Refuse(runLock_.HeldBy());
}

// Each reader is claimed before it is served: where several runs share the site, so that
// each reader is served by one of them; and on a file too, where one run holds the whole
// site, so that a watch (readerwatch) lets go of the reader for the run.
void BatchRun::ShareSite() {
    const bool shared = siteDatabase_->Engine().SharedByRuns();
    try {
        // The claims are kept on the database's thread; what ends the run goes to the run's.
        claims_ = std::make_unique<ClaimGate>(*siteDatabase_, site_, ProgramName(), !shared,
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
        Refuse(QStringLiteral("cannot keep claims on readers: ") + QString::fromUtf8(error.what()));
    }
}

shell::Task<void> BatchRun::BeginHistory() {
    struct Read {
        bool kept = true;
        std::vector<std::pair<QVariant, QVariant>> addresses;
    };
    auto read = [this] {
        Read read;
        read.kept = site::RunHistory::KeptBy(*siteDatabase_);
        for (int row = 0; row < readers_->Count(); ++row) {
            const site::RowSet reader = readers_->RowAt(row);
            std::pair<QVariant, QVariant> address;
            try {
                address = {reader.Field(QStringLiteral("ipaddr")),
                           reader.Field(QStringLiteral("ipport"))};
            } catch (const std::exception&) {
                // The row's job says what is wrong with it; the visit keeps what there is.
            }
            read.addresses.push_back(address);
        }
        return read;
    };
    const Read found = co_await site_.Run(std::move(read));
    rowAddresses_ = found.addresses;
    visitEnded_.assign(static_cast<std::size_t>(readers_->Count()), false);
    for (const auto& [ipaddr, ipport] : rowAddresses_) {
        ReaderMetrics reader;
        reader.reader = ipaddr.toString() + QLatin1Char(':') + ipport.toString();
        readerMetrics_.push_back(reader);
    }
    if (!found.kept) {
        display_->RunRemark("note", QStringLiteral("run history: not kept, the site database has "
                                                   "no tables runs and reader_visits (sitedb "
                                                   "upgrade adds them)"));
        co_return;
    }
    auto begin = [this]() -> std::optional<QString> {
        try {
            history_ =
                std::make_unique<site::RunHistory>(*siteDatabase_, caption_, readers_->Count());
            return std::nullopt;
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
    };
    const std::optional<QString> why = co_await site_.Run(std::move(begin));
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
    site_.Post([this, write = std::move(write)] {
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

shell::Task<void> BatchRun::EndHistory() {
    if (!siteDatabase_) co_return;
    const int status = exitStatus_;
    const int done = served_;
    const int stopped = stopped_;
    const int skipped = skipped_;
    std::vector<int> notReached;
    for (std::size_t row = 0; row < visitEnded_.size(); ++row) {
        if (!visitEnded_[row]) notReached.push_back(static_cast<int>(row));
    }
    struct Ended {
        std::optional<QString> why;
        std::map<QString, double> served;
    };
    const bool wantServed = !settings_.metricsFile.isEmpty();
    auto end = [this, status, done, stopped, skipped, notReached, wantServed] {
        Ended ended;
        ended.why = historyFailure_;
        if (!ended.why)
            ended.why = WriteHistory([&](site::RunHistory& history) {
                for (const int row : notReached) {
                    const auto& [ipaddr, ipport] = rowAddresses_[static_cast<std::size_t>(row)];
                    history.VisitEnded(row, ipaddr, ipport,
                                       {QStringLiteral("not reached"), {}, {}});
                }
                history.RunEnded(status, done, stopped, skipped);
            });
        history_.reset();
        if (!wantServed) return ended;
        // When each reader was last served, this run included, as the history knows it.
        try {
            if (site::RunHistory::KeptBy(*siteDatabase_)) {
                ended.served = site::LastServed(*siteDatabase_, caption_);
            }
        } catch (const std::exception& error) {
            ended.why = ended.why.value_or(QString::fromUtf8(error.what()));
        }
        return ended;
    };
    const Ended ended = co_await site_.Run(std::move(end));
    for (std::size_t row = 0; row < readerMetrics_.size(); ++row) {
        const auto& [ipaddr, ipport] = rowAddresses_[row];
        const auto found =
            ended.served.find(ipaddr.toString() + QLatin1Char('\n') + ipport.toString());
        if (found != ended.served.end()) readerMetrics_[row].lastSuccess = found->second;
    }
    if (ended.why) WarnHistoryFailed(*ended.why);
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

shell::Task<void> BatchRun::CloseSite() {
    if (!siteDatabase_) co_return;
    auto close = [this] { FreeDatabase(); };
    co_await site_.Run(std::move(close));
}

// On the site database's thread, or from the destructor once the loop has ended.
void BatchRun::FreeDatabase() {
    if (!siteDatabase_) return;
    site_.Call([this] {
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

void BatchRun::JobErrorBox(int row, const QString& text, std::function<void()> confirmed) {
    display_->JobErrorBox(row, text, std::move(confirmed));
}

void BatchRun::JobFinished(int row, const JobOutcome& outcome) {
    if (outcome.Served()) {
        ++served_;
    } else if (outcome.end == VisitEnd::Skipped) {
        ++skipped_;
    } else {
        // A row whose error ended the run was reached and not served: stopped, as its visit
        // is kept, so that the total line's counts add up to its readers.
        ++stopped_;
    }
    totals_.Add(outcome);
    if (static_cast<std::size_t>(row) < readerMetrics_.size()) {
        ReaderMetrics& metrics = readerMetrics_[static_cast<std::size_t>(row)];
        metrics.served = outcome.Served();
        // Without a history, this run's own success is all that is known.
        if (outcome.Served()) {
            metrics.lastSuccess = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        }
        metrics.gauges = GaugesOf(outcome);
    }
    if (static_cast<std::size_t>(row) < visitEnded_.size()) {
        visitEnded_[static_cast<std::size_t>(row)] = true;
        const HistoryVisit visit = HistoryOf(outcome);
        const site::VisitEnd end{visit.outcome, visit.message, visit.counts};
        PostHistory([this, row, end](site::RunHistory& history) {
            const auto& [ipaddr, ipport] = rowAddresses_[static_cast<std::size_t>(row)];
            history.VisitEnded(row, ipaddr, ipport, end);
        });
    }
    display_->JobFinished(row, outcome);
    if (!OneAtATime()) ShowProgress();
}

}  // namespace batch
