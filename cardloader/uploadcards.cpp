// CardLoader's work on one connected reader.
#include <memory>
#include <optional>
#include <utility>

#include "batch/onexit.h"
#include "batch/conversions.h"
#include "batch/sitedatabase.h"
#include "batch/waitcursor.h"
#include "cardlink/cardblock.h"
#include "cardlink/commands.h"
#include "cardsweeper.h"

namespace cardloader {

namespace {

// A card whose NAME is missing or does not read as text still goes into the reader, nameless.
std::optional<QString> ReadName(const batch::RowSet& cards) {
    try {
        return cards.Text(QStringLiteral("NAME"));
    } catch (const batch::DatabaseError&) {
        return std::nullopt;
    } catch (const batch::ConversionError&) {
        return std::nullopt;
    }
}

}  // namespace

UploadOutcome CardSweeper::UploadToReader() {
    // Declared in the reverse order of their release: the progress window goes first, then the
    // status line, then the card list, and the cursor comes back last.
    const batch::WaitCursor busy;
    std::unique_ptr<batch::RowSet> cards;
    const batch::OnExit hideStatus([this] { HideStatus(); });
    std::unique_ptr<batch::Tpbar> progress;

    UploadOutcome outcome;
    // A reconnect that fails between tries leaves the connection disabled.
    const auto stopAt = [this, &outcome](UploadOutcome::Step step) {
        outcome.step = step;
        outcome.connectionLost = !ReaderConn->Enable();
        return outcome;
    };
    if (!LockReader()) return stopAt(UploadOutcome::Step::Lock);
    SetStatus(QStringLiteral("Set Options"));
    if (!Exchange(cardlink::SetOptionsPayload(cardlink::kLoaderOptions))) {
        return stopAt(UploadOutcome::Step::SetOptions);
    }
    SetStatus(QStringLiteral("Uploading"));
    // The host is bound as a parameter, so no address text can change the statement.
    cards = std::make_unique<batch::RowSet>(DbConnection->SelectWhere(
        QStringLiteral("access"), QStringLiteral("ipaddr"), ReaderConn->RemoteHost()));
    outcome.cards = cards->Count();
    progress = CreateProgressWindow(QStringLiteral("Uploading Access Table"), outcome.cards);
    progress->show();

    outcome.blocks = cardlink::CardBlockCount(outcome.cards);
    for (int blockNumber = 0; blockNumber < outcome.blocks; ++blockNumber) {
        cardlink::CardBlock block = cardlink::EmptyCardBlock();
        for (int entry = 0; entry < cardlink::kEntriesPerBlock && !cards->Eof(); ++entry) {
            // The card number raises for a Null or a value that is no integer.
            const std::int32_t cardNo = cards->Int32(QStringLiteral("CARDNO"));
            cardlink::PlaceCardEntry(block, entry,
                                     cardlink::BuildCardEntry(cardNo, ReadName(*cards)));
            cards->Next();
            progress->StepIt();
        }
        if (!WriteBlock(cardlink::BlockHeader(blockNumber), block.data(), block.size())) {
            outcome.failedBlock = blockNumber;
            return stopAt(UploadOutcome::Step::Block);
        }
    }
    progress->hide();
    if (!UnlockReader()) return stopAt(UploadOutcome::Step::Unlock);
    return outcome;
}

}  // namespace cardloader
