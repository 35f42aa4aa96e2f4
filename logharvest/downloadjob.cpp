#include "downloadjob.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "cardlink/commands.h"
#include "cardlink/logrecord.h"
#include "logharvest/recordstore.h"
#include "site/sitedatabase.h"

namespace logharvest {

namespace {

QString PageStep(std::uint16_t page) {
    return QStringLiteral("page %1").arg(page);
}

batch::JobOutcome Summary(const DownloadReport& report) {
    batch::JobOutcome outcome;
    outcome.prefix = QString::fromLatin1(report.Outcome());
    outcome.text = report.Text();
    outcome.detail = report.Detail();
    outcome.counts = {{QStringLiteral("stored"), report.Stored()},
                      {QStringLiteral("duplicates"), report.Duplicates()},
                      {QStringLiteral("invalid"), report.Invalid()}};
    const std::optional<int>& reported = report.ReportedCount();
    outcome.history = {{QStringLiteral("reported"), reported ? QVariant(*reported) : QVariant()},
                       {QStringLiteral("read"), report.Read()},
                       {QStringLiteral("cleared"), report.Cleared() ? 1 : 0}};
    return outcome;
}

}  // namespace

DownloadJob::DownloadJob(site::RowSet row, batch::JobListener& listener, RecordStore& records)
    : ReaderJob(std::move(row), listener), records_(records) {}

batch::ReaderAddress DownloadJob::ReadReaderRow() {
    const QVariantHash row = ReadRowColumns(false);
    batch::ReaderAddress address;
    address.host = row.value(QStringLiteral("ipaddr")).toString();
    address.port = row.value(QStringLiteral("ipport")).toString();
    SetClk = row.value(QStringLiteral("setclk")).toBool();
    DoDownload = row.value(QStringLiteral("download")).toBool();
    ClrAfter = row.value(QStringLiteral("clrafter")).toBool();
    return address;
}

void DownloadJob::ReaderConnCreated() {
    // The reader's clock is set to this computer's local time as it is.
    ReaderConn->SetClockPayloadRule(cardlink::ClockRule::ComputerTime);
}

batch::JobOutcome DownloadJob::ReaderNotConnected(const batch::ReaderAddress& /*address*/) {
    DownloadReport report(ReaderName());
    report.Stop(QStringLiteral("no connection (%1)").arg(ReaderConn->ConnectFailure()));
    return Summary(report);
}

batch::JobOutcome DownloadJob::DownloadLog() {
    DownloadReport report(ReaderName());
    ProgressShown progress;
    try {
        RunDownload(report, progress);
    } catch (const std::exception& error) {
        HideStatus();
        const site::ErrorInWords words = site::InWords(error);
        report.Stop(words.summary);
        report.AddDetail(words.detail);
        batch::JobOutcome outcome = Summary(report);
        outcome.runError = QString::fromUtf8(error.what());
        return outcome;
    }
    HideStatus();
    return Summary(report);
}

void DownloadJob::RunDownload(DownloadReport& report, ProgressShown& progress) {
    if (!LockReader()) {
        // The stop came while the lock was in flight, and its wait was cut short. A lock that
        // never answered is not followed by an unlock.
        if (Aborted()) return report.Stop(QStringLiteral("interrupted"));
        return report.Stop(FailedStep(QStringLiteral("lock")));
    }
    report.LeftLocked();
    if (Aborted()) return StopInterrupted(report);
    // Sent without waiting: whatever the reader answers is drained before the next request.
    if (SetClk) ReaderConn->SetClock(false);

    SetStatus(QStringLiteral("Set Options"));
    if (!Exchange(cardlink::SetOptionsPayload(cardlink::kHarvestOptions))) {
        if (Aborted()) return StopInterrupted(report);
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
    report.Reported(second->count);
    if (second->count == 0) {
        report.Finish(DownloadReport::LogFate::Kept);
        return UnlockAfterDownload(report);
    }

    SetStatus(QStringLiteral("Downloading"));
    progress = StartProgress(QStringLiteral("Downloading Logs (%1 records)").arg(second->count),
                             second->count);
    if (DoDownload && !ReadPages(report, *progress)) return;
    progress->Hide();

    if (Aborted()) return StopInterrupted(report);
    if (ClrAfter) {
        if (!SyncAndClear(second->mark, report)) return;
    } else {
        report.Finish(DownloadReport::LogFate::Kept);
    }
    UnlockAfterDownload(report);
}

std::optional<cardlink::CapacityReading> DownloadJob::TakeCapacityReading(DownloadReport& report) {
    if (!Exchange(cardlink::GetCapacityPayload())) {
        if (Aborted()) {
            StopInterrupted(report);
        } else {
            report.Stop(FailedStep(QStringLiteral("capacity")));
        }
        return std::nullopt;
    }
    if (Aborted()) {
        StopInterrupted(report);
        return std::nullopt;
    }
    std::optional<cardlink::CapacityReading> reading = cardlink::ReadCapacity(*ReaderConn);
    if (!reading) report.Stop(QStringLiteral("capacity reply too short"));
    return reading;
}

bool DownloadJob::ReadPages(DownloadReport& report, Progress& progress) {
    // The record count does not end the loop: the log ends at the first slot that fails the
    // slot check, or after the last page.
    for (int page = 0; page <= cardlink::kLastPage; ++page) {
        if (Aborted()) {
            progress.Hide();
            StopInterrupted(report);
            return false;
        }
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

DownloadJob::PageEnd DownloadJob::ReadPage(std::uint16_t page, DownloadReport& report,
                                           Progress& progress) {
    if (!Exchange(cardlink::ReadLogPagePayload(page))) {
        if (Aborted()) {
            progress.Hide();
            StopInterrupted(report);
        } else {
            report.Stop(FailedStep(PageStep(page)));
        }
        return PageEnd::Stopped;
    }
    // The link ends a page request only with a page. Should anything else ever end it, going
    // on would read slots from an older frame and, with a clear, remove this page's records from
    // the reader without storing them.
    if (!cardlink::HoldsLogPage(*ReaderConn)) {
        report.Stop(QStringLiteral("wrong reply to ") + PageStep(page));
        return PageEnd::Stopped;
    }
    // The page's slots up to the end of the log: which are valid records, in order.
    std::vector<bool> valid;
    std::vector<cardlink::TLogRecord> records;
    std::vector<InvalidRecord> invalid;
    const bool keepInvalid = ClrAfter && records_.KeepsInvalid();
    bool logEnded = false;
    for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
        if (!ReaderConn->SlotValid(slot)) {
            logEnded = true;
            break;
        }
        cardlink::TLogRecord rec;
        valid.push_back(ReaderConn->DecodeSlot(slot, rec));
        if (valid.back()) {
            records.push_back(rec);
        } else if (keepInvalid) {
            InvalidRecord kept{page, slot, {}};
            const std::uint8_t* bytes = ReaderConn->FrameBuffer() + cardlink::SlotOffset(slot);
            std::copy(bytes, bytes + cardlink::kLogRecordSize, kept.bytes.begin());
            invalid.push_back(kept);
        }
    }
    report.CountRead(static_cast<int>(valid.size()));
    const PageStored stored =
        records.empty() ? PageStored{} : records_.StorePage(records, ReaderConn->RemoteHost());
    report.CountStored(stored.stored);
    report.CountDuplicate(stored.duplicates);
    // The slots are told in order up to the record that could not be stored.
    int validSeen = 0;
    std::size_t invalidSeen = 0;
    for (const bool isValid : valid) {
        if (isValid) {
            if (stored.error && validSeen == stored.handled) {
                report.Stop(QStringLiteral("storing failed: ") + *stored.error);
                report.AddDetail(stored.detail);
                return PageEnd::Stopped;
            }
            ++validSeen;
        } else {
            report.CountInvalid();
            if (invalidSeen < invalid.size()) invalid_.push_back(invalid[invalidSeen++]);
        }
        progress.StepIt();
    }
    return logEnded ? PageEnd::LogEnded : PageEnd::NextPage;
}

bool DownloadJob::SyncAndClear(std::uint16_t logMark, DownloadReport& report) {
    // The clear destroys the reader's copy of the records: first make sure ours is on disk,
    // with the records that do not decode, where the site keeps them.
    try {
        records_.StoreInvalid(invalid_, ReaderConn->RemoteHost());
    } catch (const std::exception& error) {
        const site::ErrorInWords words = site::InWords(error);
        report.Finish(DownloadReport::LogFate::Kept);
        report.AddNote(QStringLiteral("invalid records not kept: ") + words.summary);
        report.AddDetail(words.detail);
        return true;
    }
    try {
        records_.SyncToDisk();
    } catch (const std::exception& error) {
        const site::ErrorInWords words = site::InWords(error);
        report.Finish(DownloadReport::LogFate::Kept);
        report.AddNote(QStringLiteral("sync failed: ") + words.summary);
        report.AddDetail(words.detail);
        return true;
    }
    if (!ClearLog(logMark)) {
        report.Stop(FailedStep(QStringLiteral("clear")), DownloadReport::LogFate::Unknown);
        return false;
    }
    report.Finish(DownloadReport::LogFate::Cleared);
    return true;
}

bool DownloadJob::ClearLog(std::uint16_t logMark) {
    SetStatus(QStringLiteral("Clearing"));
    return ExchangeTimed(cardlink::ClearLogPayload(logMark), cardlink::kClearReplyTimeoutMs);
}

void DownloadJob::UnlockAfterDownload(DownloadReport& report) {
    if (UnlockReader()) {
        report.Unlocked();
    } else {
        report.AddNote(FailedStep(QStringLiteral("unlock")));
    }
}

void DownloadJob::StopInterrupted(DownloadReport& report) {
    report.Stop(QStringLiteral("interrupted"));
    UnlockAfterDownload(report);
}

}  // namespace logharvest
