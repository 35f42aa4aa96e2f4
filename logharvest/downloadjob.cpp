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
    : ReaderJob(std::move(row), listener), report_(QString()), records_(records) {}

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
    ReaderConn->Core().SetClockRule(cardlink::ClockRule::ComputerTime, 0, false);
}

batch::JobOutcome DownloadJob::ReaderNotConnected(const batch::ReaderAddress& /*address*/) {
    DownloadReport report(ReaderName());
    report.Stop(QStringLiteral("no connection (%1)").arg(ReaderConn->ConnectFailure()));
    return Summary(report);
}

shell::Task<batch::JobOutcome> DownloadJob::ProcessConnectedReader() {
    co_return co_await DownloadLog();
}

shell::Task<batch::JobOutcome> DownloadJob::DownloadLog() {
    report_ = DownloadReport(ReaderName());
    std::optional<QString> runError;
    try {
        co_await RunDownload();
    } catch (const std::exception& error) {
        const site::ErrorInWords words = site::InWords(error);
        report_.Stop(words.summary);
        report_.AddDetail(words.detail);
        runError = QString::fromUtf8(error.what());
    }
    HideStatus();
    progress_.reset();
    batch::JobOutcome outcome = Summary(report_);
    outcome.runError = runError;
    co_return outcome;
}

shell::Task<void> DownloadJob::RunDownload() {
    const bool locked = co_await LockReader();
    if (!locked) {
        // The stop came while the lock was in flight, and its wait was cut short. A lock that
        // never answered is not followed by an unlock.
        report_.Stop(Aborted() ? QStringLiteral("interrupted") : FailedStep(QStringLiteral("lock")));
        co_return;
    }
    report_.LeftLocked();
    if (Aborted()) co_return co_await StopInterrupted();
    // Sent without waiting: whatever the reader answers is thrown away before the next request
    // goes out, or dropped as late input after it.
    if (SetClk) SendClock();

    SetStatus(QStringLiteral("Set Options"));
    const batch::Answer options =
        co_await Exchange(cardlink::SetOptionsPayload(cardlink::kHarvestOptions));
    if (!options.Replied()) {
        if (Aborted()) co_return co_await StopInterrupted();
        report_.Stop(FailedStep(QStringLiteral("set options")));
        co_return;
    }

    SetStatus(QStringLiteral("Get Capacity"));
    const std::optional<cardlink::CapacityReading> first = co_await TakeCapacityReading();
    if (!first) co_return;
    const std::optional<cardlink::CapacityReading> second = co_await TakeCapacityReading();
    if (!second) co_return;
    // A log that changed between the readings is left alone until a quieter moment.
    if (*first != *second) {
        report_.Stop(QStringLiteral("capacity readings differ"));
        co_return co_await UnlockAfterDownload();
    }
    report_.Reported(second->count);
    if (second->count == 0) {
        report_.Finish(DownloadReport::LogFate::Kept);
        co_return co_await UnlockAfterDownload();
    }

    SetStatus(QStringLiteral("Downloading"));
    progress_ = StartProgress(QStringLiteral("Downloading Logs (%1 records)").arg(second->count),
                              second->count);
    if (DoDownload) {
        const bool read = co_await ReadPages(*progress_);
        if (!read) co_return;
    }
    progress_->Hide();

    if (Aborted()) co_return co_await StopInterrupted();
    if (ClrAfter) {
        const bool cleared = co_await SyncAndClear(second->mark);
        if (!cleared) co_return;
    } else {
        report_.Finish(DownloadReport::LogFate::Kept);
    }
    co_await UnlockAfterDownload();
}

shell::Task<std::optional<cardlink::CapacityReading>> DownloadJob::TakeCapacityReading() {
    const batch::Answer answer = co_await Exchange(cardlink::GetCapacityPayload());
    if (!answer.Replied() || Aborted()) {
        if (Aborted()) {
            co_await StopInterrupted();
        } else {
            report_.Stop(FailedStep(QStringLiteral("capacity")));
        }
        co_return std::nullopt;
    }
    const cardlink::Decoded<cardlink::CapacityReading> reading =
        cardlink::DecodeCapacity(answer.Bytes());
    if (!reading) {
        report_.Stop(QStringLiteral("capacity reply too short"));
        co_return std::nullopt;
    }
    co_return *reading;
}

shell::Task<bool> DownloadJob::ReadPages(Progress& progress) {
    // The record count does not end the loop: the log ends at the first slot that fails the
    // slot check, or after the last page.
    for (int page = 0; page <= cardlink::kLastPage; ++page) {
        if (Aborted()) {
            progress.Hide();
            co_await StopInterrupted();
            co_return false;
        }
        const PageEnd end = co_await ReadPage(static_cast<std::uint16_t>(page), progress);
        switch (end) {
            case PageEnd::NextPage:
                break;
            case PageEnd::LogEnded:
                co_return true;
            case PageEnd::Stopped:
                co_return false;
        }
    }
    co_return true;
}

