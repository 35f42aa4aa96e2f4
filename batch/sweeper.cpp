#include "sweeper.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "batch/appicon.h"
#include "batch/console.h"
#include "batch/progressprinter.h"
#include "batch/claimgate.h"
#include "batch/siteengine.h"

namespace batch {

namespace {

constexpr int kClientWidth = 257;
constexpr int kClientHeight = 37;
// The status line's place in the panel.
constexpr int kStatusMargin = 8;
constexpr int kStatusHeight = 21;
// The room a line edit keeps on each side of its text, inside its frame, and its cursor's.
constexpr int kLineEditTextPadding = 2;
constexpr int kLineEditCursorWidth = 1;
constexpr int kStartDelayMs = 50;

// Raised while the site database is opened, with the reason in the words of the error line.
class UnusableSite : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Why a file that SQLite would not open as a site database is refused.
QString WhyNotOpened(const QString& path, const std::exception& error) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && !file.read(16).startsWith("SQLite format 3")) {
        return QStringLiteral("not an SQLite database");
    }
    const QString message = QString::fromUtf8(error.what());
    if (message.contains(QLatin1String("locked"))) {
        return QStringLiteral("held by another process for more than %1 s")
            .arg(SiteDatabase::kDefaultBusyTimeoutMs / 1000);
    }
    return message;
}

// The program's command name, "logharvest": whose claims and served readers they are.
QString ProgramName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// The status line of a run with several readers at work.
QString RunStatusText(const QString& verb, const QString& done, const QString& rows,
                      const QString& atWork) {
    return QStringLiteral("%1: %2 of %3 readers done, %4 at work").arg(verb, done, rows, atWork);
}

// How wide a line edit must be to show `text` whole, without scrolling it.
int LineEditWidthFor(const QLineEdit& edit, const QString& text) {
    QStyleOptionFrame option;
    option.initFrom(&edit);
    option.rect = edit.rect();
    option.lineWidth =
        edit.hasFrame() ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit)
                        : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QFontMetrics metrics(edit.font());
    const QMargins margins = edit.textMargins();
    // Glyphs that reach past their advance (an italic, a wide last digit) need their overhang.
    const int contents = metrics.horizontalAdvance(text) + 2 * kLineEditTextPadding +
                         kLineEditCursorWidth + margins.left() + margins.right() +
                         std::max(0, -metrics.minLeftBearing()) +
                         std::max(0, -metrics.minRightBearing());
    return edit.style()
        ->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(contents, edit.height()), &edit)
        .width();
}

}  // namespace


TSweeper::TSweeper(const QString& caption, const QString& verb, const RunSettings& settings,
                   QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      verb_(verb),
      settings_(settings),
      console_(ReportsToConsole()) {
    setObjectName(QStringLiteral("Sweeper"));
    setWindowTitle(caption);
    setWindowIcon(ReaderIcon());
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);
    setFixedSize(kClientWidth, kClientHeight);

    TntPanel1 = new QFrame(this);
    TntPanel1->setObjectName(QStringLiteral("TntPanel1"));
    TntPanel1->setFrameShape(QFrame::Panel);
    TntPanel1->setFrameShadow(QFrame::Raised);
    TntPanel1->setGeometry(0, 0, kClientWidth, kClientHeight);

    eStatus = new QLineEdit(TntPanel1);
    eStatus->setObjectName(QStringLiteral("eStatus"));
    eStatus->setGeometry(kStatusMargin, kStatusMargin, kClientWidth - 2 * kStatusMargin,
                         kStatusHeight);
    eStatus->setReadOnly(true);
    eStatus->setEnabled(false);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setSingleShot(true);
    Timer1->setInterval(kStartDelayMs);
    connect(Timer1, &QTimer::timeout, this, &TSweeper::Timer1Timer);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    TntFormCreate();
}

void TSweeper::ShowOnScreen() {
    console_ = false;
}

TSweeper::~TSweeper() {
    // Jobs report to this window: the scheduler, which waits for them, goes first.
    scheduler_.reset();
    while (busyCursors_ > 0) {
        --busyCursors_;
        QApplication::restoreOverrideCursor();
    }
}

