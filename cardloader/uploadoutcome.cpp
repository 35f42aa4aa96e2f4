/*
 * Turns the result of one reader's upload into the two parts of its report line, a one-word prefix
 * and a text led by the host. The text is chosen by the step at which the upload ended, and each
 * step reads just the fields that belong to it. Nothing is kept between calls, so the outcome must
 * be complete beforehand.
 */
#include "uploadoutcome.h"

#include "batch/readerjob.h"

namespace cardloader {

namespace {

// Exactly 1 takes the singular; zero gives "0 cards".
QString Counted(int count, const char* singular, const char* plural) {
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? singular : plural));
}

QString CardsInBlocks(const UploadOutcome& outcome) {
    return Counted(outcome.cards, "card", "cards") + QStringLiteral(" in ") +
           Counted(outcome.blocks, "block", "blocks");
}

QString Failed(const UploadOutcome& outcome, const QString& step) {
    return batch::FailedStepText(step, outcome.connectionLost);
}

// The switch has no default: a new step without its own case would fall out of it and read like a
// completed upload.
QString Detail(const UploadOutcome& outcome) {
    switch (outcome.step) {
        case UploadOutcome::Step::NotConnected:
            return QStringLiteral("no connection (%1)").arg(outcome.connectFailure);
        case UploadOutcome::Step::Lock:
            return Failed(outcome, QStringLiteral("lock"));
        case UploadOutcome::Step::SetOptions:
            return Failed(outcome, QStringLiteral("set options")) +
                   QStringLiteral(", reader left locked");
        case UploadOutcome::Step::Block:
            // Blocks count from zero, so at 12 cards each "block 1" holds cards 13 to 24.
            return Failed(outcome, QStringLiteral("block %1").arg(outcome.failedBlock)) +
                   QStringLiteral(", reader left locked");
        case UploadOutcome::Step::Unlock:
            return Failed(outcome, QStringLiteral("unlock")) + QStringLiteral(" after ") +
                   CardsInBlocks(outcome);
        // Here connectionLost describes the unlock, so it matters only when unlockFailed is set.
        case UploadOutcome::Step::Interrupted:
            return QStringLiteral("interrupted before block %1").arg(outcome.failedBlock) +
                   (outcome.unlockFailed
                        ? QStringLiteral(", ") + Failed(outcome, QStringLiteral("unlock")) +
                              QStringLiteral(", reader left locked")
                        : QString());
        case UploadOutcome::Step::CardList:
            return QStringLiteral("card list unreadable, reader left locked");
        case UploadOutcome::Step::Done:
            break;
    }
    // A list of no cards is one empty block, which empties the reader's card memory: said, so
    // that nobody takes it for a harmless run.
    if (outcome.cards == 0) return CardsInBlocks(outcome) + QStringLiteral(", card list emptied");
    return CardsInBlocks(outcome);
}

}  // namespace

const char* SummaryPrefix(const UploadOutcome& outcome) {
    return outcome.step == UploadOutcome::Step::Done ? "done" : "stopped";
}

QString SummaryText(const QString& host, const UploadOutcome& outcome) {
    return host + QStringLiteral(": ") + Detail(outcome);
}

}  // namespace cardloader
