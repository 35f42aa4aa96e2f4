/*
 * Supplies the batch run with its program name and action word, and turns each row into an upload
 * job that uses the run's own site and database.
 */
#include "cardrun.h"

#include "uploadjob.h"

namespace cardloader {

CardRun::CardRun(const batch::RunSettings& settings)
    : BatchRun(QStringLiteral("CardLoader"), QStringLiteral("Uploading"), settings) {}

std::unique_ptr<batch::ReaderJob> CardRun::MakeJob(site::RowSet row,
                                                   batch::JobListener& listener) {
    return std::make_unique<UploadJob>(std::move(row), listener, Site(), Database());
}

}  // namespace cardloader