void TSweeper::TntFormCreate() {
    Timer1->start();
}

void TSweeper::Timer1Timer() {
    Timer1->stop();
    // Nothing may leave a handler that the event loop called: an error that escapes the start
    // of the run is reported here, where the platform would have reported it.
    try {
        RunReaders();
    } catch (const std::exception& error) {
        FreeDatabase();
        runLock_.Release();
        // No job met this one, so no line has told it yet.
        if (console_) PrintConsoleLine("error", QString::fromUtf8(error.what()));
        ReportEscapedError(QString::fromUtf8(error.what()));
    }
}

void TSweeper::closeEvent(QCloseEvent* event) {
    // Closing the window does not interrupt the run: the program ends when the run is over.
    if (scheduler_ && !scheduler_->Finished()) {
        closeWanted_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TSweeper::RunReaders() {
    if (!OpenDatabase()) return;
    scheduler_ = std::make_unique<RunScheduler>(
        *ReadersQuery, settings_.jobs,
        [this](RowSet row, JobListener& listener) { return MakeJob(std::move(row), listener); },
        *this);
    connect(scheduler_.get(), &RunScheduler::finished, this, &TSweeper::RunFinished,
            Qt::QueuedConnection);
    if (sharedSite_) scheduler_->SetReaderGate(sharedSite_.get());
    if (!OneAtATime()) FitStatusToRun();
    if (!OneAtATime() && ReadersQuery->Count() > 0) ShowRunProgress();
    scheduler_->Start();
}

void TSweeper::RunFinished() {
    FreeDatabase();
    runLock_.Release();
    runProgress_.reset();
    if (console_) PrintTotals();
    if (const auto& error = scheduler_->RunError()) {
        ReportEscapedError(*error);
        if (!closeWanted_) return;
    } else if (interrupted_) {
        exitStatus_ = kExitInterrupted;
    } else if (stopped_ > 0) {
        exitStatus_ = kExitReadersStopped;
    }
    close();
}

void TSweeper::PrintTotals() const {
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
    PrintConsoleLine("run", parts.join(QStringLiteral(", ")));
}

void TSweeper::Interrupt() {
    interrupted_ = true;
    Timer1->stop();
    if (scheduler_ && !scheduler_->Finished()) {
        scheduler_->Stop();
        return;
    }
    // Not started yet, or over already: nothing to wait for.
    if (!scheduler_) {
        exitStatus_ = kExitInterrupted;
        close();
    }
}

void TSweeper::ReportEscapedError(const QString& message) {
    exitStatus_ = kExitEscapedError;
    if (console_) {
        // Nobody can close a window that nobody sees: the error line went out when the job
        // that met it ended; end here.
        close();
        return;
    }
    // The window stays open and idle afterwards until the user closes it.
    QMessageBox::critical(this, QCoreApplication::applicationName(), message);
}

bool TSweeper::OpenDatabase() {
    ExeDir = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    SiteAddress site = SiteAddress::File(ExeDir + QStringLiteral("logs.mdb"));
    try {
        // The command line has read the text already; a fault here is told as the site's.
        if (!settings_.database.isEmpty()) site = SiteAddress::Parse(settings_.database);
    } catch (const std::exception& error) {
        DbPath = settings_.database;
        ReportUnusableSite(QString::fromUtf8(error.what()));
        exitStatus_ = kExitDatabaseUnavailable;
        close();
        return false;
    }
    if (site.IsFile()) site = SiteAddress::File(QFileInfo(site.path).absoluteFilePath());
    DbPath = site.IsFile() ? site.path : site.Display();
    try {
        if (!QDir::setCurrent(ExeDir)) {
            throw UnusableSite("the program's directory cannot be made the current one");
        }
        if (site.IsFile()) {
            // Checked before the lock, so that a folder without a site gets no lock file.
            if (const QString why = WhyNoSiteFile(DbPath); !why.isEmpty()) {
                throw UnusableSite(why.toStdString());
            }
            // SQLite would take an empty file for a new database and write one into it.
            if (QFileInfo(DbPath).size() == 0) {
                throw UnusableSite("empty (0 bytes), not a site database");
            }
            // SQLite opens a file it may not write for reading alone, and says so only at the
            // first write: after a reader has been locked and its log read.
            if (const QString why = WhyReadOnly(DbPath); !why.isEmpty()) {
                throw UnusableSite(why.toStdString());
            }
            if (!LockSite()) return false;
        }
        try {
            DbConnection = std::make_unique<SiteDatabase>(site);
        } catch (const UnusableSiteError&) {
            throw;
        } catch (const std::exception& error) {
            throw UnusableSite(WhyNotOpened(DbPath, error).toStdString());
        }
        for (const char* table : {"readers", "records"}) {
            if (!DbConnection->HasTable(QString::fromLatin1(table))) {
                throw UnusableSite(std::string("table ") + table + " missing");
            }
        }
        ShareSite();
        ReadersQuery = std::make_unique<RowSet>(DbConnection->SelectAll(QStringLiteral("readers")));
        DatabaseOpened();
        return true;
    } catch (const std::exception& error) {
        // The run contacts no reader and the program ends; without a screen one line says why,
        // with one the exit status alone tells it.
        FreeDatabase();
        runLock_.Release();
        ReportUnusableSite(QString::fromUtf8(error.what()));
        exitStatus_ = kExitDatabaseUnavailable;
        close();
        return false;
    }
}

void TSweeper::ReportUnusableSite(const QString& why) {
    if (!console_) return;
    PrintConsoleLine(
        "error", QStringLiteral("site database %1: %2").arg(QDir::toNativeSeparators(DbPath), why));
}

// Two runs on one site would fight over the same readers' locks, so a run that finds the site
// held ends before it opens the database or contacts any reader.
bool TSweeper::LockSite() {
    switch (runLock_.TryAcquire(DbPath, SiteRunLock::DescribeThisRun(windowTitle()))) {
        case SiteRunLock::Outcome::Acquired:
            return true;
        case SiteRunLock::Outcome::HeldElsewhere:
            if (console_) {
                PrintConsoleLine("busy",
                                 QStringLiteral("%1 is in use by %2")
                                     .arg(QDir::toNativeSeparators(DbPath), runLock_.HeldBy()));
            }
            exitStatus_ = kExitSiteBusy;
            close();
            return false;
        case SiteRunLock::Outcome::Unavailable:
            break;
    }
    throw UnusableSite(runLock_.HeldBy().toStdString());
}

// Each reader is claimed before it is served: where several runs share the site, so that
// each reader is served by one of them; and on a file too, where one run holds the whole
// site, so that a watch (readerwatch) lets go of the reader for the run.
void TSweeper::ShareSite() {
    const bool shared = DbConnection->Engine().SharedByRuns();
    try {
        sharedSite_ = std::make_unique<ClaimGate>(*DbConnection, ProgramName(), !shared,
                                                  [this](const QString& error) {
                                                      if (scheduler_) scheduler_->Abandon(error);
                                                  });
    } catch (const std::exception& error) {
        // A file that takes no claims (held by another process, say) is served without: only
        // a watch would have needed them.
        if (!shared) return;
        throw UnusableSite(std::string("cannot keep claims on readers: ") + error.what());
    }
}

void TSweeper::FreeDatabase() {
    DatabaseClosing();
    // Claims still held go before the connection they are kept on.
    sharedSite_.reset();
    ReadersQuery.reset();
    DbConnection.reset();
}

// --- what the jobs report

void TSweeper::SetStatus(const QString& text) {
    eStatus->setText(text);
}

void TSweeper::ShowRunProgress() {
    // Without a screen each reader's progress has its own lines; the run's would only repeat
    // the summary lines.
    if (console_) return;
    runProgress_ =
        Tpbar::Create(this, QStringLiteral("%1 %2 readers").arg(verb_).arg(ReadersQuery->Count()),
                      ReadersQuery->Count(), false);
    runProgress_->show();
    ShowRunStatus();
}

void TSweeper::JobStarted(int row, const QString& host) {
    jobs_[row].host = host;
    ++busyCursors_;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // With several readers at once the status line tells how far the run is, which changes
    // only when a reader starts or ends.
    if (!OneAtATime()) ShowRunStatus();
    JobStatus(row, host);
}

void TSweeper::JobStatus(int row, const QString& text) {
    if (OneAtATime()) {
        SetStatus(text);
        if (Chatty()) PrintConsoleLine("status", text);
        return;
    }
    if (Chatty()) PrintConsoleLine("status", jobs_[row].host + QStringLiteral(": ") + text);
}

void TSweeper::JobStatusShown(int /*row*/, bool shown) {
    if (OneAtATime()) eStatus->setVisible(shown);
}

void TSweeper::JobProgressBegin(int row, const QString& caption, int maximum) {
    JobView& view = jobs_[row];
    if (OneAtATime()) {
        view.progress = Tpbar::Create(this, caption, maximum, Chatty());
        view.progress->show();
        return;
    }
    if (!Chatty()) return;
    // Lines rather than a bar redrawn in place: several readers share the terminal.
    view.printer = std::make_unique<ProgressPrinter>(stderr, false);
    view.printer->Begin(view.host + QStringLiteral(": ") + caption);
    view.maximum = maximum;
}

void TSweeper::JobProgress(int row, int progress) {
    JobView& view = jobs_[row];
    if (view.progress) view.progress->StepTo(progress);
    if (view.printer && view.maximum > 0) {
        view.printer->Update(
            static_cast<int>(static_cast<long long>(progress) * 100 / view.maximum));
    }
}

void TSweeper::JobProgressEnd(int row) {
    JobView& view = jobs_[row];
    if (view.progress) view.progress->hide();
    if (view.printer) view.printer->Finish();
}

void TSweeper::JobErrorBox(int /*row*/, const QString& text) {
    // Without a screen nobody could confirm it: it becomes a line, and the job goes on as if
    // it had been confirmed.
    if (console_) {
        PrintConsoleLine("error", text);
        return;
    }
    QMessageBox::critical(this, QStringLiteral("Error"), text);
}

void TSweeper::JobFinished(int row, const JobOutcome& outcome) {
    // A reader that another run serves ends before its job started.
    const bool started = jobs_.erase(row) > 0;
    if (started && busyCursors_ > 0) {
        --busyCursors_;
        QApplication::restoreOverrideCursor();
    }
    if (outcome.Served()) {
        ++served_;
    } else if (outcome.prefix == QLatin1String("skipped")) {
        ++skipped_;
    } else if (!outcome.prefix.isEmpty()) {
        ++stopped_;
    }
    for (const auto& [name, count] : outcome.counts) totals_[name] += count;
    if (console_) {
        if (!outcome.prefix.isEmpty()) {
            PrintConsoleLine(outcome.prefix.toLatin1().constData(), outcome.text);
        }
        if (outcome.runError) PrintConsoleLine("error", *outcome.runError);
    }
    if (OneAtATime()) return;
    if (runProgress_) runProgress_->StepTo(scheduler_->Done());
    ShowRunStatus();
}

void TSweeper::ShowRunStatus() {
    SetStatus(RunStatusText(verb_, QString::number(scheduler_->Done()),
                            QString::number(scheduler_->RowCount()),
                            QString::number(scheduler_->AtWork())));
}

void TSweeper::FitStatusToRun() {
    // The widest status line this run can show: every count as long as the reader count,
    // written in the font's widest digit.
    const QFontMetrics metrics(eStatus->font());
    QChar widestDigit = u'0';
    for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
        if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widestDigit)) {
            widestDigit = QChar(digit);
        }
    }
    const QString count(QString::number(ReadersQuery->Count()).size(), widestDigit);
    const QString widest = RunStatusText(verb_, count, count, count);
    const int statusWidth =
        std::max(kClientWidth - 2 * kStatusMargin, LineEditWidthFor(*eStatus, widest));
    const int width = statusWidth + 2 * kStatusMargin;
    if (width == this->width()) return;
    setFixedSize(width, kClientHeight);
    TntPanel1->setGeometry(0, 0, width, kClientHeight);
    eStatus->setGeometry(kStatusMargin, kStatusMargin, statusWidth, kStatusHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

}  // namespace batch