shell::Task<DownloadJob::PageEnd> DownloadJob::ReadPage(std::uint16_t page, Progress& progress) {
    const batch::Answer answer = co_await Exchange(cardlink::ReadLogPagePayload(page));
    if (!answer.Replied()) {
        if (Aborted()) {
            progress.Hide();
            co_await StopInterrupted();
        } else {
            report_.Stop(FailedStep(PageStep(page)));
        }
        co_return PageEnd::Stopped;
    }
    // The link ends a page request only with a page. Should anything else ever end it, going
    // on would read slots that are not this page's and, with a clear, remove its records from
    // the reader without storing them.
    const cardlink::Decoded<cardlink::LogPage> decoded = cardlink::DecodeLogPage(answer.Bytes());
    if (!decoded) {
        report_.Stop(QStringLiteral("wrong reply to ") + PageStep(page));
        co_return PageEnd::Stopped;
    }
    // The page's slots up to the end of the log: which are valid records, in order.
    const std::vector<cardlink::LogSlot>& entries = decoded->entries;
    std::vector<cardlink::TLogRecord> records;
    std::vector<InvalidRecord> invalid;
    const bool keepInvalid = ClrAfter && records_.KeepsInvalid();
    for (const cardlink::LogSlot& slot : entries) {
        if (slot.record) {
            records.push_back(*slot.record);
        } else if (keepInvalid) {
            invalid.push_back({page, slot.slot, slot.bytes});
        }
    }
    report_.CountRead(static_cast<int>(entries.size()));
    PageStored stored;
    if (!records.empty()) {
        stored = co_await records_.StorePage(records, RemoteHost());
    }
    report_.CountStored(stored.stored);
    report_.CountDuplicate(stored.duplicates);
    // The slots are told in order up to the record that could not be stored.
    int validSeen = 0;
    std::size_t invalidSeen = 0;
    for (const cardlink::LogSlot& slot : entries) {
        if (slot.record) {
            if (stored.error && validSeen == stored.handled) {
                report_.Stop(QStringLiteral("storing failed: ") + *stored.error);
                report_.AddDetail(stored.detail);
                co_return PageEnd::Stopped;
            }
            ++validSeen;
        } else {
            report_.CountInvalid();
            if (invalidSeen < invalid.size()) invalid_.push_back(invalid[invalidSeen++]);
        }
        progress.StepIt();
    }
    co_return decoded->logEnded ? PageEnd::LogEnded : PageEnd::NextPage;
}

shell::Task<bool> DownloadJob::SyncAndClear(std::uint16_t logMark) {
    // The clear destroys the reader's copy of the records: first make sure ours is on disk,
    // with the records that do not decode, where the site keeps them.
    std::optional<site::ErrorInWords> failed;
    try {
        co_await records_.StoreInvalid(invalid_, RemoteHost());
    } catch (const std::exception& error) {
        failed = site::InWords(error);
    }
    if (failed) {
        report_.Finish(DownloadReport::LogFate::Kept);
        report_.AddNote(QStringLiteral("invalid records not kept: ") + failed->summary);
        report_.AddDetail(failed->detail);
        co_return true;
    }
    try {
        co_await records_.SyncToDisk();
    } catch (const std::exception& error) {
        failed = site::InWords(error);
    }
    if (failed) {
        report_.Finish(DownloadReport::LogFate::Kept);
        report_.AddNote(QStringLiteral("sync failed: ") + failed->summary);
        report_.AddDetail(failed->detail);
        co_return true;
    }
    const bool cleared = co_await ClearLog(logMark);
    if (!cleared) {
        report_.Stop(FailedStep(QStringLiteral("clear")), DownloadReport::LogFate::Unknown);
        co_return false;
    }
    report_.Finish(DownloadReport::LogFate::Cleared);
    co_return true;
}

shell::Task<bool> DownloadJob::ClearLog(std::uint16_t logMark) {
    SetStatus(QStringLiteral("Clearing"));
    const batch::Answer answer =
        co_await ExchangeTimed(cardlink::ClearLogPayload(logMark), cardlink::kClearReplyTimeoutMs);
    co_return answer.Replied();
}

shell::Task<void> DownloadJob::UnlockAfterDownload() {
    const bool unlocked = co_await UnlockReader();
    if (unlocked) {
        report_.Unlocked();
    } else {
        report_.AddNote(FailedStep(QStringLiteral("unlock")));
    }
}

shell::Task<void> DownloadJob::StopInterrupted() {
    report_.Stop(QStringLiteral("interrupted"));
    co_await UnlockAfterDownload();
}

}  // namespace logharvest
