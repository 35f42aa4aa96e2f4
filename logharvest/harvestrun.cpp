#include "harvestrun.h"

#include "logharvest/downloadjob.h"

namespace logharvest {

HarvestRun::HarvestRun(const batch::RunSettings& settings)
    : BatchRun(QStringLiteral("LogHarvest"), QStringLiteral("Harvesting"), settings) {}

HarvestRun::~HarvestRun() = default;

void HarvestRun::DatabaseOpened() {
    recordStore_ = std::make_unique<RecordStore>(Site(), Database());
}

std::unique_ptr<batch::ReaderJob> HarvestRun::MakeJob(site::RowSet row,
                                                      batch::JobListener& listener) {
    return std::make_unique<DownloadJob>(std::move(row), listener, *recordStore_);
}

}  // namespace logharvest
