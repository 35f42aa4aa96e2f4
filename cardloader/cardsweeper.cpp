/*
 * Puts the card upload behind the batch window: each row is moved into a new job, and DbConnection
 * must be set by then, as it is dereferenced.
 */
#include "cardsweeper.h"

#include "uploadjob.h"

namespace cardloader {

CardSweeper::CardSweeper(const batch::RunSettings& settings, QWidget* parent)
    : TSweeper(QStringLiteral("CardLoader"), QStringLiteral("Uploading"), settings, parent) {}

std::unique_ptr<batch::ReaderJob> CardSweeper::MakeJob(batch::RowSet row,
                                                       batch::JobListener& listener) {
    return std::make_unique<UploadJob>(std::move(row), listener, *DbConnection, Database());
}

}  // namespace cardloader
