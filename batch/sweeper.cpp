#include "sweeper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <exception>
#include <stdexcept>
#include <utility>

#include "batch/onexit.h"
#include "batch/appicon.h"
#include "batch/console.h"
#include "batch/waitcursor.h"
#include "cardlink/commands.h"

namespace batch {

namespace {

constexpr int kClientWidth = 257;
constexpr int kClientHeight = 37;
constexpr int kStartDelayMs = 50;
constexpr int kTries = 3;
// How long one wait for a reply sleeps at most before it looks at the flags again. Input on
// the link and the packet timer wake it at once; the slice only bounds the wait.
constexpr int kWaitSliceMs = 100;

}  // namespace

TSweeper::TSweeper(const QString& caption, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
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
    eStatus->setGeometry(8, 8, 241, 21);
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

TSweeper::~TSweeper() = default;

void TSweeper::TntFormCreate() {
    Timer1->start();
    ClrAfter = false;
    SetClk = false;
    DoDownload = false;
}

void TSweeper::Timer1Timer() {
    Timer1->stop();
    // Nothing may leave a handler that the event loop called: an error that escapes the run is
    // reported here, where the platform would have reported it.
    try {
        RunReaders();
    } catch (const std::exception& error) {
        ReportEscapedError(QString::fromUtf8(error.what()));
        return;
    } catch (...) {
        ReportEscapedError(QStringLiteral("The run ended with an unexpected error"));
        return;
    }
    close();
}

void TSweeper::ReportEscapedError(const QString& message) {
    exitStatus_ = kExitEscapedError;
    if (ReportsToConsole()) {
        // Nobody can close a window that nobody sees: report and end.
        PrintConsoleLine("error", message);
        close();
        return;
    }
    // The window stays open and idle afterwards until the user closes it.
    QMessageBox::critical(this, QCoreApplication::applicationName(), message);
}

void TSweeper::RunReaders() {
    const OnExit cleanup([this] {
        FreeDatabase();
        ReaderConn.reset();
        runLock_.Release();
    });
    if (!OpenDatabase()) return;
    ReaderConn = std::make_unique<cardlink::TReader>(this);
    ReaderConnCreated();
    while (!ReadersQuery->Eof()) {
        ProcessReader();
        ReadersQuery->Next();
    }
}

bool TSweeper::OpenDatabase() {
    try {
        ExeDir = QCoreApplication::applicationDirPath() + QLatin1Char('/');
        if (!QDir::setCurrent(ExeDir)) {
            throw std::runtime_error("Cannot change to the program's directory");
        }
        DbPath = ExeDir + QStringLiteral("logs.mdb");
        // Checked before the lock, so that a folder without a site gets no lock file.
        if (!QFileInfo(DbPath).isFile()) throw DatabaseError("The site database does not exist");
        if (!LockSite()) return false;
        DbConnection = std::make_unique<SiteDatabase>(DbPath);
        ReadersQuery = std::make_unique<RowSet>(DbConnection->SelectAll(QStringLiteral("readers")));
        RecordsQuery = std::make_unique<RecordsTable>(*DbConnection);
        return true;
    } catch (const std::exception&) {
        // A site database that cannot be opened is not reported: the run contacts no reader
        // and the program ends, telling the outcome by its exit status only.
        exitStatus_ = kExitDatabaseUnavailable;
        close();
        return false;
    }
}

// Two runs on one site would fight over the same readers' locks, so a run that finds the site
// held ends before it opens the database or contacts any reader.
bool TSweeper::LockSite() {
    switch (runLock_.TryAcquire(DbPath, SiteRunLock::DescribeThisRun(windowTitle()))) {
        case SiteRunLock::Outcome::Acquired:
            return true;
        case SiteRunLock::Outcome::HeldElsewhere:
            if (ReportsToConsole()) {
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
    throw DatabaseError(runLock_.HeldBy().toStdString());
}

void TSweeper::FreeDatabase() {
    ReadersQuery.reset();
    RecordsQuery.reset();
    DbConnection.reset();
}

ReaderAddress TSweeper::ReadReaderRow() {
    ReaderAddress address;
    address.host = ReadersQuery->Text(QStringLiteral("ipaddr"));
    address.port = ReadersQuery->Text(QStringLiteral("ipport"));
    SetClk = ReadersQuery->Bool(QStringLiteral("setclk"));
    DoDownload = ReadersQuery->Bool(QStringLiteral("download"));
    ClrAfter = ReadersQuery->Bool(QStringLiteral("clrafter"));
    return address;
}

void TSweeper::ProcessReader() {
    const ReaderAddress address = ReadReaderRow();
    SetStatus(address.host);
    ConnectReader(address.host, address.port);
    if (ReaderConn->Enable()) {
        ProcessConnectedReader();
    } else {
        ReaderNotConnected(address);
    }
}

void TSweeper::ConnectReader(const QString& host, const QString& port) {
    cardlink::TReader& reader = *ReaderConn;
    reader.SetID(1);
    reader.SetEnable(true);
    reader.SetDesc(host);
    reader.SetMode(0);
    reader.SetLockTime(1);
    reader.SetAPB(false);
    reader.SetCapture(false);
    reader.SetOnCardCode({});
    reader.SetOnBypass({});
    reader.SetOnPowerup({});
    // A new host closes a connection still open to the previous reader.
    reader.SetRemoteHost(host);
    reader.SetRemotePort(port);
    if (!reader.Enable()) return;
    const WaitCursor busy;
    // Lets the status line show the host before the connect blocks.
    QCoreApplication::processEvents();
    reader.SetEnable(reader.Reconnect(false));
}

bool TSweeper::WaitReply() {
    cardlink::TReader& reader = *ReaderConn;
    for (;;) {
        // The time-out is looked at before the poll and the reply after it, so a reply that
        // completes in the pass in which the timer fired still counts.
        if (reader.PktTimeout()) return false;
        // The poll that follows the send often completes the reply already. Waiting then
        // would sleep a whole slice for nothing, and a further poll, finding the link idle,
        // may send a heartbeat whose echo overwrites the reply in the frame buffer.
        if (reader.PktGood()) return true;
        reader.WaitForActivity(kWaitSliceMs);
        QCoreApplication::processEvents();
        reader.Poll();
        if (reader.PktGood()) return true;
    }
}

void TSweeper::ShowNoResponse() {
    SetStatus(QStringLiteral("No response"));
}

TSweeper::TryOutcome TSweeper::TryThreeTimes(const std::function<void()>& send) {
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        send();
        if (WaitReply()) return TryOutcome::Replied;
        // The next try goes out on a fresh connection; the reader is not locked again.
        if (!ReaderConn->Reconnect(true)) return TryOutcome::ReconnectFailed;
    }
    return TryOutcome::Unanswered;
}

bool TSweeper::LockReader() {
    ShowStatus();
    SetStatus(QStringLiteral("Locking"));
    const TryOutcome outcome = TryThreeTimes([this] { ReaderConn->SendLock(true); });
    if (outcome == TryOutcome::Unanswered) ShowNoResponse();
    return outcome == TryOutcome::Replied;
}

bool TSweeper::UnlockReader() {
    SetStatus(QStringLiteral("UnLocking"));
    const TryOutcome outcome = TryThreeTimes([this] { ReaderConn->SendLock(false); });
    if (outcome == TryOutcome::Unanswered) ShowNoResponse();
    if (outcome != TryOutcome::Replied) return false;
    HideStatus();
    return true;
}

bool TSweeper::Exchange(const cardlink::ByteString& payload) {
    return ExchangeTimed(payload, cardlink::kDefaultReplyTimeoutMs);
}

bool TSweeper::ExchangeTimed(const cardlink::ByteString& payload, int timeoutMs) {
    const TryOutcome outcome =
        TryThreeTimes([this, &payload, timeoutMs] { ReaderConn->SendPacket(payload, timeoutMs); });
    if (outcome == TryOutcome::Unanswered) ShowNoResponse();
    return outcome == TryOutcome::Replied;
}

void TSweeper::SetStatus(const QString& text) {
    eStatus->setText(text);
    if (ReportsToConsole()) PrintConsoleLine("status", text);
}

void TSweeper::ShowStatus() {
    eStatus->show();
}

void TSweeper::HideStatus() {
    eStatus->hide();
}

std::unique_ptr<Tpbar> TSweeper::CreateProgressWindow(const QString& caption, int maximum) {
    return Tpbar::Create(this, caption, maximum);
}

}  // namespace batch
