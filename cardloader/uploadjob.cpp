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
                     batch::DatabaseGate& gate)
    : ReaderJob(std::move(row), listener), db_(db), gate_(gate) {}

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
    ReaderConn->SetClockPayloadRule(cardlink::ClockRule::ComputerTimeWithOffset);
}

batch::JobOutcome UploadJob::ReaderNotConnected(const batch::ReaderAddress& /*address*/) {
    UploadOutcome outcome;
    outcome.step = UploadOutcome::Step::NotConnected;
    outcome.connectFailure = ReaderConn->ConnectFailure();
    return Summary(ReaderName(), outcome);
}

batch::JobOutcome UploadJob::UploadCards() {
    const QString host = ReaderName();
    try {
        return Summary(host, UploadToReader());
    } catch (const std::exception& error) {
        UploadOutcome outcome;
        outcome.step = UploadOutcome::Step::CardList;
        batch::JobOutcome job = Summary(host, outcome);
        job.runError = QString::fromUtf8(error.what());
        return job;
    }
}

site::RowSet UploadJob::CardsOf(const QString& host) {
    // The host is bound as a parameter, so no address text can change the statement.
    return gate_.Call([this, &host] {
        return db_.SelectWhere(QStringLiteral("access"), QStringLiteral("ipaddr"), host);
    });
}

UploadOutcome UploadJob::UploadToReader() {
    // Declared in the reverse order of their release: the progress window goes first, then the
    // status line.
    const shell::OnExit hideStatus([this] { HideStatus(); });
    std::unique_ptr<Progress> progress;

    UploadOutcome outcome;
    // A reconnect that fails between tries leaves the connection disabled.
    const auto stopAt = [this, &outcome](UploadOutcome::Step step) {
        outcome.step = step;
        outcome.connectionLost = !ReaderConn->Enable();
        return outcome;
    };
    // The run is ending: no further block; the reader is unlocked when it still answers.
    const auto interrupted = [&](int blockNumber) {
        outcome.failedBlock = blockNumber;
        if (progress) progress->Hide();
        outcome.step = UploadOutcome::Step::Interrupted;
        outcome.unlockFailed = !UnlockReader();
        outcome.connectionLost = !ReaderConn->Enable();
        return outcome;
    };
    if (!LockReader()) {
        // The stop came while the lock was in flight, and its wait was cut short. A lock that
        // never answered is not followed by an unlock.
        if (Aborted()) {
            outcome.step = UploadOutcome::Step::Interrupted;
            return outcome;
        }
        return stopAt(UploadOutcome::Step::Lock);
    }
    if (Aborted()) return interrupted(0);
    SetStatus(QStringLiteral("Set Options"));
    if (!Exchange(cardlink::SetOptionsPayload(cardlink::kLoaderOptions))) {
        if (Aborted()) return interrupted(0);
        return stopAt(UploadOutcome::Step::SetOptions);
    }
    SetStatus(QStringLiteral("Uploading"));
    site::RowSet cards = CardsOf(ReaderConn->RemoteHost());
    outcome.cards = cards.Count();
    progress = StartProgress(QStringLiteral("Uploading Access Table"), outcome.cards);

    outcome.blocks = cardlink::CardBlockCount(outcome.cards);
    for (int blockNumber = 0; blockNumber < outcome.blocks; ++blockNumber) {
        if (Aborted()) return interrupted(blockNumber);
        cardlink::CardBlock block = cardlink::EmptyCardBlock();
        for (int entry = 0; entry < cardlink::kEntriesPerBlock && cards.HasRow(); ++entry) {
            // The card number raises for a Null or a value that is no integer.
            const std::int32_t cardNo = cards.Int32(QStringLiteral("CARDNO"));
            cardlink::PlaceCardEntry(block, entry,
                                     cardlink::BuildCardEntry(cardNo, ReadName(cards)));
            cards.NextRow();
            progress->StepIt();
        }
        if (!WriteBlock(cardlink::BlockHeader(blockNumber), block.data(), block.size())) {
            if (Aborted()) return interrupted(blockNumber);
            outcome.failedBlock = blockNumber;
            return stopAt(UploadOutcome::Step::Block);
        }
        ++outcome.blocksWritten;
    }
    progress->Hide();
    if (!UnlockReader()) return stopAt(UploadOutcome::Step::Unlock);
    return outcome;
}

bool UploadJob::WriteBlock(const cardlink::ByteString& header, const std::uint8_t* data,
                           std::size_t length) {
    std::array<std::uint8_t, cardlink::kFrameBufferSize> buffer{};
    const std::size_t total = header.size() + length;
    if (total > cardlink::kMaxLongPayload) {
        throw std::length_error("a card block does not fit into one long frame");
    }
    std::copy(header.begin(), header.end(), buffer.begin());
    std::copy_n(data, length, buffer.begin() + static_cast<std::ptrdiff_t>(header.size()));
    // Unlike the other requests, an unanswered block leaves the status line as it is.
    return TryThreeTimes([this, &buffer, total] {
               ReaderConn->SendBlock(buffer, static_cast<std::uint16_t>(total));
           }) == TryOutcome::Replied;
}

}  // namespace cardloader
