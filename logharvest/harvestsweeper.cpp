#include "harvestsweeper.h"

#include <exception>
#include <utility>

#include "batch/onexit.h"
#include "batch/console.h"
#include "batch/pgbar.h"
#include "batch/recordstable.h"
#include "batch/sitedatabase.h"
#include "batch/waitcursor.h"
#include "cardlink/commands.h"
#include "cardlink/logrecord.h"
#include "logharvest/recordstore.h"

namespace logharvest {

namespace {

QString PageStep(std::uint16_t page) {
    return QStringLiteral("page %1").arg(page);
}

}  // namespace

THarvestSweeper::THarvestSweeper(QWidget* parent)
    : TSweeper(QStringLiteral("LogHarvest"), parent) {}

void THarvestSweeper::ReaderConnCreated() {
    // The reader's clock is set to this computer's local time as it is.
    ReaderConn->SetClockPayloadRule(cardlink::ClockRule::ComputerTime);
}

void THarvestSweeper::ProcessConnectedReader() {
    DownloadLog();
}

void THarvestSweeper::ReaderNotConnected(const batch::ReaderAddress& address) {
    DownloadReport report(address.host);
    report.Stop(QStringLiteral("no connection"));
    PrintSummary(report);
}

void THarvestSweeper::DownloadLog() {
    DownloadReport report(ReaderConn->RemoteHost());
    try {
        const batch::WaitCursor busy;
        std::unique_ptr<batch::Tpbar> progress;
        const batch::OnExit finish([this, &progress] {
            HideStatus();
            progress.reset();
        });
        RunDownload(report, progress);
    } catch (const std::exception& error) {
        report.Stop(QString::fromUtf8(error.what()));
        PrintSummary(report);
        throw;
    }
    PrintSummary(report);
}

void THarvestSweeper::RunDownload(DownloadReport& report, std::unique_ptr<batch::Tpbar>& progress) {
    if (!LockReader()) return report.Stop(FailedStep(QStringLiteral("lock")));
    // Sent without waiting: whatever the reader answers is drained before the next request.
    if (SetClk) ReaderConn->SetClock(false);

    SetStatus(QStringLiteral("Set Options"));
    if (!Exchange(cardlink::SetOptionsPayload(cardlink::kHarvestOptions))) {
        return report.Stop(FailedStep(QStringLiteral("set options")));
    }

    SetStatus(QStringLiteral("Get Capacity"));
    const std::optional<cardlink::CapacityReading> first = TakeCapacityReading(report);
    if (!first) return;
    const std::optional<cardlink::CapacityReading> second = TakeCapacityReading(report);
    if (!second) return;
    // A log that changed between the readings is left alone until a quieter moment.
    if (*first != *second) {
        report.Stop(QStringLiteral("capacity readings differ"));
        return UnlockAfterDownload(report);
    }
    if (second->count == 0) {
        report.Finish(DownloadReport::LogFate::Kept);
        return UnlockAfterDownload(report);
    }

    SetStatus(QStringLiteral("Downloading"));
    progress = CreateProgressWindow(
        QStringLiteral("Downloading Logs (%1 records)").arg(second->count), second->count);
    progress->show();
    if (DoDownload && !ReadPages(report, *progress)) return;
    progress->hide();

    if (ClrAfter) {
        if (!SyncAndClear(second->mark, report)) return;
    } else {
        report.Finish(DownloadReport::LogFate::Kept);
    }
    UnlockAfterDownload(report);
}

std::optional<cardlink::CapacityReading> THarvestSweeper::TakeCapacityReading(
    DownloadReport& report) {
    if (!Exchange(cardlink::GetCapacityPayload())) {
        report.Stop(FailedStep(QStringLiteral("capacity")));
        return std::nullopt;
    }
    std::optional<cardlink::CapacityReading> reading = cardlink::ReadCapacity(*ReaderConn);
    if (!reading) report.Stop(QStringLiteral("capacity reply too short"));
    return reading;
}

bool THarvestSweeper::ReadPages(DownloadReport& report, batch::Tpbar& progress) {
    // The record count does not end the loop: the log ends at the first slot that fails the
    // slot check, or after the last page.
    for (int page = 0; page <= cardlink::kLastPage; ++page) {
        switch (ReadPage(static_cast<std::uint16_t>(page), report, progress)) {
            case PageEnd::NextPage:
                break;
            case PageEnd::LogEnded:
                return true;
            case PageEnd::Stopped:
                return false;
        }
    }
    return true;
}

THarvestSweeper::PageEnd THarvestSweeper::ReadPage(std::uint16_t page, DownloadReport& report,
                                                   batch::Tpbar& progress) {
    if (!Exchange(cardlink::ReadLogPagePayload(page))) {
        report.Stop(FailedStep(PageStep(page)));
        return PageEnd::Stopped;
    }
    // A short frame that ended the exchange is not this page; the page itself, if it comes,
    // is drained unread. Going on would read slots from an older frame and, with a clear,
    // remove this page's records from the reader without storing them.
    if (!cardlink::HoldsLogPage(*ReaderConn)) {
        report.Stop(QStringLiteral("wrong reply to ") + PageStep(page));
        return PageEnd::Stopped;
    }
    for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
        if (!ReaderConn->SlotValid(slot)) return PageEnd::LogEnded;
        cardlink::TLogRecord rec;
        if (!ReaderConn->DecodeSlot(slot, rec)) {
            report.CountInvalid();
        } else if (RecordsQuery->Locate(rec.RecTime, rec.CardNo)) {
            report.CountDuplicate();
        } else if (const auto error = StoreRecord(*RecordsQuery, rec, ReaderConn->RemoteHost())) {
            report.Stop(QStringLiteral("storing failed: ") + *error);
            return PageEnd::Stopped;
        } else {
            report.CountStored();
        }
        progress.StepIt();
    }
    return PageEnd::NextPage;
}

bool THarvestSweeper::SyncAndClear(std::uint16_t logMark, DownloadReport& report) {
    // The clear destroys the reader's copy of the records: first make sure ours is on disk.
    try {
        DbConnection->SyncToDisk();
    } catch (const std::exception& error) {
        report.Finish(DownloadReport::LogFate::Kept);
        report.AddNote(QStringLiteral("sync failed: ") + QString::fromUtf8(error.what()));
        return true;
    }
    if (!ClearLog(logMark)) {
        report.Stop(FailedStep(QStringLiteral("clear")), DownloadReport::LogFate::Unknown);
        return false;
    }
    report.Finish(DownloadReport::LogFate::Cleared);
    return true;
}

bool THarvestSweeper::ClearLog(std::uint16_t logMark) {
    SetStatus(QStringLiteral("Clearing"));
    return ExchangeTimed(cardlink::ClearLogPayload(logMark), cardlink::kClearReplyTimeoutMs);
}

void THarvestSweeper::UnlockAfterDownload(DownloadReport& report) {
    if (!UnlockReader()) report.AddNote(FailedStep(QStringLiteral("unlock")));
}

QString THarvestSweeper::FailedStep(const QString& step) const {
    // A reconnect that fails between tries leaves the connection disabled.
    return ReaderConn->Enable() ? QStringLiteral("no reply to ") + step
                                : QStringLiteral("no connection at ") + step;
}

void THarvestSweeper::PrintSummary(const DownloadReport& report) const {
    if (batch::ReportsToConsole()) batch::PrintConsoleLine(report.Outcome(), report.Text());
}

}  // namespace logharvest
