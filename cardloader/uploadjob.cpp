#include "uploadjob.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cardlink/cardblock.h"
#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "site/conversions.h"
#include "site/sitedatabase.h"

namespace cardloader {

namespace {

// A card whose NAME is missing or does not read as text still goes into the reader, nameless.
std::optional<QString> ReadName(const site::RowSet& cards) {
    try {
        return cards.Text(QStringLiteral("NAME"));
    } catch (const site::DatabaseError&) {
        return std::nullopt;
    } catch (const site::ConversionError&) {
        return std::nullopt;
    }
}

batch::StopReason Because(batch::Step step, batch::StepFault fault, int block = 0) {
    return {step, block, fault, {}};
}

}  // namespace

UploadJob::UploadJob(site::RowSet row, batch::JobListener& listener, site::SiteDatabase& db,
                     shell::WorkThread& site)
    : ReaderJob(std::move(row), listener), db_(db), site_(site) {}

batch::ReaderAddress UploadJob::ReadReaderRow() {
    // Every column is read, so that a row without one, or with a value that does not convert,
    // stops the run; the connection keeps its own Ahead and Offset.
    const QVariantHash row = ReadRowColumns(true);
    batch::ReaderAddress address;
    address.host = row.value(QStringLiteral("ipaddr")).toString();
    address.port = row.value(QStringLiteral("ipport")).toString();
    return address;
}

void UploadJob::ReaderConnCreated() {
    ReaderConn->Core().SetClockRule(cardlink::ClockRule::ComputerTimeWithOffset, 0, false);
}

batch::JobOutcome UploadJob::ReaderNotConnected(const batch::ReaderAddress& /*address*/) {
    batch::JobOutcome outcome = NewOutcome();
    outcome.StopAt(
        {batch::Step::Connect, 0, batch::StepFault::NoConnection, ReaderConn->ConnectFailure()});
    return outcome;
}

batch::JobOutcome UploadJob::NewOutcome() const {
    batch::JobOutcome outcome;
    outcome.work = batch::Work::Upload;
    outcome.reader = ReaderName();
    return outcome;
}

shell::Task<batch::JobOutcome> UploadJob::ProcessConnectedReader() {
    co_return co_await UploadCards();
}

shell::Task<batch::JobOutcome> UploadJob::UploadCards() {
    std::optional<QString> error;
    batch::JobOutcome outcome = NewOutcome();
    try {
        outcome = co_await UploadToReader();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    HideStatus();
    if (!error) co_return outcome;
    batch::JobOutcome unreadable = NewOutcome();
    unreadable.StopAt(Because(batch::Step::CardList, batch::StepFault::Unreadable));
    unreadable.leftLocked = true;
    unreadable.runError = error;
    co_return unreadable;
}

shell::Task<site::RowSet> UploadJob::CardsOf(QString host) {
    // The host is bound as a parameter, so no address text can change the statement.
    auto select = [this, host] {
        return db_.SelectWhere(QStringLiteral("access"), QStringLiteral("ipaddr"), host);
    };
    co_return co_await site_.Run(std::move(select));
}

shell::Task<batch::JobOutcome> UploadJob::UploadToReader() {
    std::unique_ptr<Progress> progress;
    batch::JobOutcome outcome = NewOutcome();
    // A reconnect that fails between tries leaves the connection disabled. Past the lock, a
    // reader that stops is left locked.
    const auto stopAt = [this, &outcome](batch::Step step, int block = 0) {
        outcome.StopAt(FailedAt(step, block));
        outcome.leftLocked = step != batch::Step::Lock && step != batch::Step::Unlock;
        return outcome;
    };
    // The run is ending: no further block; the reader is unlocked when it still answers.
    const auto interrupted = [&](int blockNumber) -> shell::Task<batch::JobOutcome> {
        if (progress) progress->Hide();
        outcome.StopAt(Because(batch::Step::Block, batch::StepFault::Interrupted, blockNumber));
        const bool unlocked = co_await UnlockReader();
        if (!unlocked) {
            outcome.Note(Enabled() ? batch::VisitNote::Kind::UnlockUnanswered
                                   : batch::VisitNote::Kind::UnlockConnectionLost);
            outcome.leftLocked = true;
        }
        co_return outcome;
    };
    const bool locked = co_await LockReader();
    if (!locked) {
        // The stop came while the lock was in flight, and its wait was cut short. A lock that
        // never answered is not followed by an unlock.
        if (Aborted()) {
            outcome.StopAt(Because(batch::Step::Block, batch::StepFault::Interrupted));
            co_return outcome;
        }
        co_return stopAt(batch::Step::Lock);
    }
    if (Aborted()) co_return co_await interrupted(0);
    SetStatus(QStringLiteral("Set Options"));
    const batch::Answer options =
        co_await Exchange(cardlink::SetOptionsPayload(cardlink::kLoaderOptions));
    if (!options.Replied()) {
        if (Aborted()) co_return co_await interrupted(0);
        co_return stopAt(batch::Step::SetOptions);
    }
    SetStatus(QStringLiteral("Uploading"));
    site::RowSet cards = co_await CardsOf(RemoteHost());
    outcome.counts.cards = cards.Count();
    progress = StartProgress(QStringLiteral("Uploading Access Table"), outcome.counts.cards);

    outcome.counts.blocks = cardlink::CardBlockCount(outcome.counts.cards);
    for (int blockNumber = 0; blockNumber < outcome.counts.blocks; ++blockNumber) {
        if (Aborted()) co_return co_await interrupted(blockNumber);
        cardlink::CardBlock block = cardlink::EmptyCardBlock();
        for (int entry = 0; entry < cardlink::kEntriesPerBlock && cards.HasRow(); ++entry) {
            // The card number raises for a Null or a value that is no integer.
            const std::int32_t cardNo = cards.Int32(QStringLiteral("CARDNO"));
            cardlink::PlaceCardEntry(block, entry,
                                     cardlink::BuildCardEntry(cardNo, ReadName(cards)));
            cards.NextRow();
            progress->StepIt();
        }
        const bool written = co_await WriteBlock(cardlink::BlockHeader(blockNumber),
                                                 cardlink::ByteString(block.begin(), block.end()));
        if (!written) {
            if (Aborted()) co_return co_await interrupted(blockNumber);
            co_return stopAt(batch::Step::Block, blockNumber);
        }
        ++outcome.counts.blocksWritten;
    }
    progress->Hide();
    const bool unlocked = co_await UnlockReader();
    if (!unlocked) co_return stopAt(batch::Step::Unlock);
    outcome.Finish(batch::LogFate::Kept);
    co_return outcome;
}

shell::Task<bool> UploadJob::WriteBlock(cardlink::ByteString header, cardlink::ByteString data) {
    cardlink::ByteString payload = std::move(header);
    payload.insert(payload.end(), data.begin(), data.end());
    if (payload.size() > cardlink::kMaxLongPayload) {
        throw std::length_error("a card block does not fit into one long frame");
    }
    // Unlike the other requests, an unanswered block leaves the status line as it is.
    const batch::Answer answer =
        co_await TryThreeTimes(cardlink::LinkRequest::Block(payload.data(), payload.size()));
    co_return answer.Replied();
}

}  // namespace cardloader
