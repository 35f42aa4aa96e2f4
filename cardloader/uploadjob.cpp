#include "uploadjob.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "site/conversions.h"
#include "shell/onexit.h"
#include "site/sitedatabase.h"
#include "cardlink/cardblock.h"
#include "cardlink/commands.h"
#include "cardlink/frame.h"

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

batch::JobOutcome Summary(const QString& host, const UploadOutcome& outcome) {
    batch::JobOutcome job;
    job.prefix = QString::fromLatin1(SummaryPrefix(outcome));
    job.text = SummaryText(host, outcome);
    // The run's totals count what reached the readers: the lists of the readers done, and
    // every block a reader took.
    const bool done = outcome.step == UploadOutcome::Step::Done;
    job.counts = {{QStringLiteral("cards"), done ? outcome.cards : 0},
                  {QStringLiteral("blocks"), outcome.blocksWritten}};
    return job;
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
    UploadOutcome outcome;
    outcome.step = UploadOutcome::Step::NotConnected;
    outcome.connectFailure = ReaderConn->ConnectFailure();
    return Summary(ReaderName(), outcome);
}

shell::Task<batch::JobOutcome> UploadJob::ProcessConnectedReader() {
    co_return co_await UploadCards();
}

shell::Task<batch::JobOutcome> UploadJob::UploadCards() {
    std::optional<QString> error;
    UploadOutcome outcome;
    try {
        outcome = co_await UploadToReader();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    HideStatus();
    if (!error) co_return Summary(ReaderName(), outcome);
    UploadOutcome unreadable;
    unreadable.step = UploadOutcome::Step::CardList;
    batch::JobOutcome job = Summary(ReaderName(), unreadable);
    job.runError = error;
    co_return job;
}

shell::Task<site::RowSet> UploadJob::CardsOf(QString host) {
    // The host is bound as a parameter, so no address text can change the statement.
    auto select = [this, host] {
        return db_.SelectWhere(QStringLiteral("access"), QStringLiteral("ipaddr"), host);
    };
    co_return co_await site_.Run(std::move(select));
}

shell::Task<UploadOutcome> UploadJob::UploadToReader() {
    std::unique_ptr<Progress> progress;
    UploadOutcome outcome;
    // A reconnect that fails between tries leaves the connection disabled.
    const auto stopAt = [this, &outcome](UploadOutcome::Step step) {
        outcome.step = step;
        outcome.connectionLost = !Enabled();
        return outcome;
    };
    // The run is ending: no further block; the reader is unlocked when it still answers.
    const auto interrupted = [&](int blockNumber) -> shell::Task<UploadOutcome> {
        outcome.failedBlock = blockNumber;
        if (progress) progress->Hide();
        outcome.step = UploadOutcome::Step::Interrupted;
        const bool unlocked = co_await UnlockReader();
        outcome.unlockFailed = !unlocked;
        outcome.connectionLost = !Enabled();
        co_return outcome;
    };
    const bool locked = co_await LockReader();
    if (!locked) {
        // The stop came while the lock was in flight, and its wait was cut short. A lock that
        // never answered is not followed by an unlock.
        if (Aborted()) {
            outcome.step = UploadOutcome::Step::Interrupted;
            co_return outcome;
        }
        co_return stopAt(UploadOutcome::Step::Lock);
    }
    if (Aborted()) co_return co_await interrupted(0);
    SetStatus(QStringLiteral("Set Options"));
    const batch::Answer options =
        co_await Exchange(cardlink::SetOptionsPayload(cardlink::kLoaderOptions));
    if (!options.Replied()) {
        if (Aborted()) co_return co_await interrupted(0);
        co_return stopAt(UploadOutcome::Step::SetOptions);
    }
    SetStatus(QStringLiteral("Uploading"));
    site::RowSet cards = co_await CardsOf(RemoteHost());
    outcome.cards = cards.Count();
    progress = StartProgress(QStringLiteral("Uploading Access Table"), outcome.cards);

    outcome.blocks = cardlink::CardBlockCount(outcome.cards);
    for (int blockNumber = 0; blockNumber < outcome.blocks; ++blockNumber) {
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
            outcome.failedBlock = blockNumber;
            co_return stopAt(UploadOutcome::Step::Block);
        }
        ++outcome.blocksWritten;
    }
    progress->Hide();
    const bool unlocked = co_await UnlockReader();
    if (!unlocked) co_return stopAt(UploadOutcome::Step::Unlock);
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
