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

batch::StopReason Because(batch::Step step, batch::StepFault fault, const QString& words = {}) {
    return {step, 0, fault, words};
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
    ReaderConn->Core().SetClockRule(cardlink::ClockRule::ComputerTime, 0, false);
}

batch::JobOutcome DownloadJob::ReaderNotConnected(const batch::ReaderAddress& /*address*/) {
    batch::JobOutcome outcome;
    outcome.work = batch::Work::Download;
    outcome.reader = ReaderName();
    outcome.StopAt(Because(batch::Step::Connect, batch::StepFault::NoConnection,
                           ReaderConn->ConnectFailure()));
    return outcome;
}

shell::Task<batch::JobOutcome> DownloadJob::ProcessConnectedReader() {
    co_return co_await DownloadLog();
}

shell::Task<batch::JobOutcome> DownloadJob::DownloadLog() {
    outcome_ = batch::JobOutcome();
    outcome_.work = batch::Work::Download;
    outcome_.reader = ReaderName();
    try {
        co_await RunDownload();
    } catch (const std::exception& error) {
        const site::ErrorInWords words = site::InWords(error);
        outcome_.StopAt(Because(batch::Step::Storing, batch::StepFault::SiteFailed, words.summary));
        outcome_.AddDetail(words.detail);
        outcome_.runError = QString::fromUtf8(error.what());
    }
    HideStatus();
    progress_.reset();
    co_return outcome_;
}

shell::Task<void> DownloadJob::RunDownload() {
    const bool locked = co_await LockReader();
    if (!locked) {
        // The stop came while the lock was in flight, and its wait was cut short. A lock that
        // never answered is not followed by an unlock.
        outcome_.StopAt(Aborted() ? Because(batch::Step::Lock, batch::StepFault::Interrupted)
                                  : FailedAt(batch::Step::Lock));
        co_return;
    }
    outcome_.leftLocked = true;
    if (Aborted()) co_return co_await StopInterrupted();
    // Sent without waiting: whatever the reader answers is thrown away before the next request
    // goes out, or dropped as late input after it.
    if (SetClk) SendClock();

    SetStatus(QStringLiteral("Set Options"));
    const batch::Answer options =
        co_await Exchange(cardlink::SetOptionsPayload(cardlink::kHarvestOptions));
    if (!options.Replied()) {
        if (Aborted()) co_return co_await StopInterrupted();
        outcome_.StopAt(FailedAt(batch::Step::SetOptions));
        co_return;
    }
    // A stop that came while the options were in flight asks for no capacity.
    if (Aborted()) co_return co_await StopInterrupted();

    SetStatus(QStringLiteral("Get Capacity"));
    const std::optional<cardlink::CapacityReading> first = co_await TakeCapacityReading();
    if (!first) co_return;
    const std::optional<cardlink::CapacityReading> second = co_await TakeCapacityReading();
    if (!second) co_return;
    // A log that changed between the readings is left alone until a quieter moment.
    if (*first != *second) {
        outcome_.StopAt(Because(batch::Step::Capacity, batch::StepFault::ReadingsDiffer));
        co_return co_await UnlockAfterDownload();
    }
    outcome_.counts.reported = second->count;
    if (second->count == 0) {
        outcome_.Finish(batch::LogFate::Kept);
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
        outcome_.Finish(batch::LogFate::Kept);
    }
    co_await UnlockAfterDownload();
}

shell::Task<std::optional<cardlink::CapacityReading>> DownloadJob::TakeCapacityReading() {
    const batch::Answer answer = co_await Exchange(cardlink::GetCapacityPayload());
    if (!answer.Replied() || Aborted()) {
        if (Aborted()) {
            co_await StopInterrupted();
        } else {
            outcome_.StopAt(FailedAt(batch::Step::Capacity));
        }
        co_return std::nullopt;
    }
    const cardlink::Decoded<cardlink::CapacityReading> reading =
        cardlink::DecodeCapacity(answer.Bytes());
    if (!reading) {
        outcome_.StopAt(Because(batch::Step::Capacity, batch::StepFault::ReplyTooShort));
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
            outcome_.StopAt(FailedAt(batch::Step::Page, page));
        }
        co_return PageEnd::Stopped;
    }
    // The link ends a page request only with a page. Should anything else ever end it, going
    // on would read slots that are not this page's and, with a clear, remove its records from
    // the reader without storing them.
    const cardlink::Decoded<cardlink::LogPage> decoded = cardlink::DecodeLogPage(answer.Bytes());
    if (!decoded) {
        outcome_.StopAt({batch::Step::Page, page, batch::StepFault::NotAPage, {}});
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
    outcome_.counts.read += static_cast<int>(entries.size());
    PageStored stored;
    if (!records.empty()) {
        stored = co_await records_.StorePage(records, RemoteHost());
    }
    outcome_.counts.stored += stored.stored;
    outcome_.counts.duplicates += stored.duplicates;
    // The slots are told in order up to the record that could not be stored.
    int validSeen = 0;
    std::size_t invalidSeen = 0;
    for (const cardlink::LogSlot& slot : entries) {
        if (slot.record) {
            if (stored.error && validSeen == stored.handled) {
                outcome_.StopAt(
                    Because(batch::Step::Storing, batch::StepFault::Refused, *stored.error));
                outcome_.AddDetail(stored.detail);
                co_return PageEnd::Stopped;
            }
            ++validSeen;
        } else {
            ++outcome_.counts.invalid;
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
        outcome_.Finish(batch::LogFate::Kept);
        outcome_.Note(batch::VisitNote::Kind::InvalidNotKept, failed->summary);
        outcome_.AddDetail(failed->detail);
        co_return true;
    }
    try {
        co_await records_.SyncToDisk();
    } catch (const std::exception& error) {
        failed = site::InWords(error);
    }
    if (failed) {
        outcome_.Finish(batch::LogFate::Kept);
        outcome_.Note(batch::VisitNote::Kind::SyncFailed, failed->summary);
        outcome_.AddDetail(failed->detail);
        co_return true;
    }
    const bool cleared = co_await ClearLog(logMark);
    if (!cleared) {
        outcome_.StopAt(FailedAt(batch::Step::Clear), batch::LogFate::Unknown);
        co_return false;
    }
    outcome_.Finish(batch::LogFate::Cleared);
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
        outcome_.leftLocked = false;
    } else {
        outcome_.Note(Enabled() ? batch::VisitNote::Kind::UnlockUnanswered
                                : batch::VisitNote::Kind::UnlockConnectionLost);
    }
}

shell::Task<void> DownloadJob::StopInterrupted() {
    outcome_.StopAt(Because(batch::Step::Lock, batch::StepFault::Interrupted));
    co_await UnlockAfterDownload();
}

}  // namespace logharvest
