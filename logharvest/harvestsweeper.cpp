/*
 * Gives the status window the log download as its work: the store is created when the database
 * opens, and jobs borrow it by reference, so it has to be there before the first job and outlast
 * them.
 */
#include "harvestsweeper.h"

#include "logharvest/downloadjob.h"

namespace logharvest {

THarvestSweeper::THarvestSweeper(const batch::RunSettings& settings, QWidget* parent)
    : TSweeper(QStringLiteral("LogHarvest"), QStringLiteral("Harvesting"), settings, parent) {}

THarvestSweeper::~THarvestSweeper() = default;

void THarvestSweeper::DatabaseOpened() {
    recordStore_ = std::make_unique<RecordStore>(*DbConnection, Database());
}

std::unique_ptr<batch::ReaderJob> THarvestSweeper::MakeJob(batch::RowSet row,
                                                           batch::JobListener& listener) {
    return std::make_unique<DownloadJob>(std::move(row), listener, *recordStore_);
}

}  // namespace logharvest
