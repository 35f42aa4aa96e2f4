#include "uploadoutcome.h"

namespace cardloader {

namespace {

QString Counted(int count, const char* singular, const char* plural) {
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? singular : plural));
}

QString CardsInBlocks(const UploadOutcome& outcome) {
    return Counted(outcome.cards, "card", "cards") + QStringLiteral(" in ") +
           Counted(outcome.blocks, "block", "blocks");
}

QString Detail(const UploadOutcome& outcome) {
    switch (outcome.step) {
        case UploadOutcome::Step::NotConnected:
            return QStringLiteral("no connection");
        case UploadOutcome::Step::Lock:
            return QStringLiteral("no reply to lock");
        case UploadOutcome::Step::SetOptions:
            return QStringLiteral("no reply to set options, reader left locked");
        case UploadOutcome::Step::Block:
            return QStringLiteral("no reply to block %1, reader left locked")
                .arg(outcome.failedBlock);
        case UploadOutcome::Step::Unlock:
            return QStringLiteral("no reply to unlock after ") + CardsInBlocks(outcome);
        case UploadOutcome::Step::CardList:
            return QStringLiteral("card list unreadable, reader left locked");
        case UploadOutcome::Step::Done:
            break;
    }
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
